// The claim and the hand-over between two starts in one process: the
// client side as a second start runs it, against the real accept loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/events.hpp"
#include "app/single/single.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::single::brindle_case_app_single_single_test {
namespace {

using namespace std::chrono_literals;
using platform::posix::Fd;

// Built by the same call as in deliver_deep_link, so recorded scripts can be compared with it as
// whole strings.
const std::string kDeepLinkScript = emit_dom_event("shell-deep-link", json::Value::object());

// Waits (with a generous bound) until `done` holds; false when it never did.
template <class F>
bool eventually(F done) {
  // 2000 tries with pauses of 5 ms make about 10 s, and the condition gets one last look after the
  // final pause.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

cli::CommandLine with_link(std::optional<std::string> link) {
  cli::CommandLine cmd;
  cmd.link = std::move(link);
  return cmd;
}

// A running program: its claim, its accept loop, its pending link and the
// deep_link_take command, on a recording shell.
struct Running {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  // pipe_name hashes this path as text, so the folder need not exist for a claim.
  std::filesystem::path data = dir / "app" / "data";
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<testing::FakeWebShell> shell;
  std::unique_ptr<commands::Commands> commands;
  base::Runtime rt{2};  // goes first, with the tasks that use the shell

  Running() {
    clear_leaving_for_tests();  // a restart tried by an earlier test in this process left it set
    std::filesystem::create_directories(dir / "run");
    // Set before any test claims a channel, so the runtime folder is the temporary one and not the
    // user's own.
    env.set("XDG_RUNTIME_DIR", (dir / "run").c_str());
    state->data_dir = data;
    state->executor = rt.executor();
    // The handler reaches commands through this, because Commands needs the shell and can only be
    // made after it. No command may be invoked before the next statement has run.
    shell = std::make_unique<testing::FakeWebShell>(
        context::command_table(context::permission_catalog(std::span<const std::string_view>(commands::kCommandNames))),
        [this](shell::IpcCall& c) { return commands->invoke(c); });
    commands = std::make_unique<commands::Commands>(*shell, state);
  }

  // Claims as the first start does and serves.
  void start() {
    auto outcome = claim_or_hand_over({}, data, false);
    auto* owner = std::get_if<Owner>(&outcome);
    // A failed ASSERT returns from start() only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own test.
    ASSERT_NE(owner, nullptr);
    // The loop shares ownership of the claimed channel, so the claim outlasts this function and
    // the local outcome. The shell is passed by reference and has to outlive the loop.
    boost::asio::co_spawn(rt.executor(), pipe_server(owner->server, *shell, state), boost::asio::detached);
  }

  std::string take() { return shell->invoke("deep_link_take").wait().value_or("<no answer>"); }
  std::size_t deep_link_events() const {
    auto s = shell->scripts();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), kDeepLinkScript));
  }
};

// Follows one hand-over through both sides: the client's outcome and log, then the server's log,
// the window requests and the link the page takes.
TEST(HandOver, TheSecondStartHandsItsLinkToTheRunningOne) {
  struct Case {
    const char* name;
    std::optional<std::string> link;
    std::string taken;
  } cases[] = {
      {"with a link", "brindle://invite/abc", R"({"ok":"brindle://invite/abc"})"},
      // The start-up link the page has not taken yet stays.
      {"without one", std::nullopt, R"({"ok":"brindle://start"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running running;
    running.state->set_pending_link("brindle://start");
    ASSERT_NO_FATAL_FAILURE(running.start());
    // Begun after start(), so only records from the hand-over are counted.
    base::log::ScopedCapture logs;

    auto outcome = claim_or_hand_over(with_link(c.link), running.data, false);
    ASSERT_TRUE(std::holds_alternative<HandedOver>(outcome));
    EXPECT_EQ(std::get<HandedOver>(outcome).exit_code, 0);
    auto client = logs->with_message("handed over to the running Brindle");
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0].field("has_link"), c.link ? "true" : "false");

    // The server answers "ok" before it delivers, so the client may return while the delivery is
    // still under way. The server's log record, the pending link and the posted window work all
    // come before the script, so seeing the event means they are in place.
    ASSERT_TRUE(eventually([&] { return running.deep_link_events() == 1; }));
    auto server = logs->with_message("single instance: launch handed over");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0].field("has_link"), c.link ? "true" : "false");
    running.shell->drain();
    // The window is not minimised here, so it is shown without an unminimize before it.
    EXPECT_EQ(running.shell->main_window()->requests(), std::vector<std::string>{"show_and_focus"});
    EXPECT_EQ(running.take(), c.taken);
    // The first take emptied the pending link, so a second one finds none.
    EXPECT_EQ(running.take(), R"({"ok":null})");
  }
}

// There is a single pending link. The second hand-over replaces the first one's, so "a" is
// announced by an event but never handed to the page.
TEST(HandOver, TheNewestLinkWinsAndIsTakenOnce) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  for (const char* link : {"brindle://invite/a", "brindle://invite/b"}) {
    auto outcome = claim_or_hand_over(with_link(link), running.data, false);
    ASSERT_TRUE(std::holds_alternative<HandedOver>(outcome)) << link;
  }
  // Both events are awaited, because each link is stored before its own event is sent.
  ASSERT_TRUE(eventually([&] { return running.deep_link_events() == 2; }));
  EXPECT_EQ(running.take(), R"({"ok":"brindle://invite/b"})");
  EXPECT_EQ(running.take(), R"({"ok":null})");
}

TEST(HandOver, AMinimisedWindowIsRestoredAndAFailedEventKeepsTheLink) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  auto st = running.shell->main_window()->state();
  st.minimized = true;
  running.shell->main_window()->set_state(st);
  // Makes the event fail after the link has been stored, so the page can still fetch the link by
  // asking for it.
  running.shell->refuse_scripts(true);
  base::log::ScopedCapture logs;

  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim_or_hand_over(with_link("brindle://x"), running.data, false)));
  // With scripts refused there is no event to count, so the warning marks the end of the delivery.
  ASSERT_TRUE(eventually([&] { return !logs->with_message("shell-deep-link delivery failed").empty(); }));
  EXPECT_EQ(logs->with_message("shell-deep-link delivery failed")[0].level, base::log::Level::warn);
  running.shell->drain();
  // The order matters: the window is restored first and then brought forward.
  EXPECT_EQ(running.shell->main_window()->requests(), (std::vector<std::string>{"unminimize", "show_and_focus"}));
  EXPECT_EQ(running.take(), R"({"ok":"brindle://x"})");
}

TEST(HandOver, NothingReachesTheShellOnceDeliveriesStopped) {
  Running running;
  // Sets a flag for the whole process that stays set, so a test that expects a delivery has to run
  // before this one.
  stop_deliveries();
  // Called directly, since the check is at the top of the delivery itself and needs neither a
  // channel nor an accept loop.
  deliver_deep_link(*running.shell, *running.state, "brindle://late");
  running.shell->drain();
  EXPECT_TRUE(running.shell->scripts().empty());
  EXPECT_TRUE(running.shell->main_window()->requests().empty());
}

TEST(HandOver, ARestartedStartClaimsOnceItsPredecessorLetsGo) {
  Running running;
  // Claimed directly and never served. A start that was not restarted would try to connect here,
  // while a restarted one keeps trying the claim.
  auto held = platform::local_channel().claim(pipe_name(running.data));
  ASSERT_TRUE(held.has_value());
  // Holds the name for 300 ms while the claim is tried again every 100 ms, so it frees up after a
  // few tries, well within the 10 s. The thread is declared after the claim it refers to, so it is
  // joined before that claim is destroyed.
  std::jthread predecessor([&] {
    std::this_thread::sleep_for(300ms);
    held->reset();
  });
  base::log::ScopedCapture logs;
  auto outcome = claim_or_hand_over(with_link("dropped by main"), running.data, true);
  EXPECT_TRUE(std::holds_alternative<Owner>(outcome));
  // Waiting for the predecessor is normal and leaves no record.
  EXPECT_TRUE(logs->records().empty());
}

// Each claim fails on the lock and each connect finds no socket. The count of rounds goes from 0
// to 1 to 2, each time asking for a new round, and the third attempt gives up.
TEST(HandOver, AHeldNameNobodyServesEndsAfterThreeRounds) {
  Running running;
  const auto folder = platform::channel_folder();
  ASSERT_TRUE(platform::check_channel_folder(folder).has_value());
  // The lock is held, but no socket is there.
  Fd lock(::open((folder / (pipe_name(running.data) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // flock belongs to the open file description, so this lock also shuts out a claim made in the
  // same process through another open of the file.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  base::log::ScopedCapture logs;
  auto outcome = claim_or_hand_over({}, running.data, false);
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(outcome));
  auto warn = logs->with_message("single instance not available: starting without it");
  ASSERT_EQ(warn.size(), 1u);
  // The text in brackets is the claim's error, carried into the message so that the log tells both
  // why the claim failed and that nobody answered.
  EXPECT_EQ(warn[0].field("error"), "pipe not claimable (resource temporarily unavailable) and not served");
  EXPECT_EQ(warn[0].field("restarted"), "false");
}

TEST(HandOver, AMessageTooLongIsNotSentAndTheStartGoesOn) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  base::log::ScopedCapture logs;
  std::string link;
  // 400 characters stay under the limit of 512, but their 1200 bytes are more than a whole line
  // may hold.
  for (int i = 0; i < 400; ++i) link += "\xe2\x82\xac";
  EXPECT_TRUE(std::holds_alternative<NotAvailable>(claim_or_hand_over(with_link(link), running.data, false)));
  auto warn = logs->with_message("single instance not available: starting without it");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), "message too long");
  // hello_line fails before any connection is made, so the server sees nothing of this start.
  EXPECT_TRUE(logs->with_message("single instance: launch handed over").empty());
}

// Runs read_reply in the test's own thread on one end of a socket pair. The answer is written
// first and waits in the socket's buffer, so the read returns at once.
TEST(ReadReply, OnlyAnAnswerBeginningWithOkAcknowledges) {
  struct Case {
    const char* name;
    std::string answer;
    // Without an answer the other end must be closed, since a read on an open and silent socket
    // would block for good.
    bool close_without_answer;
    bool acknowledged;
  } cases[] = {
      {"ok and a line feed", "ok\n", false, true},
      {"ok alone", "ok", false, true},
      {"ok and more", "okay, more than eight bytes", false, true},
      {"err", "err\n", false, false},
      {"capitals", "OK\n", false, false},
      {"half of it", "o", false, false},
      {"closed without an answer", "", true, false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Stays open while the reply is read unless the case closes it. The single "o" is therefore
    // judged after one read, without waiting for more.
    Fd server(pair[1]);
    if (!c.answer.empty()) {
      ASSERT_EQ(::write(server.get(), c.answer.data(), c.answer.size()), ssize_t(c.answer.size()));
    }
    if (c.close_without_answer) server.reset();
    // The reader takes over this end and closes it. Of the long answer it reads only the first 8
    // bytes, and the leading "ok" decides.
    EXPECT_EQ(read_reply(Fd(pair[0])), c.acknowledged) << c.name;
  }
}

}  // namespace
}  // namespace app::single
