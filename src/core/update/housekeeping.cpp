/*
 * Fills in the release notes missing from a successful update's record, taking them from the
 * staged manifest once its signature verifies.
 */
#include "core/update/housekeeping.hpp"

#include "core/update/manifest.hpp"
#include "core/update/records.hpp"

namespace core::update {

namespace {
constexpr const char* kLatest = "latest.json";
}  // namespace

StartState load_state(const UpdatePaths& paths, std::span<const VerifyingKey> keys) {
  auto result = read_result(paths);
  if (!result || !result->ok || result->notes) return {};
  auto text = read_small_file(paths.staged / kLatest, manifest::kMaxEnvelopeBytes);
  if (!text) return {};
  auto verified = manifest::verify_signed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), keys);
  // The staged folder may hold another version's manifest: with a result for 1.2.0, notes from
  // 1.3.0 are not used.
  if (!verified || manifest::to_string(verified->version) != result->to) return {};
  result->notes = verified->manifest.notes.cleaned();
  return StartState{write_result(paths, *result).has_value()};
}

}  // namespace core::update
