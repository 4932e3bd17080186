// The task slot, the command queue and the stop with its deadline.
#include "core/guild/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/guild/test_util.hpp"

namespace core::guild::brindle_case_core_guild_task_test {
namespace {

using namespace std::chrono_literals;
using testing::TestCore;

// Goes by the variant's index, so the labels depend on the order in which HostCommand declares its
// alternatives; anything past index 3 is named "retry".
std::string name_of(const HostCommand& c) {
  switch (c.cmd.index()) {
    case 0: return "send " + std::string(std::get<0>(c.cmd).op.name());
    case 1: return "request " + std::string(std::get<1>(c.cmd).op.name());
    case 2: return "reauth";
    case 3: return "stop";
    default: return "retry";
  }
}

// Writes down every command until Stop (or the queue's end); `obey` false
// keeps reading after Stop, as a task that is stuck would.
TaskBody recorder(std::vector<std::string>& log, bool obey = true) {
  // The log is captured by reference and must outlive the task. The captures are read through the
  // closure, so the TaskBody has to live as long as the coroutine it made.
  return [&log, obey](CommandReceiver rx) -> asio::awaitable<void> {
    while (auto c = co_await rx.recv()) {
      log.push_back(name_of(*c));
      // Logged before the check, so "stop" itself is in the log; commands queued behind it stay
      // unread.
      if (obey && std::holds_alternative<HostCommand::Stop>(c->cmd)) break;
    }
    // Reached only when the loop ends normally. A cancelled recv leaves by exception and writes no
    // "ended", which the deadline test relies on.
    log.push_back("ended");
  };
}

// io.run() returns once no work is left, so the host's task is through as well as `a`. Without
// restart() a later run() on the same context would return at once.
void run(asio::io_context& io, asio::awaitable<void> a) {
  asio::co_spawn(io, std::move(a), asio::detached);
  io.run();
  io.restart();
}

TEST(TaskControl, AFreshEntryHasNoQueue) {
  HostConn h("https://guild.example", std::nullopt);
  EXPECT_FALSE(task_running(h));
  EXPECT_FALSE(send_command(h, HostCommand{HostCommand::RetryNow{}}));
}

TEST(TaskControl, OneTaskAtATimeReadsItsOwnCommandsInOrder) {
  asio::io_context io;
  HostConn h("https://guild.example", std::nullopt);
  std::vector<std::string> first, second;
  ASSERT_TRUE(start_task(h, io.get_executor(), recorder(first)));
  EXPECT_TRUE(task_running(h));
  // The context has not run yet, but the spawned task already fills the slot and is unfinished.
  // The refused body never runs, so `second` stays empty for its later use.
  EXPECT_FALSE(start_task(h, io.get_executor(), recorder(second))) << "a running task is not started twice";

  auto reply = sync::make_oneshot<wire::gateway::ServerOp>();
  // Nothing reads until io.run() below; the five commands only collect in the queue, and their
  // order in the log is the order of these sends.
  EXPECT_TRUE(send_command(h, HostCommand{HostCommand::Send{wire::gateway::ClientOp::typing("C1")}}));
  EXPECT_TRUE(send_command(
      h, HostCommand{HostCommand::Request{wire::gateway::ClientOp::voice_join("C2"), std::move(reply.sender)}}));
  EXPECT_TRUE(send_command(h, HostCommand{HostCommand::Reauth{}}));
  EXPECT_TRUE(send_command(h, HostCommand{HostCommand::RetryNow{}}));
  EXPECT_TRUE(send_command(h, HostCommand{HostCommand::Stop{}}));
  io.run();
  io.restart();
  EXPECT_EQ(first, (std::vector<std::string>{"send typing", "request voice.join", "reauth", "retry", "stop", "ended"}));
  EXPECT_FALSE(task_running(h));
  // The sender still sits in the host, but the receiver went away with the finished coroutine.
  EXPECT_FALSE(send_command(h, HostCommand{HostCommand::Reauth{}})) << "the ended task's queue is closed";

  // No stop is needed in between: a finished task left in the slot gives way to a new one.
  ASSERT_TRUE(start_task(h, io.get_executor(), recorder(second)));
  EXPECT_TRUE(send_command(h, HostCommand{HostCommand::Stop{}}));
  io.run();
  EXPECT_EQ(second, (std::vector<std::string>{"stop", "ended"})) << "a new task gets a fresh queue";
}

TEST(TaskControl, StopWaitsForATaskThatObeysAndMarksTheHostClosed) {
  asio::io_context io;
  auto h = std::make_shared<HostConn>("https://guild.example", std::nullopt);
  wire::gateway::Ready ready;
  ready.guild_session = base::SecretString("gs");
  // Gives the host a session first, so that the null guild_session at the end shows that closing
  // cleared it.
  state_apply_ready(*h, std::move(ready));
  std::vector<std::string> log;
  ASSERT_TRUE(start_task(*h, io.get_executor(), recorder(log)));
  // The recorder obeys Stop, so the join ends long before the 10 s are up.
  run(io, conn::stop_task(10s, h));
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "ended"}));
  EXPECT_FALSE(task_running(*h));
  auto s = h->state.borrow();
  EXPECT_EQ(s->state, view::HostConnState::Closed);
  EXPECT_EQ(s->guild_session, nullptr);
}

TEST(TaskControl, StopAbortsATaskThatIgnoresStopOnceTheDeadlinePasses) {
  asio::io_context io;
  auto h = std::make_shared<HostConn>("https://guild.example", std::nullopt);
  std::vector<std::string> log;
  bool aborted = false;
  TaskBody stuck = [&](CommandReceiver rx) -> asio::awaitable<void> {
    try {
      // Kept as a local of this coroutine, so the closure that the inner coroutine reads its
      // captures from lives through the await.
      auto inner = recorder(log, false);
      co_await inner(std::move(rx));
    } catch (const boost::system::system_error& e) {
      // Asio reports a cancelled wait as operation_aborted; another error would leave the flag
      // false. The rethrow lets the cancellation go on ending the task.
      aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  ASSERT_TRUE(start_task(*h, io.get_executor(), stuck));
  bool stopped = false;
  auto stop = [&]() -> asio::awaitable<void> {
    // The recorder logs "stop" and waits for more, the 30 ms pass, and the abort cancels that
    // wait. The second join, of at most 1 s, lets the catch block run before the host is marked
    // closed.
    co_await conn::stop_task(30ms, h);
    stopped = true;
    // The stop gave up waiting; the entry can take a new task at once.
    EXPECT_EQ(h->state.borrow()->state, view::HostConnState::Closed);
  };
  run(io, stop());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(log, (std::vector<std::string>{"stop"})) << "the task read Stop and went on";
  EXPECT_TRUE(aborted) << "the late task was cancelled";
  EXPECT_FALSE(task_running(*h));
}

TEST(TaskControl, StopWithoutATaskOnlyMarksTheHostClosed) {
  asio::io_context io;
  auto h = std::make_shared<HostConn>("https://guild.example", std::nullopt);
  publish_host_state(*h, view::HostConnState::Failed, 5, CoreError::make(CoreErrorCode::Network));
  // The hour is never waited for: with an empty slot there is nothing to join. The refused Stop
  // command is ignored.
  run(io, conn::stop_task(1h, h));
  auto s = h->state.borrow();
  EXPECT_EQ(s->state, view::HostConnState::Closed);
  // Closing changes the state but keeps the error published before it.
  EXPECT_EQ(s->error, CoreError::make(CoreErrorCode::Network));
}

TEST(TaskControl, PendingInvite) {
  HostConn h("https://guild.example", std::nullopt);
  EXPECT_FALSE(has_pending_invite(h));
  set_pending_invite(h, "ABCDEFGHJK");
  EXPECT_TRUE(has_pending_invite(h));
  EXPECT_EQ(take_pending_invite(h), "ABCDEFGHJK");
  // Taking empties the slot, so one code is handed out once.
  EXPECT_EQ(take_pending_invite(h), std::nullopt);
  set_pending_invite(h, "ABCDEFGHJK");
  set_pending_invite(h, std::nullopt);
  EXPECT_FALSE(has_pending_invite(h));
}

}  // namespace
}  // namespace core::guild
