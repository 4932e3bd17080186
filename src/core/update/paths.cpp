/*
 * Derives the update folders from one base: in_data_dir appends "updates" and leaves the rest to
 * in_updates_dir.
 */
#include "core/update/paths.hpp"

namespace core::update {

UpdatePaths UpdatePaths::in_data_dir(const std::filesystem::path& folder) {
  return in_updates_dir(folder / "updates");
}

UpdatePaths UpdatePaths::in_updates_dir(const std::filesystem::path& updates) {
  UpdatePaths p;
  p.dir = updates;
  p.staged = p.dir / "staged";
  p.stage = p.dir / "stage";
  p.helper = p.dir / "helper";
  return p;
}

}  // namespace core::update
