/*
 * Turns the text of a page call into a checked call and its outcome into one JSON answer. Payloads
 * pass through the joiner, which yields whole text for the parser; the entry then puts the call to
 * the command table before its handler sees it. The resolver carries the reply and delivers at
 * most one answer per call, so a call dropped on any path still ends in a rejection.
 */
#include "app/shell/ipc.hpp"

#include <utility>

#include "base/log.hpp"
#include "json/writer.hpp"

namespace app::shell {

namespace {
constexpr std::string_view kIpcTarget = "Brindle::ipc";

// The 5 is the fixed punctuation: `ok` and `7` give `{"ok":7}`. The JSON text is spliced in
// unchecked, so it must already be one complete value.
std::string answer_text(std::string_view tag, std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + tag.size() + 5);
  out += "{\"";
  out += tag;
  out += "\":";
  out += json_text;
  out += '}';
  return out;
}

}  // namespace

std::string value_json(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::write_tree(w, v);
  return out;
}

std::string to_string(const ShellError& e) {
  switch (e.kind) {
    case ShellError::Kind::no_window: return e.detail.empty() ? "no window" : "no window: " + e.detail;
    case ShellError::Kind::refused: return e.detail.empty() ? "refused" : "refused: " + e.detail;
  }
  return "refused";
}

// --- Resolver ---

Resolver& Resolver::operator=(Resolver&& o) noexcept {
  // The call held so far is rejected before its callback is overwritten, or its page would get no
  // answer. Self-assignment must skip this, as it would reject a live call.
  if (this != &o) {
    if (pending()) reject(json::Value("the call was dropped"));
    deliver_ = std::exchange(o.deliver_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  // A page must not wait for ever on a call nobody answers.
  if (pending()) reject(json::Value("the call was dropped"));
}

void Resolver::answer(std::string text) {
  // Emptied before the callback runs, so a second answer, even one made from inside the callback,
  // does nothing.
  auto deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(std::move(text));
}

void Resolver::resolve(const json::Value& value) { answer(answer_text("ok", value_json(value))); }
void Resolver::reject(const json::Value& value) { answer(answer_text("err", value_json(value))); }
void Resolver::resolve_json(std::string_view json_text) { answer(answer_text("ok", json_text)); }
void Resolver::reject_json(std::string_view json_text) { answer(answer_text("err", json_text)); }

// --- the message ---

std::string to_string(const IpcMessageError& e) {
  switch (e.kind) {
    case IpcMessageError::Kind::not_json: return "the call is not JSON";
    case IpcMessageError::Kind::not_an_object: return "the call is not an object";
    case IpcMessageError::Kind::bad_id: return "the call has no numeric id";
    case IpcMessageError::Kind::bad_cmd: return "the call's cmd is not a string";
    case IpcMessageError::Kind::bad_args: return "the call's args is not an object";
  }
  return "bad call";
}

std::expected<IpcMessage, IpcMessageError> parse_ipc_message(std::string_view text) {
  using K = IpcMessageError::Kind;
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(IpcMessageError{K::not_json, std::nullopt});
  json::Value& v = *parsed;
  if (!v.is_object()) return std::unexpected(IpcMessageError{K::not_an_object, std::nullopt});
  // The id is read first so that errors in `cmd` or `args` can carry it back; earlier errors have
  // none.
  const json::Value* id = v.find("id");
  if (!id || id->kind() != json::Kind::u64) return std::unexpected(IpcMessageError{K::bad_id, std::nullopt});
  IpcMessage m;
  m.id = id->as_u64();
  json::Value* cmd = v.find("cmd");
  if (!cmd || !cmd->is_string()) return std::unexpected(IpcMessageError{K::bad_cmd, m.id});
  json::Value* args = v.find("args");
  if (!args || !args->is_object()) return std::unexpected(IpcMessageError{K::bad_args, m.id});
  m.cmd = std::move(cmd->as_string());
  m.args = std::move(*args);
  return m;
}

// Pieces look like `~c0:ab`, `~c1:cd`, `~e2:ef`, which join to `abcdef`; `e` marks the last.
// `text` is set only on `whole`.
PieceJoiner::Outcome PieceJoiner::feed(std::string& payload, std::string& text) {
  if (!payload.starts_with('~')) {
    // A whole call ends whatever was held: the bridge never mixes them.
    std::string().swap(held_);
    next_ = 0;
    text = std::move(payload);
    return Outcome::whole;
  }
  auto drop = [this] {
    std::string().swap(held_);
    next_ = 0;
    return Outcome::dropped;
  };
  std::string_view p(payload);
  if (p.size() < 4 || (p[1] != 'c' && p[1] != 'e')) return drop();
  const bool last = p[1] == 'e';
  std::size_t i = 2;
  std::uint64_t index = 0;
  // Twelve digits at most keep the index far from overflow; a thirteenth fails the colon test
  // below.
  for (; i < p.size() && i < 2 + 12 && p[i] >= '0' && p[i] <= '9'; ++i) index = index * 10 + static_cast<unsigned>(p[i] - '0');
  if (i == 2 || i >= p.size() || p[i] != ':') return drop();
  if (index == 0) {
    std::string().swap(held_);
    next_ = 0;
  }
  // A gap or repeat discards everything held, and later pieces are dropped too until an index 0
  // starts afresh.
  if (index != next_) return drop();
  const std::string_view piece = p.substr(i + 1);
  if (held_.size() + piece.size() > ceiling_) return drop();
  held_.append(piece);
  // `piece` points into `payload`, so this release must follow the append.
  std::string().swap(payload);
  if (!last) {
    ++next_;
    return Outcome::incomplete;
  }
  text = std::move(held_);
  held_.clear();
  next_ = 0;
  return Outcome::whole;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// --- the entry ---

void IpcEntry::dispatch(IpcCall call) const {
  const context::Caller caller{call.window, call.window, call.origin == kAppOrigin};
  if (!table_.allows(call.command, caller)) {
    base::log::warn(kIpcTarget, "ipc call refused", {{"command", call.command}});
    call.resolver.reject(json::Value(not_allowed_text(call.command)));
    return;
  }
  // Returning true leaves the answer to the handler; false, or no handler, rejects as not found.
  if (handler_ && handler_(call)) return;
  call.resolver.reject(json::Value(not_found_text(call.command)));
}

}  // namespace app::shell
