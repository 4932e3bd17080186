#pragma once
// What the update operations answer.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/update/notes.hpp"

namespace core::update {

struct UpdateOffer {
  std::string version;
  std::string current;
  std::uint64_t size = 0;
  UpdateNotes notes;
  bool staged = false;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

enum class UpdateFailure : std::uint8_t {
  Unreachable,
  Untrusted,
  BadManifest,
  BadSignature,
  BadPackage,
  Disk,
  InCall,
  Busy,
  NoUpdate,
  NotStaged,
  Downgrade,
  NotPortable,
  Handover,
};

// The answer of update.check, tagged `state`.
namespace update_state {
struct Unconfigured {
  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};
struct UpToDate {
  std::string current;
  std::optional<std::string> latest;
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Available {
  UpdateOffer offer;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Failed {
  UpdateFailure reason = UpdateFailure::Unreachable;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_state
using UpdateState = std::variant<update_state::Unconfigured, update_state::UpToDate,
                                 update_state::Available, update_state::Failed>;

// The answer of update.download and update.install, tagged `state`.
namespace step_result {
struct Ok {
  std::string version;
  friend bool operator==(const Ok&, const Ok&) = default;
};
using Failed = update_state::Failed;
}  // namespace step_result
using UpdateStepResult = std::variant<step_result::Ok, step_result::Failed>;

// The outcome of the last update.
struct UpdateResult {
  bool ok = false;
  std::string from;
  std::string to;
  bool rolled_back = false;
  std::optional<std::string> reason;
  std::int64_t at_ms = 0;
  std::optional<UpdateNotes> notes;  // left out when none
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

struct UpdateStatusView {
  std::string current;
  std::optional<std::string> staged;
  std::optional<UpdateResult> last_result;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};

}  // namespace core::update
