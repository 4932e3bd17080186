// The Save-As picker as a user meets it: a real GTK dialog on a private X
// display, answered with keys by xdotool.
#include <glib.h>
#include <gtest/gtest.h>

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

namespace app::savedialog {
namespace {

using platform::testing::run_program;

// The visible windows of this test program, by X id.
std::vector<std::string> windows() {
  std::vector<std::string> ids;
  if (FILE* p = ::popen("xdotool search --onlyvisible --classname app_program_test 2>/dev/null", "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, p)) {
      std::string id(line);
      while (!id.empty() && (id.back() == '\n')) id.pop_back();
      if (!id.empty()) ids.push_back(id);
    }
    ::pclose(p);
  }
  return ids;
}

// Waits until `count` windows show; the newest one's id, or "".
std::string wait_for_windows(std::size_t count) {
  for (int i = 0; i < 600; ++i) {
    auto ids = windows();
    if (ids.size() >= count) return ids.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

void keys(const std::string& window, std::vector<std::string> args) {
  std::vector<std::string> argv{"xdotool", "windowactivate", "--sync", window};
  argv.insert(argv.end(), args.begin(), args.end());
  run_program(argv);
}

TEST(SaveDialogUi, TypedNameEscapeAndTheOverwriteQuestion) {
  auto display = platform::testing::XDisplay::start();
  if (!display || run_program({"sh", "-c", "command -v xdotool"}) != 0) BRINDLE_PEER_MISSING("Xvfb, openbox or xdotool");
  platform::testing::ScopedEnv env;
  env.set("DISPLAY", display->name().c_str());
  platform::GtkDialogs dialogs;
  ASSERT_TRUE(dialogs.start());
  platform::testing::TempDir dir;
  const auto existing = dir / "existing.txt";
  std::ofstream(existing) << "kept until replaced";

  struct Case {
    const char* name;
    std::function<bool()> answer;  // false when the dialog did not behave
    std::optional<std::filesystem::path> chosen;
  } cases[] = {
      {"a typed name and Enter",
       [&] {
         auto w = wait_for_windows(1);
         if (w.empty()) return false;
         keys(w, {"key", "ctrl+a", "type", "--delay", "2", (dir / "chosen.txt").string()});
         keys(w, {"key", "Return"});
         return true;
       },
       dir / "chosen.txt"},
      {"Escape", [&] {
         auto w = wait_for_windows(1);
         if (w.empty()) return false;
         keys(w, {"key", "Escape"});
         return true;
       },
       std::nullopt},
      {"an existing file asks before it is replaced",
       [&] {
         auto w = wait_for_windows(1);
         if (w.empty()) return false;
         keys(w, {"key", "ctrl+a", "type", "--delay", "2", existing.string()});
         keys(w, {"key", "Return"});
         auto question = wait_for_windows(2);
         if (question.empty() || question == w) return false;
         keys(question, {"key", "Return"});
         return true;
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
    std::thread user([&] { answered = c.answer(); });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    asker.join();
    user.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(chosen, c.chosen);
  }
}

}  // namespace
}  // namespace app::savedialog
