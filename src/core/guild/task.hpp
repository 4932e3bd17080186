#pragma once
// The control of a host's gateway task: its slot, its command queue (fresh
// at every start), the stop with a deadline, and the invite code pending
// for the host's next identify.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/guild/command.hpp"
#include "core/guild/host.hpp"

namespace core::guild {

namespace asio = boost::asio;

// The task body gets the receiving side of its own fresh queue.
using TaskBody = std::function<asio::awaitable<void>(CommandReceiver)>;

// A task is in the slot and has not finished.
bool task_running(HostConn& host);

// Queued; false when the queue is closed (no task, or it ended): the command is dropped.
bool send_command(HostConn& host, HostCommand command);

// Starts body on `ex` unless a task runs: a fresh queue replaces the old
// one, so an earlier task can never read commands meant for this one.
// Gives whether it started. Two concurrent calls start one task.
bool start_task(HostConn& host, asio::any_io_executor ex, TaskBody body);

void set_pending_invite(HostConn& host, std::optional<std::string> code);
bool has_pending_invite(HostConn& host);
std::optional<std::string> take_pending_invite(HostConn& host);

namespace conn {

// Queues Stop, takes the task out of its slot, waits for it at most
// `deadline` and aborts it when it is late; then marks the host closed.
asio::awaitable<void> stop_task(std::chrono::steady_clock::duration deadline, HostPtr host);

inline constexpr std::chrono::seconds kStopDeadline{3};
// How long a stop waits for an aborted task to reach its end.
inline constexpr std::chrono::seconds kAbortGrace{1};

}  // namespace conn
}  // namespace core::guild
