#include "app/links.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <vector>

#include "app/commands.hpp"
#include "app/texts.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/api/dispatch.hpp"
#include "json/record.hpp"
#include "proto/text.hpp"

namespace app::links {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "Brindle::commands";

json::Value outcome_value(OpenOutcome o) { return json::to_value(core::view::LaunchOutcome{o}); }
json::Value error_value(core::view::LaunchError::Code c) { return json::to_value(core::view::LaunchError{c}); }

void answer(shell::Resolver& r, const OpenResult& result) {
  if (result) {
    r.resolve(outcome_value(*result));
  } else {
    r.reject(error_value(core::view::LaunchError::Code::LaunchFailed));
  }
}

// One core operation without arguments, straight to the dispatcher (no
// core_call record).
asio::awaitable<std::optional<json::Value>> ask_core(const LinkServices& s, std::string_view op) {
  json::Value req = json::Value::object();
  req.set("op", op);
  auto decoded = core::view::CoreRequest::deserialize(std::move(req));
  if (!decoded) co_return std::nullopt;
  std::expected<json::Value, core::CoreError> reply;
  if (s.dispatch) {
    reply = co_await s.dispatch(s.state->core, std::move(*decoded));
  } else {
    reply = co_await core::api::dispatch(s.state->core, std::move(*decoded));
  }
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

void add_origin_key(std::vector<std::string>& keys, const json::Value* origin) {
  if (!origin || !origin->is_string()) return;
  auto url = proto::url::parse(origin->as_string());
  if (!url) return;
  if (auto key = trusted_site_key(*url)) keys.push_back(std::move(*key));
}

// The sites of the account instance and of every guild host the user is in:
// a link there always asks. A failed look-up only leaves sites out.
asio::awaitable<std::vector<std::string>> own_site_keys(const LinkServices& s) {
  std::vector<std::string> keys;
  if (!s.dispatch && !s.state->core) co_return keys;
  if (auto status = co_await ask_core(s, "app.status"); status && status->is_object()) {
    const json::Value* session = status->find("session");
    if (session && session->is_object()) add_origin_key(keys, session->find("origin"));
  }
  if (auto guilds = co_await ask_core(s, "guild.list"); guilds && guilds->is_array()) {
    for (const auto& g : guilds->as_array())
      if (g.is_object()) add_origin_key(keys, g.find("host"));
  }
  co_return keys;
}

// Runs a dialog on the pool; a dialog task that fails answers `fallback`
// (a refusal).
template <class R, class F>
asio::awaitable<R> blocking_or(F& fn, R fallback) {
  try {
    co_return co_await base::run_blocking(fn);
  } catch (const std::exception&) {
    co_return fallback;
  }
}

std::expected<void, LaunchFailed> launched(std::expected<void, std::string> opened) {
  if (opened) return {};
  base::log::warn(kTarget, "launch failed", {{"error", opened.error()}});
  return std::unexpected(LaunchFailed{});
}

// The launcher blocks while it waits for the opener: on the pool, never a
// runtime thread.
template <class F>
asio::awaitable<OpenResult> launch_on_pool(F& fn) {
  std::expected<void, LaunchFailed> done;
  try {
    done = co_await base::run_blocking(fn);
  } catch (const std::exception& e) {
    done = launched(std::unexpected(std::string(e.what())));
  }
  if (!done) co_return std::unexpected(LaunchFailed{});
  co_return OpenOutcome::Opened;
}

asio::awaitable<OpenResult> launch(const LinkServices& s, std::string target) {
  auto open = [launcher = s.launcher, target = std::move(target)] { return shell_open(*launcher, target); };
  co_return co_await launch_on_pool(open);
}

asio::awaitable<void> new_window_task(LinkServices s, proto::url::Url url, bool english) {
  (void)co_await open_with_confirm(s, url, english);
}

}  // namespace

std::string to_string(ExternalLinkError e) {
  switch (e) {
    case ExternalLinkError::NotUrl: return "not a URL";
    case ExternalLinkError::NotHttp: return "only http and https links open";
    case ExternalLinkError::NoHost: return "link without a host";
    case ExternalLinkError::HasCredentials: return "links with a user name or password are refused";
    case ExternalLinkError::TooLong: return "link longer than " + std::to_string(kMaxLinkBytes) + " bytes";
  }
  return "not a URL";
}

std::expected<proto::url::Url, ExternalLinkError> parse_external_link(std::string_view text) {
  const std::string_view trimmed = proto::text::trim(text);
  // Refused before parsing: the parser never sees a text of any size.
  if (trimmed.size() > kMaxLinkBytes) return std::unexpected(ExternalLinkError::TooLong);
  auto url = proto::url::parse(trimmed);
  if (!url) return std::unexpected(ExternalLinkError::NotUrl);
  if (url->scheme() != "http" && url->scheme() != "https") return std::unexpected(ExternalLinkError::NotHttp);
  const auto& host = url->host_record();
  if (!host || host->kind == proto::url::HostKind::empty || host->text.empty())
    return std::unexpected(ExternalLinkError::NoHost);
  if (!url->username().empty() || !url->password().empty()) return std::unexpected(ExternalLinkError::HasCredentials);
  if (url->href().size() > kMaxLinkBytes) return std::unexpected(ExternalLinkError::TooLong);
  return std::move(*url);
}

std::optional<std::string> trusted_site_key(const proto::url::Url& url) {
  if (url.scheme() != "https") return std::nullopt;
  const auto& host = url.host_record();
  if (!host || host->kind != proto::url::HostKind::domain) return std::nullopt;
  std::string key = host->text;
  while (!key.empty() && key.back() == '.') key.pop_back();
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (auto port = url.port_number(); port && *port != 443) key += ":" + std::to_string(*port);
  if (!is_site_key(key)) return std::nullopt;
  return key;
}

std::expected<void, LaunchFailed> shell_open(platform::Launcher& launcher, std::string_view target) {
  return launched(launcher.open_url(target));
}

asio::awaitable<OpenResult> open_with_confirm(const LinkServices& s, const proto::url::Url& url, bool english) {
  const std::string link = url.href();
  std::optional<std::string> site = trusted_site_key(url);
  if (site) {
    const auto own = co_await own_site_keys(s);
    if (std::find(own.begin(), own.end(), *site) != own.end()) site.reset();
  }
  if (site && s.state->is_trusted_site(*site)) {
    base::log::info(kTarget, "trusted site: opened without the confirm");
    co_return co_await launch(s, link);
  }

  const std::string title = texts::shell_text(english, "shell.title");
  const std::string text = texts::shell_text_with(english, "shell.open-external.confirm", {{"url", link}});
  std::optional<std::string> box;
  if (site) box = texts::shell_text_with(english, "app.shell.open_external_always", {{"site", *site}});
  auto ask = [dialogs = s.dialogs, title, text, box] { return dialogs->ask_yes_no(title, text, box); };
  const platform::YesNoAnswer answer = co_await blocking_or(ask, platform::YesNoAnswer{});
  if (!answer.yes) co_return OpenOutcome::Declined;
  if (site && answer.ticked && s.state->trust_site(*site)) base::log::info(kTarget, "site trusted from the link dialog");
  co_return co_await launch(s, link);
}

asio::awaitable<OpenResult> confirm_and_launch(const LinkServices& s, bool english, std::string text,
                                               platform::SettingsPage page) {
  const std::string title = texts::shell_text(english, "shell.title");
  auto ask = [dialogs = s.dialogs, title, text = std::move(text)] { return dialogs->ask_yes_no_plain(title, text); };
  if (!co_await blocking_or(ask, false)) co_return OpenOutcome::Declined;
  auto open = [launcher = s.launcher, page] { return launched(launcher->open_settings(page)); };
  co_return co_await launch_on_pool(open);
}

bool dialog_is_english(const std::optional<std::string>& lang) {
  if (lang && !lang->empty()) return texts::lang_is_english(*lang);
  return texts::shell_language_is_english();
}

asio::awaitable<void> open_external(LinkServices s, json::Value args, shell::Resolver resolver) {
  constexpr std::string_view cmd = "open_external";
  auto text = commands::text_arg(args, cmd, "url");
  if (!text) co_return resolver.reject(json::Value(text.error()));
  auto lang = commands::optional_text_arg(args, cmd, "lang");
  if (!lang) co_return resolver.reject(json::Value(lang.error()));
  auto url = parse_external_link(*text);
  if (!url) {
    base::log::info(kTarget, "open_external refused", {{"reason", to_string(url.error())}});
    co_return resolver.reject(error_value(core::view::LaunchError::Code::InvalidUrl));
  }
  base::log::info(kTarget, "open_external", {{"scheme", std::string(url->scheme())}});
  const auto result = co_await open_with_confirm(s, *url, dialog_is_english(*lang));
  answer(resolver, result);
}

asio::awaitable<void> open_settings(LinkServices s, platform::SettingsPage page, json::Value args,
                                    shell::Resolver resolver) {
  const bool camera = page == platform::SettingsPage::camera;
  const std::string_view cmd = camera ? "open_camera_settings" : "open_mic_settings";
  auto lang = commands::optional_text_arg(args, cmd, "lang");
  if (!lang) co_return resolver.reject(json::Value(lang.error()));
  base::log::info(kTarget, cmd);
  const bool english = dialog_is_english(*lang);
  std::string text = texts::shell_text(english, camera ? "app.shell.open_camera_confirm" : "shell.open-mic.confirm");
  const auto result = co_await confirm_and_launch(s, english, std::move(text), page);
  answer(resolver, result);
}

void add_commands(commands::Commands& commands, const LinkServices& s) {
  commands.add_async("open_external", [s](json::Value args, shell::Resolver r) {
    return open_external(s, std::move(args), std::move(r));
  });
  commands.add_async("open_camera_settings", [s](json::Value args, shell::Resolver r) {
    return open_settings(s, platform::SettingsPage::camera, std::move(args), std::move(r));
  });
  commands.add_async("open_mic_settings", [s](json::Value args, shell::Resolver r) {
    return open_settings(s, platform::SettingsPage::microphone, std::move(args), std::move(r));
  });
}

void open_from_new_window(const LinkServices& s, std::string link) {
  auto url = parse_external_link(link);
  if (!url || !s.state) return;
  asio::co_spawn(s.state->executor, new_window_task(s, std::move(*url), texts::shell_language_is_english()),
                 asio::detached);
}

}  // namespace app::links
