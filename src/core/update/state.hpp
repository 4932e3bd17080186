/*
 * Defines plain value types and, next to each, the description that the JSON layer uses to write
 * and read it. Those descriptions are found through overloads taking a json::tag, so they have to
 * stay in the namespace of their type. Answers with several shapes are variants whose current
 * alternative is named by a `state` member, and failures share one reason type. The defaulted
 * comparisons let whole answers be compared at once.
 */
#pragma once
// What the update operations answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/tagged.hpp"
#include "core/update/notes.hpp"
#include "json/record.hpp"

namespace core::update {

// The member pointers in json_record tie each key to a field; a field added here stays out of the
// JSON until it gets an entry there.
struct UpdateOffer {
  std::string version;
  std::string current;
  std::uint64_t size = 0;
  UpdateNotes notes;
  bool staged = false;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
  friend constexpr auto json_record(json::tag<UpdateOffer>) {
    return json::record("UpdateOffer", json::field("version", &UpdateOffer::version),
                        json::field("current", &UpdateOffer::current), json::field("size", &UpdateOffer::size),
                        json::field("notes", &UpdateOffer::notes), json::field("staged", &UpdateOffer::staged));
  }
};

// JSON carries the words listed in json_enum, not these numbers. A new value needs a row there, or
// to_string gives an empty text for it.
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
constexpr auto json_enum(json::tag<UpdateFailure>) {
  using enum UpdateFailure;
  return json::enumeration<UpdateFailure>({{Unreachable, "unreachable"},
                                           {Untrusted, "untrusted"},
                                           {BadManifest, "bad_manifest"},
                                           {BadSignature, "bad_signature"},
                                           {BadPackage, "bad_package"},
                                           {Disk, "disk"},
                                           {InCall, "in_call"},
                                           {Busy, "busy"},
                                           {NoUpdate, "no_update"},
                                           {NotStaged, "not_staged"},
                                           {Downgrade, "downgrade"},
                                           {NotPortable, "not_portable"},
                                           {Handover, "handover"}});
}

// The failure's wire word ("busy", "bad_package", ...).
inline std::string_view to_string(UpdateFailure f) {
  // text_of gives a null pointer for a value without a word, for instance a number cast to the
  // enum; the answer is then an empty view.
  const auto* t = json::Codec<UpdateFailure>::text_of(f);
  return t ? *t : std::string_view();
}

// A step that failed, with its reason (update.check, .download, .install).
struct UpdateFailed {
  // A default-made UpdateFailed already names a real reason, so code that reports a failure has to
  // set its own.
  UpdateFailure reason = UpdateFailure::Unreachable;
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
  friend constexpr auto json_record(json::tag<UpdateFailed>) {
    return json::record("UpdateFailed", json::field("reason", &UpdateFailed::reason));
  }
};

// The answer of update.check, tagged `state`.
namespace update_state {
// Has no fields, so `state` is all it has to tell. The comparison is still needed: a std::variant
// can be compared only when each of its alternatives can.
struct Unconfigured {
  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};
struct UpToDate {
  std::string current;
  // None is a valid answer and differs from an empty text.
  std::optional<std::string> latest;
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
  friend constexpr auto json_record(json::tag<UpToDate>) {
    // The record carries the union's name, as Available's does, because both are shapes of the
    // same answer.
    return json::record("UpdateState", json::field("current", &UpToDate::current),
                        json::field("latest", &UpToDate::latest));
  }
};
struct Available {
  UpdateOffer offer;
  friend bool operator==(const Available&, const Available&) = default;
  friend constexpr auto json_record(json::tag<Available>) {
    return json::record("UpdateState", json::field("offer", &Available::offer));
  }
};
using Failed = UpdateFailed;
using UpdateState = std::variant<Unconfigured, UpToDate, Available, Failed>;
// The words belong to the variant's alternatives by position: UpToDate is second in both lists and
// so is written as "up_to_date". Reordering one list alone would give answers the wrong tag
// without a compile error.
constexpr auto json_union(json::tag<UpdateState>) {
  return json::tagged("state", {"unconfigured", "up_to_date", "available", "failed"});
}
}  // namespace update_state
using update_state::UpdateState;

// The answer of update.download and update.install, tagged `state`.
namespace step_result {
struct Ok {
  std::string version;
  friend bool operator==(const Ok&, const Ok&) = default;
  friend constexpr auto json_record(json::tag<Ok>) {
    return json::record("UpdateStepResult", json::field("version", &Ok::version));
  }
};
using Failed = UpdateFailed;
using UpdateStepResult = std::variant<Ok, Failed>;
// Paired by position as well: Ok is "ok" and UpdateFailed is "failed".
constexpr auto json_union(json::tag<UpdateStepResult>) { return json::tagged("state", {"ok", "failed"}); }
}  // namespace step_result
using step_result::UpdateStepResult;

// The outcome of the last update.
struct UpdateResult {
  // A default-made result counts as a failure until this is set.
  bool ok = false;
  std::string from;
  std::string to;
  bool rolled_back = false;
  // None is written as null, so the key is present in each result; `notes` below loses its key
  // instead.
  std::optional<std::string> reason;
  std::int64_t at_ms = 0;
  std::optional<UpdateNotes> notes;  // left out when none
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
  friend constexpr auto json_record(json::tag<UpdateResult>) {
    // The entries also fix the order of the keys in the text: ok, from, to, rolled_back, reason,
    // at_ms, then notes. The positional initialisers in use depend on the order of the fields
    // above, so the two orders are best kept alike.
    return json::record("UpdateResult", json::field("ok", &UpdateResult::ok), json::field("from", &UpdateResult::from),
                        json::field("to", &UpdateResult::to), json::field("rolled_back", &UpdateResult::rolled_back),
                        json::field("reason", &UpdateResult::reason), json::field("at_ms", &UpdateResult::at_ms),
                        json::field("notes", &UpdateResult::notes, json::omit_if_none));
  }
};

// Gathers what can be told without a new check. The optionals are independent: a result may be
// there with nothing staged, and the other way round.
struct UpdateStatusView {
  std::string current;
  std::optional<std::string> staged;
  std::optional<UpdateResult> last_result;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
  friend constexpr auto json_record(json::tag<UpdateStatusView>) {
    return json::record("UpdateStatusView", json::field("current", &UpdateStatusView::current),
                        json::field("staged", &UpdateStatusView::staged),
                        json::field("last_result", &UpdateStatusView::last_result));
  }
};

}  // namespace core::update
