/*
 * Holds the plain values with which the core answers the pages about the app, profile, login,
 * guilds, invites, launches and instance probes. Each type has a constexpr hook beside it, found
 * by argument-dependent lookup through json::tag, which lists its JSON keys or names. Answers with
 * several shapes are std::variants whose tag names match the alternatives by position, each in a
 * namespace of its own so that short names such as Ok and Error can repeat. Records nest:
 * AppStatus gathers the profile state, session, settings and home. The last part adds the hooks
 * for the link types, in their own namespace.
 */
#pragma once
// Status and information records handed to the pages. Each is declared once
// for JSON; answers go out as sorted values (json::to_value), records inside
// events and the shell's replies as text in declaration order (json::to_json).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/view/common.hpp"
#include "core/view/docs.hpp"
#include "json/tagged.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/instance.hpp"
#include "core/wire/invite.hpp"
#include "core/wire/profile.hpp"
#include "json/record.hpp"
#include "proto/links.hpp"

namespace core::view {

struct Settings {
  Language language = Language::System;
  std::optional<std::string> mic_device_id;      // none: the system default
  std::optional<std::string> speaker_device_id;  // none: the system default
  friend bool operator==(const Settings&, const Settings&) = default;
  friend constexpr auto json_record(json::tag<Settings>) {
    // Neither device field is marked omit_if_none, unlike home in AppStatus, so choosing the
    // system default is not a reason for a key to vanish.
    return json::record("Settings", json::field("language", &Settings::language),
                        json::field("mic_device_id", &Settings::mic_device_id),
                        json::field("speaker_device_id", &Settings::speaker_device_id));
  }
};

// The open profile's state, tagged `state`.
namespace profile_status {
struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct Damaged {
  friend bool operator==(const Damaged&, const Damaged&) = default;
};
struct OlderCopy {
  friend bool operator==(const OlderCopy&, const OlderCopy&) = default;
};
// The bound variants carry the account's handle and instance origin.
template <int Which>
struct Bound {
  // Which is not read in the struct. It makes three distinct types out of one layout, so that
  // std::visit and std::get by type can tell LoggedIn from Replaced. The numbers in use, 1, 2 and
  // 5, equal the positions in ProfileStatus.
  std::string handle;
  std::string origin;
  friend bool operator==(const Bound&, const Bound&) = default;
  friend constexpr auto json_record(json::tag<Bound>) {
    return json::record("ProfileStatus", json::field("handle", &Bound::handle),
                        json::field("origin", &Bound::origin));
  }
};
using BoundLoggedOut = Bound<1>;
using LoggedIn = Bound<2>;
using Replaced = Bound<5>;

using ProfileStatus = std::variant<Fresh, BoundLoggedOut, LoggedIn, Damaged, OlderCopy, Replaced>;

constexpr auto json_union(json::tag<ProfileStatus>) {
  // Six names stand for six alternatives by position: LoggedIn has index 2 and takes the third
  // name, "logged_in". A new alternative and its name must go in at the same place, or later
  // states are reported under the wrong name.
  return json::tagged("state", {"fresh", "bound_logged_out", "logged_in", "damaged", "older_copy", "replaced"});
}
}  // namespace profile_status
using profile_status::ProfileStatus;

// The current session as the pages see it: never the token.
struct SessionView {
  std::string handle;
  std::string account_id;
  std::uint32_t device_id = 0;
  std::string origin;
  std::string instance_id;
  wire::Profile profile;
  friend bool operator==(const SessionView&, const SessionView&) = default;
  friend constexpr auto json_record(json::tag<SessionView>) {
    return json::record("SessionView", json::field("handle", &SessionView::handle),
                        json::field("account_id", &SessionView::account_id),
                        json::field("device_id", &SessionView::device_id),
                        json::field("origin", &SessionView::origin),
                        json::field("instance_id", &SessionView::instance_id),
                        json::field("profile", &SessionView::profile));
  }
};

struct HomeView {
  std::string label;
  proto::links::HostRef host;
  friend bool operator==(const HomeView&, const HomeView&) = default;
  friend constexpr auto json_record(json::tag<HomeView>) {
    return json::record("HomeView", json::field("label", &HomeView::label), json::field("host", &HomeView::host));
  }
};

struct AppStatus {
  std::string version;
  bool test_hooks = false;
  // A default-built AppStatus reports Fresh, because that is the variant's first alternative.
  ProfileStatus profile;
  std::optional<SessionView> session;
  Settings settings;
  bool wer_answered = false;
  std::optional<HomeView> home;  // left out when the build names no home instance
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
  friend constexpr auto json_record(json::tag<AppStatus>) {
    // Only home is marked to be dropped when empty. The session carries no such mark, although it
    // is optional too.
    return json::record("AppStatus", json::field("version", &AppStatus::version),
                        json::field("test_hooks", &AppStatus::test_hooks),
                        json::field("profile", &AppStatus::profile),
                        json::field("session", &AppStatus::session),
                        json::field("settings", &AppStatus::settings),
                        json::field("wer_answered", &AppStatus::wer_answered),
                        json::field("home", &AppStatus::home, json::omit_if_none));
  }
};

// The answer of account.login, tagged `kind`.
namespace login_result {
struct Ok {
  SessionView session;
  friend bool operator==(const Ok&, const Ok&) = default;
  friend constexpr auto json_record(json::tag<Ok>) {
    // Both alternatives give the union's name, LoginResult, and not their own; the records of
    // ProfileStatus and InstanceProbe follow the same pattern.
    return json::record("LoginResult", json::field("session", &Ok::session));
  }
};
// Travels as a normal answer beside ok and not as an error, so a reader has to look at kind before
// it reads session.
struct DeviceExists {
  std::string device_name;  // empty when the instance named none
  std::int64_t created_at = 0;
  friend bool operator==(const DeviceExists&, const DeviceExists&) = default;
  friend constexpr auto json_record(json::tag<DeviceExists>) {
    return json::record("LoginResult", json::field("device_name", &DeviceExists::device_name),
                        json::field("created_at", &DeviceExists::created_at));
  }
};
using LoginResult = std::variant<Ok, DeviceExists>;
// Ok comes first, so a default-built LoginResult already holds an Ok with an empty session; code
// has to set the variant explicitly.
constexpr auto json_union(json::tag<LoginResult>) { return json::tagged("kind", {"ok", "device_exists"}); }
}  // namespace login_result
using login_result::LoginResult;

// One guild as the guild list shows it.
struct GuildView {
  std::string host;
  bool host_pinned = false;
  std::string my_user_id;
  wire::GuildFull full;
  std::optional<bool> stale;  // left out unless the entry came from the local index
  friend bool operator==(const GuildView&, const GuildView&) = default;
  friend constexpr auto json_record(json::tag<GuildView>) {
    // For stale, omit_if_none is about whether a value is held and not about the value itself, so
    // an engaged false is not the same as none. In C++ likewise, testing the optional asks for
    // presence; the flag needs a dereference.
    return json::record("GuildView", json::field("host", &GuildView::host),
                        json::field("host_pinned", &GuildView::host_pinned),
                        json::field("my_user_id", &GuildView::my_user_id), json::field("full", &GuildView::full),
                        json::field("stale", &GuildView::stale, json::omit_if_none));
  }
};

// The answer of invite.preview.
struct InvitePreviewView {
  proto::links::HostRef host;
  wire::InvitePreview preview;
  bool already_member = false;
  friend bool operator==(const InvitePreviewView&, const InvitePreviewView&) = default;
  friend constexpr auto json_record(json::tag<InvitePreviewView>) {
    return json::record("InvitePreviewView", json::field("host", &InvitePreviewView::host),
                        json::field("preview", &InvitePreviewView::preview),
                        json::field("already_member", &InvitePreviewView::already_member));
  }
};

struct WerStatus {
  // Two flags keep "not answered yet" apart from "answered, but not excluded": excluded is false
  // in both cases, and only answered differs.
  bool answered = false;
  bool excluded = false;
  friend bool operator==(const WerStatus&, const WerStatus&) = default;
  friend constexpr auto json_record(json::tag<WerStatus>) {
    return json::record("WerStatus", json::field("answered", &WerStatus::answered),
                        json::field("excluded", &WerStatus::excluded));
  }
};

struct ExportResult {
  // Needed beside size, because a size of 0 alone could not tell an export that was not saved from
  // an empty one.
  bool saved = false;
  std::uint64_t size = 0;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
  friend constexpr auto json_record(json::tag<ExportResult>) {
    return json::record("ExportResult", json::field("saved", &ExportResult::saved),
                        json::field("size", &ExportResult::size));
  }
};

// The reply of the app_info command.
struct AppInfo {
  std::string version;
  bool test_hooks = false;
  bool e2ee = false;
  // Sixteen bits cover the whole port range, 0 to 65535; the field stays 0 until it is filled in.
  std::uint16_t relay_port = 0;
  std::string webview2_version;
  std::string ui_language;
  bool webview_muted = false;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
  friend constexpr auto json_record(json::tag<AppInfo>) {
    return json::record("AppInfo", json::field("version", &AppInfo::version),
                        json::field("test_hooks", &AppInfo::test_hooks), json::field("e2ee", &AppInfo::e2ee),
                        json::field("relay_port", &AppInfo::relay_port),
                        json::field("webview2_version", &AppInfo::webview2_version),
                        json::field("ui_language", &AppInfo::ui_language),
                        json::field("webview_muted", &AppInfo::webview_muted));
  }
};

// Declined and Suppressed are ordinary outcomes. A failed open_external is reported through
// LaunchError instead, so a caller that handles only the failure misses these two.
enum class OpenOutcome : std::uint8_t { Opened, Declined, Suppressed };
constexpr auto json_enum(json::tag<OpenOutcome>) {
  using enum OpenOutcome;
  return json::enumeration<OpenOutcome>({{Opened, "opened"}, {Declined, "declined"}, {Suppressed, "suppressed"}});
}

// The reply of open_external, open_mic_settings and open_camera_settings.
struct LaunchOutcome {
  // Starts as Opened, so code that opened nothing has to overwrite it.
  OpenOutcome outcome = OpenOutcome::Opened;
  friend bool operator==(const LaunchOutcome&, const LaunchOutcome&) = default;
  friend constexpr auto json_record(json::tag<LaunchOutcome>) {
    return json::record("LaunchOutcome", json::field("outcome", &LaunchOutcome::outcome));
  }
};

// The failure of open_external: an object with the tag `code` alone.
struct LaunchError {
  enum class Code : std::uint8_t { InvalidUrl, LaunchFailed };
  Code code = Code::InvalidUrl;
  friend bool operator==(const LaunchError&, const LaunchError&) = default;
  // For an enum nested in a class, argument-dependent lookup also searches that class, which is
  // why this hook can be a friend of LaunchError. If Code moves out of the class, the hook has to
  // move with it.
  friend constexpr auto json_enum(json::tag<Code>) {
    return json::enumeration<Code>({{Code::InvalidUrl, "invalid_url"}, {Code::LaunchFailed, "launch_failed"}});
  }
  friend constexpr auto json_record(json::tag<LaunchError>) {
    return json::record("LaunchError", json::field("code", &LaunchError::code));
  }
};

// The step at which an instance probe failed.
enum class ProbeFailure : std::uint8_t { Config, Resolve, Blocked, Connect, Tls, Timeout, HttpStatus, Body, Mismatch };
constexpr auto json_enum(json::tag<ProbeFailure>) {
  using enum ProbeFailure;
  // The strings are not derived from the enumerators: HttpStatus goes out as "http_status". An
  // enumerator added above needs its own entry here.
  return json::enumeration<ProbeFailure>({{Config, "config"},
                                          {Resolve, "resolve"},
                                          {Blocked, "blocked"},
                                          {Connect, "connect"},
                                          {Tls, "tls"},
                                          {Timeout, "timeout"},
                                          {HttpStatus, "http_status"},
                                          {Body, "body"},
                                          {Mismatch, "mismatch"}});
}

// The reply of the check_instance command, tagged `kind`.
namespace instance_probe {
struct Unconfigured {
  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};
struct Ok {
  std::string origin;
  wire::Healthz healthz;
  std::uint32_t elapsed_ms = 0;
  friend bool operator==(const Ok&, const Ok&) = default;
  friend constexpr auto json_record(json::tag<Ok>) {
    return json::record("InstanceProbe", json::field("origin", &Ok::origin), json::field("healthz", &Ok::healthz),
                        json::field("elapsed_ms", &Ok::elapsed_ms));
  }
};
struct Error {
  std::string origin;
  // Refines the tag: kind says "error" and code names the step, for example "timeout". It reads
  // Config until it is set.
  ProbeFailure code = ProbeFailure::Config;
  std::string detail;
  friend bool operator==(const Error&, const Error&) = default;
  friend constexpr auto json_record(json::tag<Error>) {
    return json::record("InstanceProbe", json::field("origin", &Error::origin), json::field("code", &Error::code),
                        json::field("detail", &Error::detail));
  }
};
using InstanceProbe = std::variant<Unconfigured, Ok, Error>;
// Unconfigured is the first alternative, so a reply that was never filled in does not claim a
// successful probe.
constexpr auto json_union(json::tag<InstanceProbe>) { return json::tagged("kind", {"unconfigured", "ok", "error"}); }
}  // namespace instance_probe
using instance_probe::InstanceProbe;

}  // namespace core::view

// The answer of link.parse: {"host": HostRef, "kind": {"kind": ..., ...}}.
namespace proto::links {
// The link types belong to proto::links, so their hooks are free functions in that namespace,
// where lookup through json::tag finds them. Code that turns a ParsedLink into JSON has to include
// this header.
constexpr auto json_record(json::tag<Signup>) {
  return json::record("Signup", json::field("code", &Signup::code), json::field("invite", &Signup::invite));
}
constexpr auto json_record(json::tag<Invite>) { return json::record("Invite", json::field("code", &Invite::code)); }
constexpr auto json_record(json::tag<Short>) { return json::record("Short", json::field("code", &Short::code)); }
// The names have to follow the order of LinkKind's alternatives, which is set where that type is
// declared.
constexpr auto json_union(json::tag<LinkKind>) { return json::tagged("kind", {"signup", "invite", "short"}); }
// Two keys called kind nest here: the outer one is this field, the inner one the tag. An Invite
// with code "abc" becomes "kind": {"kind": "invite", "code": "abc"}.
constexpr auto json_record(json::tag<ParsedLink>) {
  return json::record("ParsedLink", json::field("host", &ParsedLink::host), json::field("kind", &ParsedLink::kind));
}
}  // namespace proto::links
