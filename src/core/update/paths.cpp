#include "core/update/paths.hpp"

namespace core::update {

UpdatePaths UpdatePaths::in_data_dir(const std::filesystem::path& folder) {
  UpdatePaths p;
  p.dir = folder / "updates";
  p.staged = p.dir / "staged";
  p.stage = p.dir / "stage";
  p.helper = p.dir / "helper";
  return p;
}

}  // namespace core::update
