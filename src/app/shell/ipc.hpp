#pragma once
// The IPC entry: a page's call text checked, gated and handed to the
// command dispatcher.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/context/permissions.hpp"
#include "app/shell/web_shell.hpp"
#include "json/tree.hpp"

namespace app::shell {

// What the page's bridge sends: {"id": n, "cmd": "name", "args": {…}}.
struct IpcMessage {
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args;
};

// Why a call text was refused before the gate.
struct IpcMessageError {
  enum class Kind { not_json, not_an_object, bad_id, bad_cmd, bad_args };
  Kind kind;
  std::optional<std::uint64_t> id;  // when the text carried a usable id
};
std::string to_string(const IpcMessageError& e);

std::expected<IpcMessage, IpcMessageError> parse_ipc_message(std::string_view text);

// The texts a gated call is refused with.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Gate, then dispatcher. The table and the handler outlive the entry.
class IpcEntry {
 public:
  IpcEntry(const context::CommandTable& table, InvokeHandler handler) : table_(table), handler_(std::move(handler)) {}

  // Refuses the call unless the table lets the command through for that
  // window and origin; otherwise hands it to the dispatcher, and answers
  // "not found" when the dispatcher does not take it.
  void dispatch(IpcCall call) const;

 private:
  const context::CommandTable& table_;
  InvokeHandler handler_;
};

}  // namespace app::shell
