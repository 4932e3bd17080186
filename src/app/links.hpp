#pragma once
// Links that leave the application: which may leave at all, when the user
// must confirm one, the sites trusted to open without a question, and the
// hand-over to the desktop. The same confirm serves open_external and the
// links a page opens in a new window; the camera and microphone settings
// commands use its smaller form.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/web_shell.hpp"
#include "app/state.hpp"
#include "core/error.hpp"
#include "core/view/request.hpp"
#include "core/view/status.hpp"
#include "json/tree.hpp"
#include "platform/dialogs.hpp"
#include "platform/launcher.hpp"
#include "proto/url.hpp"

namespace app::commands {
class Commands;
}

namespace app::links {

// A link longer than this, before or after normalisation, is no plain web
// link a message would carry.
inline constexpr std::size_t kMaxLinkBytes = 2048;

enum class ExternalLinkError : std::uint8_t { NotUrl, NotHttp, NoHost, HasCredentials, TooLong };
std::string to_string(ExternalLinkError e);

// The link as it may leave: trimmed of Unicode white space, an http or https
// URL with a host and no credentials, at most 2048 bytes before and after
// normalisation. Its href is what the question shows and the desktop gets.
std::expected<proto::url::Url, ExternalLinkError> parse_external_link(std::string_view text);

// The key a site is trusted under: the https link's domain without trailing
// dots, and ":port" for a port other than 443; none for http, an address,
// or a key shell.json would not hold.
std::optional<std::string> trusted_site_key(const proto::url::Url& url);

using OpenOutcome = core::view::OpenOutcome;
// The desktop refused to open it (already logged as "launch failed").
struct LaunchFailed {
  friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
};
using OpenResult = std::expected<OpenOutcome, LaunchFailed>;

using Dispatch = std::function<boost::asio::awaitable<std::expected<json::Value, core::CoreError>>(
    std::shared_ptr<core::Core>, core::view::CoreRequest)>;

// What the confirm flow works with; shared by the commands and the window.
struct LinkServices {
  std::shared_ptr<AppState> state;
  platform::Dialogs* dialogs = nullptr;
  platform::Launcher* launcher = nullptr;
  // The core's dispatcher for the own sites' look-up (api::dispatch when empty).
  Dispatch dispatch;
};

// The flow of one accepted link: own sites always ask and are never
// trusted; a trusted site opens at once; any other https site may be
// trusted from the question ("always" box), an http link or an address only
// asked about.
boost::asio::awaitable<OpenResult> open_with_confirm(const LinkServices& s, const proto::url::Url& url, bool english);

// Hands the normalised link to the desktop; a refusal is logged WARN
// "launch failed".
std::expected<void, LaunchFailed> shell_open(platform::Launcher& launcher, std::string_view target);

// A plain Yes/No with the caller's text, then the settings page on Yes.
boost::asio::awaitable<OpenResult> confirm_and_launch(const LinkServices& s, bool english, std::string text,
                                                      platform::SettingsPage page);

// The dialog's language: a page's non-empty tag decides, else the shell's.
bool dialog_is_english(const std::optional<std::string>& lang);

// The commands: open_external {url, lang?}, open_camera_settings and
// open_mic_settings {lang?}.
boost::asio::awaitable<void> open_external(LinkServices s, json::Value args, shell::Resolver resolver);
boost::asio::awaitable<void> open_settings(LinkServices s, platform::SettingsPage page, json::Value args,
                                           shell::Resolver resolver);
void add_commands(commands::Commands& commands, const LinkServices& s);

// The window's route for a link a page opened in a new window: the confirm
// as a task of its own in the shell's language, its outcome dropped.
void open_from_new_window(const LinkServices& s, std::string link);

}  // namespace app::links
