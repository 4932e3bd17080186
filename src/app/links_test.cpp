#include "app/links.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "app/texts.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/testing/fake_dialogs.hpp"
#include "platform/testing/fake_launcher.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "proto/text.hpp"

namespace app::links::brindle_case_app_links_test {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeDialogs;
using platform::testing::FakeLauncher;
using E = ExternalLinkError;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Node's href of each input, one run for all (none where Node refuses it).
std::vector<std::optional<std::string>> node_hrefs(const std::vector<std::string>& inputs, const fs::path& dir) {
  std::string lines;
  for (const auto& in : inputs) lines += json::to_json(json::Value(in)) + "\n";
  write_file(dir / "inputs", lines);
  const std::string cmd = "node " + std::string(BRINDLE_URL_PEER) + " " + (dir / "inputs").string() + " > " +
                          (dir / "hrefs").string();
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::optional<std::string>> out;
  std::istringstream rd(read_file(dir / "hrefs"));
  for (std::string line; std::getline(rd, line);) {
    auto v = json::parse_value(line);
    out.push_back(v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt);
  }
  return out;
}

// What a fake recorded after the first `from` entries.
template <class T>
std::vector<T> since(std::vector<T> all, std::size_t from) {
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
  return all;
}

TEST(ExternalLink, WhichLinksLeaveAndHowTheyRead) {
  const std::string base = "https://a.example/";
  const std::string path(kMaxLinkBytes - base.size(), 'p');
  struct Case {
    std::string text;
    std::optional<E> error;  // none: accepted, its href as Node gives it
  };
  const std::vector<Case> cases = {
      {"https://chat.example.org/invite/x?y=1#z", {}},
      {"  https://example.org/with spaces around  ", {}},
      {"\u3000https://example.org/\u00a0", {}},  // Unicode white space, not only ASCII
      {base + path, {}},                         // 2,048 bytes
      {base + path + "q", E::TooLong},           // 2,049 bytes, refused before parsing
      {" " + base + path + " ", {}},             // the spaces do not count
      {base + path.substr(2) + "\xc3\xa9", E::TooLong},  // 2,048 bytes, longer once percent-encoded
      {"mailto:someone@example.org", E::NotHttp},
      {"file:///etc/passwd", E::NotHttp},
      {"ftp://files.example.org/", E::NotHttp},
      {"javascript:alert(1)", E::NotHttp},
      {"data:text/html,<b>x</b>", E::NotHttp},
      {"https://user@a.example/", E::HasCredentials},
      {"https://:secret@a.example/", E::HasCredentials},
      {"https://user:secret@a.example/", E::HasCredentials},
      {"https://b\xc3\xbc" "cher.example/", {}},  // IDN host in its ASCII form
      {"HTTPS://Example.ORG:443/", {}},
      {"https://example.org:8443/", {}},
      {"https://example.org./", {}},
      {"http://127.0.0.1:8080/x", {}},
      {"https://0x7f.1/", {}},
      {"https://[2001:DB8::1]/", {}},
      {"https://example.org/a b?c d#e f", {}},
      {"not a link", E::NotUrl},
      {"", E::NotUrl},
      {"https://", E::NotUrl},
      {"/relative/path", E::NotUrl},
  };
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    auto got = parse_external_link(c.text);
    SCOPED_TRACE(c.text.substr(0, 80));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << got->href();
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_LE(got->href().size(), kMaxLinkBytes);
      accepted.push_back(std::string(proto::text::trim(c.text)));
    }
  }
  EXPECT_EQ(to_string(E::TooLong), "link longer than 2048 bytes");
  EXPECT_EQ(to_string(E::NotHttp), "only http and https links open");
  EXPECT_EQ(to_string(E::HasCredentials), "links with a user name or password are refused");

  if (!have("node")) BRINDLE_PEER_MISSING("node");
  platform::testing::TempDir dir;
  const auto hrefs = node_hrefs(accepted, dir.path());
  ASSERT_EQ(hrefs.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(accepted[i].substr(0, 80));
    ASSERT_TRUE(hrefs[i].has_value());
    EXPECT_EQ(parse_external_link(accepted[i])->href(), *hrefs[i]);
  }
}

TEST(ExternalLink, SiteKeys) {
  struct Case {
    const char* link;
    std::optional<std::string> key;
  } cases[] = {
      {"https://example.org/x", "example.org"},
      {"https://EXAMPLE.org../", "example.org"},
      {"https://example.org:443/", "example.org"},
      {"https://example.org:8443/", "example.org:8443"},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
      {"http://example.org/", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://localhost/", std::nullopt},  // no site key without a dot
  };
  for (const auto& c : cases) {
    auto url = parse_external_link(c.link);
    ASSERT_TRUE(url.has_value()) << c.link;
    EXPECT_EQ(trusted_site_key(*url), c.key) << c.link;
  }
}

// The commands over a fake page, with the questions answered by a fake and
// the core's replies for the own sites given by the test.
class LinkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    texts::set_shell_language_override(texts::LanguageOverride::en);
    state->executor = rt.executor();
    state->data_dir = dir.path();
    services = make_services(&launcher);
    build();
  }
  void TearDown() override {
    shell.reset();
    commands.reset();
    texts::set_shell_language_override(texts::LanguageOverride::system);
  }
  LinkServices make_services(platform::Launcher* l) {
    LinkServices s{.state = state, .dialogs = &dialogs, .launcher = l, .dispatch = {}};
    s.dispatch = [this](std::shared_ptr<core::Core>,
                        core::view::CoreRequest req) -> boost::asio::awaitable<std::expected<json::Value, core::CoreError>> {
      const std::string op(req.op_name());
      if (core_fails) co_return std::unexpected(core::CoreError{core::CoreErrorCode::NotLoggedIn, {}, {}});
      if (op == "app.status") {
        auto v = json::parse_value(R"({"session":{"origin":"https://own.example","handle":"a@own.example"}})");
        co_return std::move(*v);
      }
      auto v = json::parse_value(R"([{"host":"https://guild.example:8443","guild":{}},{"host":"not a url"}])");
      co_return std::move(*v);
    };
    return s;
  }
  void build() {
    shell.reset();
    commands.reset();
    shell = std::make_unique<testing::FakeWebShell>(
        context::command_table(context::permission_catalog(std::span<const std::string_view>(commands::kCommandNames))),
        [this](shell::IpcCall& c) { return commands->invoke(c); });
    commands = std::make_unique<commands::Commands>(*shell, state);
    add_commands(*commands, services);
  }
  std::string call(std::string_view cmd, std::string_view args) {
    return shell->invoke(cmd, args).wait().value_or("<none>");
  }
  std::string open(std::string_view url) { return call("open_external", R"({"url":)" + json::to_json(json::Value(url)) + "}"); }
  std::vector<std::string> trusted() const {
    return state->read_settings([](const ShellConfig& c) { return c.trusted_sites; });
  }

  platform::testing::TempDir dir;
  base::Runtime rt{1};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  FakeDialogs dialogs;
  FakeLauncher launcher;
  bool core_fails = false;
  LinkServices services;
  std::unique_ptr<commands::Commands> commands;
  std::unique_ptr<testing::FakeWebShell> shell;
};

constexpr const char* kOpened = R"({"ok":{"outcome":"opened"}})";
constexpr const char* kDeclined = R"({"ok":{"outcome":"declined"}})";
constexpr const char* kInvalid = R"({"err":{"code":"invalid_url"}})";
constexpr const char* kLaunchFailed = R"({"err":{"code":"launch_failed"}})";

TEST_F(LinkCommands, TheConfirmFlow) {
  using platform::YesNoAnswer;
  struct Case {
    const char* name;
    std::string link;
    std::vector<std::string> trusted_before;
    std::optional<YesNoAnswer> answer;  // none: no question expected
    std::optional<std::string> box;     // the "always" box's site
    const char* reply;
    std::vector<std::string> trusted_after;
    bool opened;
    const char* record;  // the flow's own record, if any
  };
  std::vector<std::string> full;
  for (int i = 0; i < 200; ++i) full.push_back("s" + std::to_string(i) + ".example");
  std::vector<std::string> full_after = full;
  const std::vector<Case> cases = {
      {"a trusted site opens without a question", "https://news.example/a", {"news.example"}, {}, {}, kOpened,
       {"news.example"}, true, "trusted site: opened without the confirm"},
      {"the own instance always asks, trusted or not", "https://OWN.example./p", {"own.example"},
       YesNoAnswer{true, true}, {}, kOpened, {"own.example"}, true, nullptr},
      {"a guild host always asks", "https://guild.example:8443/x", {"guild.example:8443"}, YesNoAnswer{true, true}, {},
       kOpened, {"guild.example:8443"}, true, nullptr},
      {"the same host on another port is not the guild host", "https://guild.example/x", {}, YesNoAnswer{true, true},
       "guild.example", kOpened, {"guild.example"}, true, "site trusted from the link dialog"},
      {"tick and Yes trusts and opens", "https://blog.example:8080/", {}, YesNoAnswer{true, true}, "blog.example:8080",
       kOpened, {"blog.example:8080"}, true, "site trusted from the link dialog"},
      {"Yes alone opens and trusts nothing", "https://blog.example/", {}, YesNoAnswer{true, false}, "blog.example",
       kOpened, {}, true, nullptr},
      {"No with the tick trusts and opens nothing", "https://blog.example/", {}, YesNoAnswer{false, true},
       "blog.example", kDeclined, {}, false, nullptr},
      {"a closed question declines", "https://blog.example/", {}, YesNoAnswer{}, "blog.example", kDeclined, {}, false,
       nullptr},
      {"an http link never offers the box", "http://blog.example/", {"blog.example"}, YesNoAnswer{true, true}, {},
       kOpened, {"blog.example"}, true, nullptr},
      {"nor does an address", "https://192.0.2.7/", {}, YesNoAnswer{true, true}, {}, kOpened, {}, true, nullptr},
      {"a full list takes no more", "https://blog.example/", full, YesNoAnswer{true, true}, "blog.example", kOpened,
       full_after, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->set_shell_config(ShellConfig{});
    state->change_settings([&](ShellConfig& cfg) {
      cfg.trusted_sites = c.trusted_before;
      return true;
    });
    const std::size_t asked_before = dialogs.calls().size(), opened_before = launcher.opened().size();
    if (c.answer) dialogs.queue_answer(*c.answer);
    base::log::ScopedCapture logs;
    EXPECT_EQ(open(c.link), c.reply);
    const auto asked = since(dialogs.calls(), asked_before);
    ASSERT_EQ(asked.size(), c.answer ? 1u : 0u);
    const std::string normalised = parse_external_link(c.link)->href();
    if (c.answer) {
      EXPECT_EQ(asked[0].kind, FakeDialogs::Kind::YesNo);
      EXPECT_EQ(asked[0].title, "Brindle");
      EXPECT_EQ(asked[0].text, "Open this link in your browser?\n\n" + normalised +
                                   "\n\nCheck the address: it comes from a message or a profile.");
      EXPECT_EQ(asked[0].extra, c.box ? std::optional<std::string>("Always open links from this site (" + *c.box + ")")
                                      : std::nullopt);
    }
    EXPECT_EQ(trusted(), c.trusted_after);
    EXPECT_TRUE(fs::exists(dir / "shell.json"));
    const auto opened = since(launcher.opened(), opened_before);
    ASSERT_EQ(opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      EXPECT_EQ(std::get<std::string>(opened[0]), normalised);
    }
    const std::string scheme(parse_external_link(c.link)->scheme());
    ASSERT_EQ(logs->with_message("open_external").size(), 1u);
    EXPECT_EQ(logs->with_message("open_external")[0].field("scheme"), scheme);
    for (const char* m : {"trusted site: opened without the confirm", "site trusted from the link dialog"})
      EXPECT_EQ(logs->with_message(m).size(), c.record && std::string_view(c.record) == m ? 1u : 0u) << m;
    // The look-up of the own sites is no page call.
    EXPECT_TRUE(logs->with_message("core_call ok").empty());
  }
}

TEST_F(LinkCommands, RefusalsAndFailures) {
  {
    base::log::ScopedCapture logs;
    EXPECT_EQ(open("  mailto:someone@example.org "), kInvalid);
    EXPECT_EQ(open("https://a.example/" + std::string(2040, 'x')), kInvalid);
    auto refused = logs->with_message("open_external refused");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].field("reason"), "only http and https links open");
    EXPECT_EQ(refused[1].field("reason"), "link longer than 2048 bytes");
    EXPECT_TRUE(dialogs.calls().empty());
  }
  EXPECT_EQ(call("open_external", "{}"), R"({"err":"command open_external missing required key url"})");
  EXPECT_TRUE(call("open_external", R"({"url":5})").starts_with(R"({"err":"invalid args `url` for command `open_external`)"));
  EXPECT_TRUE(call("open_external", R"({"url":"https://a.example/","lang":3})")
                  .starts_with(R"({"err":"invalid args `lang` for command `open_external`)"));

  // The core failing only shrinks the own sites: a trusted site opens.
  core_fails = true;
  const std::size_t asked = dialogs.calls().size();
  state->change_settings([](ShellConfig& c) {
    c.trusted_sites = {"own.example"};
    return true;
  });
  EXPECT_EQ(open("https://own.example/"), kOpened);
  EXPECT_EQ(dialogs.calls().size(), asked);

  // The desktop refusing the link: a launch failure, the site kept.
  launcher.fail_with("xdg-open failed (4)");
  dialogs.queue_answer({true, true});
  base::log::ScopedCapture logs;
  EXPECT_EQ(open("https://new.example/"), kLaunchFailed);
  EXPECT_EQ(trusted(), (std::vector<std::string>{"own.example", "new.example"}));
  auto warned = logs->with_message("launch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::warn);
  EXPECT_EQ(warned[0].field("error"), "xdg-open failed (4)");
}

TEST_F(LinkCommands, TheQuestionsLanguage) {
  struct Case {
    const char* lang;  // null: absent
    texts::LanguageOverride shell;
    bool english;
  } cases[] = {
      {"en-GB", texts::LanguageOverride::fr, true},  {"en_US", texts::LanguageOverride::fr, true},
      {"de", texts::LanguageOverride::en, false},    {"fr", texts::LanguageOverride::en, false},
      {"", texts::LanguageOverride::en, true},       {"", texts::LanguageOverride::fr, false},
      {nullptr, texts::LanguageOverride::fr, false}, {nullptr, texts::LanguageOverride::en, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang ? c.lang : "<absent>") + (c.english ? " en" : " fr"));
    texts::set_shell_language_override(c.shell);
    const std::size_t before = dialogs.calls().size();
    std::string args = R"({"url":"https://q.example/")";
    if (c.lang) args += std::string(R"(,"lang":")") + c.lang + "\"";
    args += "}";
    EXPECT_EQ(call("open_external", args), kDeclined);
    const auto asked = since(dialogs.calls(), before);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text.starts_with("Open this link"), c.english) << asked[0].text;
    EXPECT_EQ(asked[0].text.starts_with("Ouvrir ce lien dans votre navigateur\u202f?"), !c.english) << asked[0].text;
    EXPECT_EQ(*asked[0].extra, c.english ? "Always open links from this site (q.example)"
                                         : "Toujours ouvrir les liens de ce site (q.example)");
  }
}

TEST_F(LinkCommands, TheSettingsPages) {
  struct Case {
    const char* cmd;
    const char* args;
    bool yes;
    bool english;
    const char* reply;
  } cases[] = {
      {"open_mic_settings", R"({"lang":"en-US"})", true, true, kOpened},
      {"open_mic_settings", R"({"lang":"fr"})", true, false, kOpened},
      {"open_camera_settings", R"({"lang":"de"})", true, false, kOpened},
      {"open_camera_settings", R"({})", true, true, kOpened},  // the shell's language (English here)
      {"open_mic_settings", R"({"lang":null})", false, true, kDeclined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    const std::size_t asked_before = dialogs.calls().size(), opened_before = launcher.opened().size();
    if (c.yes) dialogs.queue_answer({true, false});
    base::log::ScopedCapture logs;
    EXPECT_EQ(call(c.cmd, c.args), c.reply);
    const bool camera = std::string_view(c.cmd) == "open_camera_settings";
    const auto asked = since(dialogs.calls(), asked_before);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, FakeDialogs::Kind::YesNoPlain);
    EXPECT_EQ(asked[0].title, "Brindle");
    EXPECT_EQ(asked[0].text,
              texts::shell_text(c.english, camera ? "app.shell.open_camera_confirm" : "shell.open-mic.confirm"));
    const auto opened = since(launcher.opened(), opened_before);
    ASSERT_EQ(opened.size(), c.yes ? 1u : 0u);
    if (c.yes) {
      EXPECT_EQ(std::get<platform::SettingsPage>(opened[0]),
                camera ? platform::SettingsPage::camera : platform::SettingsPage::microphone);
    }
    auto records = logs->with_message(c.cmd);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "Brindle::commands");
    EXPECT_TRUE(records[0].fields.empty());
  }
  {
    base::log::ScopedCapture logs;
    EXPECT_TRUE(call("open_camera_settings", R"({"lang":3})")
                    .starts_with(R"({"err":"invalid args `lang` for command `open_camera_settings`)"));
    EXPECT_TRUE(logs->records().empty());
  }
  // Without the desktop's privacy panel there is nothing to open.
  platform::testing::TempDir bin;
  platform::XdgLauncher real({.opener = "/usr/bin/xdg-open", .control_center = bin / "gnome-control-center"});
  services = make_services(&real);
  build();
  dialogs.queue_answer({true, false});
  base::log::ScopedCapture logs;
  EXPECT_EQ(call("open_mic_settings", "{}"), kLaunchFailed);
  auto warned = logs->with_message("launch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "gnome-control-center failed (2)");
}

// The desktop's own opener: xdg-open finds the https handler through a
// desktop entry of a temporary data folder, which records its arguments.
TEST_F(LinkCommands, TheOpenerForReal) {
  if (!fs::exists("/usr/bin/xdg-open") || !have("xdg-mime")) BRINDLE_PEER_MISSING("xdg-utils");
  const fs::path home = dir / "xdg";
  const fs::path record = home / "recorded";
  const fs::path marker = home / "ran";
  write_file(home / "bin" / "recorder",
             "#!/bin/sh\nprintf '%s' \"$#\" > '" + record.string() + ".count'\nprintf '%s' \"$1\" > '" +
                 record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n",
             true);
  write_file(home / "data" / "applications" / "brindle-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (home / "bin" / "recorder").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(home / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=brindle-test-browser.desktop\n"
             "x-scheme-handler/http=brindle-test-browser.desktop\n");
  platform::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home / "data").c_str());
  env.set("XDG_CONFIG_HOME", (home / "config").c_str());
  env.set("XDG_DATA_DIRS", (home / "none").c_str());
  env.set("XDG_CONFIG_DIRS", (home / "none").c_str());
  env.set("XDG_CURRENT_DESKTOP", nullptr);
  env.set("DESKTOP_SESSION", nullptr);
  env.set("KDE_FULL_SESSION", nullptr);
  env.set("GNOME_DESKTOP_SESSION_ID", nullptr);
  env.set("BROWSER", nullptr);
  env.set("DISPLAY", ":404");  // the opener asks only whether there is one

  platform::XdgLauncher real;
  services = make_services(&real);
  build();
  state->change_settings([](ShellConfig& c) {
    c.trusted_sites = {"q.example"};
    return true;
  });
  const std::string m = marker.string();
  const std::string tails[] = {
      "'quoted'",        ";touch${IFS}" + m,       "$(touch${IFS}" + m + ")", "`touch${IFS}" + m + "`",
      "&touch${IFS}" + m, "%0Atouch${IFS}" + m, "a b\"c<d>",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    fs::remove(record);
    fs::remove(record.string() + ".count");
    const std::string link = "https://q.example/p?x=" + tail + "#f" + tail;
    const std::string normalised = parse_external_link(link)->href();
    EXPECT_EQ(open(link), kOpened);
    // The opener is not waited for to the end (a browser may stay), so on a
    // busy machine the recorder can finish after the call has answered.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !fs::exists(record) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(record.string() + ".count"), "1");
    EXPECT_EQ(read_file(record), normalised);
    EXPECT_FALSE(fs::exists(marker));
  }

  // An opener that says it failed.
  write_file(home / "bin" / "xdg-open", "#!/bin/sh\nexit 4\n", true);
  platform::XdgLauncher failing({.opener = home / "bin" / "xdg-open", .control_center = home / "none"});
  services = make_services(&failing);
  build();
  base::log::ScopedCapture logs;
  EXPECT_EQ(open("https://q.example/"), kLaunchFailed);
  auto warned = logs->with_message("launch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "xdg-open failed (4)");
}

}  // namespace
}  // namespace app::links
