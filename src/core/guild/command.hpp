#pragma once
// What reaches a host's gateway task: commands on its queue, in order.
#include <variant>

#include "core/sync/oneshot.hpp"
#include "core/sync/queue.hpp"
#include "core/wire/gateway.hpp"

namespace core::guild {

struct HostCommand {
  // The live session sends the frame; dropped between sessions.
  struct Send {
    wire::gateway::ClientOp op;
  };
  // Sent like Send; the host's answer (voice.joined or an error frame) goes
  // into the reply slot. Between sessions it is answered `unavailable` at once.
  struct Request {
    wire::gateway::ClientOp op;
    sync::OneshotSender<wire::gateway::ServerOp> reply;
  };
  struct Reauth {};    // re-identify now; dropped between sessions
  struct Stop {};      // close the session and end the task
  struct RetryNow {};  // cut the back-off wait short
  std::variant<Send, Request, Reauth, Stop, RetryNow> cmd;
};

using CommandSender = sync::QueueSender<HostCommand>;
using CommandReceiver = sync::QueueReceiver<HostCommand>;

}  // namespace core::guild
