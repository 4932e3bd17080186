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

// A call text larger than this leaves the page in pieces of at most this
// many UTF-16 units through the same binding: one very large binding
// message keeps the browser busy for seconds before it writes a byte, and
// holds several copies of it in every process on the way. The binding call
// runs on the page's main thread, and a key pressed meanwhile waits for it
// and for the frame after it. Its cost grows much faster than the piece:
// in chromium a piece of 32 Ki units of base64 took well under a
// millisecond, 64 Ki several, 256 Ki some 30 ms (and pieces of 1 Mi units
// took fresh pages for every copy). 32 Ki units also sent more per second.
inline constexpr std::size_t kIpcPieceUnits = std::size_t{1} << 15;

// Puts one context's pieces back together. A piece is "~" then "c" (more
// follow) or "e" (the last), its decimal index from 0, ":" and the text; a
// payload without the "~" is a whole call text. The bridge sends one call's
// pieces before anything else, so they arrive in order and unmixed.
class PieceJoiner {
 public:
  enum class Outcome {
    whole,       // `text` holds a whole call text
    incomplete,  // a piece was kept; more must follow
    dropped,     // a piece out of order, malformed or over the ceiling: what was held is gone
  };
  explicit PieceJoiner(std::size_t ceiling) : ceiling_(ceiling) {}
  // Takes the payload (moved from); on `whole`, `text` is the call.
  Outcome feed(std::string& payload, std::string& text);
  std::size_t held() const noexcept { return held_.size(); }

 private:
  std::size_t ceiling_;
  std::string held_;
  std::uint64_t next_ = 0;
};

// The texts a gated call is refused with.
// The compact JSON text of a value.
std::string value_json(const json::Value& v);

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
