// The Save-As picker as a user meets it: a real GTK dialog on a private X
// display, answered with keys by xdotool.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/savedialog.hpp"
#include "platform/gtk_dialogs.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/x_display.hpp"

namespace app::savedialog::brindle_case_app_savedialog_ui_test {
namespace {

using platform::testing::run_program;

// Output of a command's standard output, or "".
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The visible dialogs of this test program, oldest first (the file chooser,
// then its overwrite question); the completion popup of the name entry is
// another kind of window and does not count.
std::vector<std::string> dialogs_shown() {
  std::vector<std::string> ids;
  std::string list = output_of("timeout 10 xdotool search --onlyvisible --classname app_test 2>/dev/null");
  for (std::size_t at = 0; at < list.size();) {
    const auto end = list.find('\n', at);
    std::string id = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (id.empty()) continue;
    if (output_of("timeout 10 xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
        std::string::npos)
      ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); });
  return ids;
}

// The window a dialog is transient for (WM_TRANSIENT_FOR), 0 for none.
unsigned long transient_for(const std::string& id) {
  const std::string out = output_of("timeout 10 xprop -id " + id + " WM_TRANSIENT_FOR 2>/dev/null");
  const auto at = out.find("# ");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 2), nullptr, 16);
}

using Clock = std::chrono::steady_clock;
// Generous: the machine may be busy; nothing here is timed.
constexpr auto kBound = std::chrono::seconds(30);

// Waits until exactly `count` dialogs show; the newest one's id, or "".
std::string wait_for_dialogs(std::size_t count) {
  const auto end = Clock::now() + kBound;
  while (Clock::now() < end) {
    auto ids = dialogs_shown();
    if (ids.size() == count) return ids.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

void keys(const std::string& window, std::vector<std::string> args) {
  // Bounded: a window manager that never activates the window would hold
  // --sync for ever; the callers try again.
  std::vector<std::string> argv{"timeout", "10", "xdotool", "windowactivate", "--sync", window};
  argv.insert(argv.end(), args.begin(), args.end());
  run_program(argv);
}

// Presses `key` on the newest dialog until fewer than `count` dialogs show
// (a key that came before the dialog had the focus is lost).
bool press_until_fewer(std::size_t count, const char* key) {
  const auto end = Clock::now() + kBound;
  while (Clock::now() < end) {
    auto ids = dialogs_shown();
    if (ids.size() < count) return true;
    keys(ids.back(), {"key", key});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

TEST(SaveDialogUi, TypedNameEscapeAndTheOverwriteQuestion) {
  auto display = platform::testing::XDisplay::start();
  if (!display || run_program({"sh", "-c", "command -v xdotool"}) != 0) BRINDLE_PEER_MISSING("Xvfb, openbox or xdotool");
  platform::testing::ScopedEnv env;
  env.set("DISPLAY", display->name().c_str());
  platform::GtkDialogs dialogs;
  ASSERT_TRUE(dialogs.start());
  // The main window's stand-in: a window of another X client, which GDK
  // knows only as a foreign window, as it knows chromium's.
  Display* other = XOpenDisplay(display->name().c_str());
  ASSERT_NE(other, nullptr);
  const Window parent = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 900, 700, 0, 0, 0);
  XMapWindow(other, parent);
  XSync(other, False);
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), parent);
  ASSERT_NE(foreign, nullptr);
  dialogs.set_parent([foreign] { return static_cast<void*>(foreign); });
  platform::testing::TempDir dir;
  const auto existing = dir / "existing.txt";
  std::ofstream(existing) << "kept until replaced";

  // Names are typed without a folder: the chooser starts in the current
  // folder, and a bare name gives its entry nothing to complete.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    std::function<bool()> answer;  // false when the dialog did not behave
    std::optional<std::filesystem::path> chosen;
  } cases[] = {
      {"a typed name and Enter",
       [&] {
         auto w = wait_for_dialogs(1);
         if (w.empty()) return false;
         keys(w, {"key", "ctrl+a", "type", "chosen.txt"});
         return press_until_fewer(1, "Return");
       },
       dir / "chosen.txt"},
      {"Escape", [&] { return !wait_for_dialogs(1).empty() && press_until_fewer(1, "Escape"); }, std::nullopt},
      {"an existing file asks before it is replaced",
       [&] {
         auto w = wait_for_dialogs(1);
         if (w.empty()) return false;
         keys(w, {"key", "ctrl+a", "type", "existing.txt"});
         keys(w, {"key", "Return"});
         // The question over the chooser; Enter takes its default, Replace.
         return !wait_for_dialogs(2).empty() && press_until_fewer(1, "Return");
       },
       existing},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    std::optional<std::filesystem::path> chosen;
    std::thread asker([&] {
      chosen = save_dialog(dialogs, "report:1.txt");
      done = true;
      g_main_context_wakeup(nullptr);
    });
    bool answered = false;
    unsigned long owner = 0;
    std::thread user([&] {
      if (auto w = wait_for_dialogs(1); !w.empty()) owner = transient_for(w);
      answered = c.answer();
      // A dialog that did not behave is closed, so that the test ends.
      while (!answered && !done) {
        press_until_fewer(1, "Escape");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    // The last resort, inside the dialog's own loop: a dialog still open
    // after this long is cancelled, so that a dialog that did not behave
    // fails the case instead of holding the test.
    const guint last_resort = g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next)
            if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
          g_list_free(windows);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(last_resort);
    asker.join();
    user.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(owner, parent);
  }
  std::filesystem::current_path(previous);
  g_object_unref(foreign);
  XDestroyWindow(other, parent);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace app::savedialog
