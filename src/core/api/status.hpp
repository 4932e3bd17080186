#pragma once
// Status and information records handed to the pages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/api/common.hpp"
#include "core/wire/profile.hpp"
#include "proto/links.hpp"

namespace core::api {

struct Settings {
  Language language = Language::System;
  std::optional<std::string> mic_device_id;      // none: the system default
  std::optional<std::string> speaker_device_id;  // none: the system default
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The open profile's state, tagged `state`.
namespace profile_status {
struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct BoundLoggedOut {
  std::string handle;
  std::string origin;
  friend bool operator==(const BoundLoggedOut&, const BoundLoggedOut&) = default;
};
struct LoggedIn {
  std::string handle;
  std::string origin;
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
struct Damaged {
  friend bool operator==(const Damaged&, const Damaged&) = default;
};
struct OlderCopy {
  friend bool operator==(const OlderCopy&, const OlderCopy&) = default;
};
struct Replaced {
  std::string handle;
  std::string origin;
  friend bool operator==(const Replaced&, const Replaced&) = default;
};
}  // namespace profile_status

using ProfileStatus = std::variant<profile_status::Fresh, profile_status::BoundLoggedOut,
                                   profile_status::LoggedIn, profile_status::Damaged,
                                   profile_status::OlderCopy, profile_status::Replaced>;

// The current session as the pages see it: never the token.
struct SessionView {
  std::string handle;
  std::string account_id;
  std::uint32_t device_id = 0;
  std::string origin;
  std::string instance_id;
  wire::Profile profile;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

struct HomeView {
  std::string label;
  proto::links::HostRef host;
  friend bool operator==(const HomeView&, const HomeView&) = default;
};

struct AppStatus {
  std::string version;
  bool test_hooks = false;
  ProfileStatus profile;
  std::optional<SessionView> session;
  Settings settings;
  bool wer_answered = false;
  std::optional<HomeView> home;  // left out when the build names no home instance
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

// The answer of account.login, tagged `kind`.
namespace login_result {
struct Ok {
  SessionView session;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct DeviceExists {
  std::string device_name;  // empty when the instance named none
  std::int64_t created_at = 0;
  friend bool operator==(const DeviceExists&, const DeviceExists&) = default;
};
}  // namespace login_result
using LoginResult = std::variant<login_result::Ok, login_result::DeviceExists>;

struct WerStatus {
  bool answered = false;
  bool excluded = false;
  friend bool operator==(const WerStatus&, const WerStatus&) = default;
};

struct ExportResult {
  bool saved = false;
  std::uint64_t size = 0;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// The reply of the app_info command.
struct AppInfo {
  std::string version;
  bool test_hooks = false;
  bool e2ee = false;
  std::uint16_t relay_port = 0;
  std::string webview2_version;
  std::string ui_language;
  bool webview_muted = false;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

enum class OpenOutcome : std::uint8_t { Opened, Declined, Suppressed };

struct LaunchOutcome {
  OpenOutcome outcome = OpenOutcome::Opened;
  friend bool operator==(const LaunchOutcome&, const LaunchOutcome&) = default;
};

// The failure of open_external, tagged `code` with no further members.
enum class LaunchError : std::uint8_t { InvalidUrl, LaunchFailed };

// The step at which an instance probe failed.
enum class ProbeFailure : std::uint8_t {
  Config,
  Resolve,
  Blocked,
  Connect,
  Tls,
  Timeout,
  HttpStatus,
  Body,
  Mismatch,
};

}  // namespace core::api
