#include "core/guild/task.hpp"

#include <utility>

namespace core::guild {

namespace {

// The body's closure lives in this frame for as long as the task runs: a
// coroutine lambda reads its captures through the closure object.
asio::awaitable<void> run_body(TaskBody body, CommandReceiver rx) { co_await body(std::move(rx)); }

}  // namespace

bool task_running(HostConn& host) {
  std::lock_guard l(host.task_mu);
  return host.task && !host.task->finished();
}

bool send_command(HostConn& host, HostCommand command) {
  std::lock_guard l(host.commands_mu);
  return host.commands.send(std::move(command));
}

bool start_task(HostConn& host, asio::any_io_executor ex, TaskBody body) {
  std::lock_guard task_lock(host.task_mu);
  if (host.task && !host.task->finished()) return false;
  auto [tx, rx] = sync::make_queue<HostCommand>();
  CommandSender old;  // released after the lock
  {
    // Taken inside the task lock, always in this order: the new sender must be
    // in place before another start or a stop can look at the slot.
    std::lock_guard l(host.commands_mu);
    old = std::exchange(host.commands, std::move(tx));
  }
  host.task.emplace(sync::JoinHandle::spawn(std::move(ex), run_body(std::move(body), std::move(rx))));
  return true;
}

void set_pending_invite(HostConn& host, std::optional<std::string> code) {
  std::lock_guard l(host.invite_mu);
  host.pending_invite = std::move(code);
}

bool has_pending_invite(HostConn& host) {
  std::lock_guard l(host.invite_mu);
  return host.pending_invite.has_value();
}

std::optional<std::string> take_pending_invite(HostConn& host) {
  std::lock_guard l(host.invite_mu);
  return std::exchange(host.pending_invite, std::nullopt);
}

namespace conn {

asio::awaitable<void> stop_task(std::chrono::steady_clock::duration deadline, HostPtr host) {
  send_command(*host, HostCommand{HostCommand::Stop{}});
  std::optional<sync::JoinHandle> task;
  {
    std::lock_guard l(host->task_mu);
    task = std::exchange(host->task, std::nullopt);
  }
  if (task && !task->finished()) {
    const bool ended = co_await task->join_for(deadline);
    if (!ended) {
      // An aborted task still runs up to its next wait: let it get there, so
      // that nothing it writes comes after the host is marked closed.
      task->abort();
      co_await task->join_for(kAbortGrace);
    }
  }
  state_mark_closed(*host);
}

}  // namespace conn
}  // namespace core::guild
