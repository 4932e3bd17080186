/*
 * Runs the clipboard read against a real selection owner on a test X display, then checks when the
 * page's command is refused. For each case an xclip process offers a file's bytes under one
 * target, and read_now runs the main loop until the answer arrives. The second test needs no
 * owner: it sends the command through a fake shell and reads the refusal.
 */
#include "app/clipboard.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/runtime.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/x_display.hpp"

namespace app::clipboard::brindle_case_app_clipboard_test {
namespace {

// The child gets this environment, with the DISPLAY the test has set, so xclip talks to the test's
// own display.
extern "C" char** environ;

// An owner of the clipboard that offers one target, in the foreground so the
// test knows when it is gone.
class Owner {
 public:
  Owner(const std::filesystem::path& file, const char* type) {
    std::string f = file.string();
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", f.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawnp(&pid_, "xclip", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the process after the signal, so the old owner is gone before the next case starts
  // its own.
  ~Owner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it has taken the selection: the targets can be read.
  bool serving() const {
    for (int i = 0; i < 400; ++i) {
      if (platform::testing::run_program({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Reads the clipboard as the command does, running the main loop meanwhile.
std::optional<std::string> read_now() {
  bool done = false;
  std::optional<std::string> got;
  // Capturing by reference holds because read_now does not return before the callback has set
  // done.
  read_clipboard_text([&](std::optional<std::string> text) {
    got = std::move(text);
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return got;
}

TEST(Clipboard, TheTextAsThePageGetsIt) {
  auto display = platform::testing::XDisplay::start();
  if (!display || platform::testing::run_program({"sh", "-c", "command -v xclip"}) != 0)
    BRINDLE_PEER_MISSING("Xvfb, openbox or xclip");
  platform::testing::ScopedEnv env;
  // Set before the first read, as GTK picks its display when read_clipboard_text initialises it.
  env.set("DISPLAY", display->name().c_str());
  platform::testing::TempDir dir;

  // One unit short of the limit. A character above U+FFFF takes two UTF-16 units, and 1048575 + 2
  // = 1048577 is over 1048576, so it is left out whole, and the "b" after it too, since reading
  // stops there.
  const std::string a_million = std::string(kMaxUnits - 1, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;  // the only target the owner offers
    std::optional<std::string> text;
  } cases[] = {
      {"plain", "abc", "UTF8_STRING", "abc"},
      {"cut at a NUL", std::string("abc\0def", 7), "UTF8_STRING", "abc"},
      {"2,000,000 characters", std::string(2000000, 'x'), "UTF8_STRING", std::string(kMaxUnits, 'x')},
      {"an astral character at the cut is not split", a_million + "\xf0\x9f\x98\x80" + "b", "UTF8_STRING", a_million},
      {"an astral character below it", "a\xf0\x9f\x98\x80", "UTF8_STRING", "a\xf0\x9f\x98\x80"},
      {"a bad byte", "a\xff" "b", "UTF8_STRING", "a\xef\xbf\xbd" "b"},
      {"a text target other than UTF-8", "plain", "text/plain;charset=utf-8", "plain"},
      {"an image only", "\x89PNG\r\n\x1a\n", "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "content";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip opens it.
    std::ofstream(file, std::ios::binary) << c.bytes;
    Owner owner(file, c.type);
    ASSERT_TRUE(owner.serving());
    auto got = read_now();
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(got->size(), c.text->size());
      // Compared inside EXPECT_TRUE, which does not print the texts; they can be a million
      // characters long.
      EXPECT_TRUE(*got == *c.text);
    }
  }
}

TEST(Clipboard, OnlyTheWindowInFrontReads) {
  base::Runtime rt(1);
  auto state = std::make_shared<AppState>();
  state->executor = rt.executor();
  // Declared first and filled later: the shell's handler refers to it, and it needs the shell to
  // be built, so no call may come before it is set.
  std::unique_ptr<commands::Commands> dispatcher;
  testing::FakeWebShell shell(
      context::command_table(context::permission_catalog(std::span<const std::string_view>(commands::kCommandNames))),
      [&](shell::IpcCall& c) { return dispatcher->invoke(c); });
  dispatcher = std::make_unique<commands::Commands>(shell, state);
  dispatcher->add_async("clipboard_read_text", [&shell](json::Value, shell::Resolver r) {
    return read_text_command(shell, std::move(r));
  });
  shell.main_window()->set_state({.active = false});
  EXPECT_EQ(shell.invoke("clipboard_read_text").wait(), R"({"err":"not_foreground"})");
  shell.remove_window();
  EXPECT_EQ(shell.invoke("clipboard_read_text").wait(), R"({"err":"no_window"})");
}

}  // namespace
}  // namespace app::clipboard
