// The link question as a user meets it: GTK's dialog on a private X display,
// over a window of another client standing in for the main window, answered
// with keys by xdotool.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <thread>

#include "app/links.hpp"
#include "app/texts.hpp"
#include "base/runtime.hpp"
#include "platform/gtk_dialogs.hpp"
#include "platform/testing/fake_launcher.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/x_display.hpp"

namespace app::links::brindle_case_app_links_ui_test {
namespace {

using platform::testing::run_program;
using Clock = std::chrono::steady_clock;
// Generous: the machine may be busy; nothing here is timed.
constexpr auto kBound = std::chrono::seconds(30);

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The newest visible dialog of this program, or "".
std::string shown_dialog() {
  std::string newest;
  std::string list = output_of("timeout 10 xdotool search --onlyvisible --classname app_test 2>/dev/null");
  for (std::size_t at = 0; at < list.size();) {
    const auto end = list.find('\n', at);
    std::string id = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (!id.empty() &&
        output_of("timeout 10 xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
            std::string::npos)
      newest = id;
  }
  return newest;
}

unsigned long transient_for(const std::string& id) {
  const std::string out = output_of("timeout 10 xprop -id " + id + " WM_TRANSIENT_FOR 2>/dev/null");
  const auto at = out.find("# ");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 2), nullptr, 16);
}

TEST(LinkQuestionUi, AnsweredWithKeys) {
  auto display = platform::testing::XDisplay::start();
  if (!display || run_program({"sh", "-c", "command -v xdotool && command -v xprop"}) != 0)
    BRINDLE_PEER_MISSING("Xvfb, openbox, xdotool or xprop");
  platform::testing::ScopedEnv env;
  env.set("DISPLAY", display->name().c_str());
  env.set("GSETTINGS_BACKEND", "memory");
  texts::set_shell_language_override(texts::LanguageOverride::en);
  platform::GtkDialogs dialogs;
  ASSERT_TRUE(dialogs.start());
  Display* other = XOpenDisplay(display->name().c_str());
  ASSERT_NE(other, nullptr);
  const Window parent = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 900, 700, 0, 0, 0);
  XMapWindow(other, parent);
  XSync(other, False);
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), parent);
  dialogs.set_parent([foreign] { return static_cast<void*>(foreign); });

  platform::testing::TempDir dir;
  base::Runtime rt(1);
  auto state = std::make_shared<AppState>();
  state->executor = rt.executor();
  state->data_dir = dir.path();
  platform::testing::FakeLauncher launcher;
  const LinkServices services{.state = state, .dialogs = &dialogs, .launcher = &launcher, .dispatch = {}};

  struct Case {
    const char* name;
    const char* link;
    std::vector<std::string> keys;  // pressed on the question, in turn
    OpenOutcome outcome;
  } cases[] = {
      // No has the focus; Tab goes to Yes, then wraps to the box.
      {"tick the box and answer Yes", "https://blog.example/post", {"Tab", "Tab", "space", "shift+Tab", "Return"},
       OpenOutcome::Opened},
      {"Escape", "https://other.example/", {"Escape"}, OpenOutcome::Declined},
      {"Enter takes No", "https://other.example/", {"Return"}, OpenOutcome::Declined},
  };
  // The last resort, inside the dialog's own loop: a question still open
  // after this long is closed, so that one that did not behave fails the
  // case instead of holding the test.
  const guint last_resort = g_timeout_add_seconds(
      90,
      [](gpointer) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = parse_external_link(c.link);
    ASSERT_TRUE(link.has_value());
    auto done = boost::asio::co_spawn(rt.executor(), open_with_confirm(services, *link, true), boost::asio::use_future);
    unsigned long owner = 0;
    bool pressed = false;
    std::thread user([&] {
      const auto end = Clock::now() + kBound;
      std::string w;
      while (w.empty() && Clock::now() < end) {
        w = shown_dialog();
        if (w.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (w.empty()) return;
      owner = transient_for(w);
      // Real key events (XTEST) to the active window: GTK ignores keys sent
      // to a window directly.
      std::vector<std::string> argv{"timeout", "20", "xdotool", "windowactivate", "--sync", w, "key", "--delay", "150"};
      argv.insert(argv.end(), c.keys.begin(), c.keys.end());
      pressed = run_program(argv) == 0;
    });
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    user.join();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(owner, parent);
    const OpenResult got = done.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.outcome);
    EXPECT_EQ(state->read_settings([](const ShellConfig& cfg) { return cfg.trusted_sites; }),
              std::vector<std::string>{"blog.example"});
  }
  g_source_remove(last_resort);
  EXPECT_EQ(launcher.opened().size(), 1u);
  texts::set_shell_language_override(texts::LanguageOverride::system);
  g_object_unref(foreign);
  XDestroyWindow(other, parent);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace app::links
