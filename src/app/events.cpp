/*
 * Builds one-line scripts that raise a CustomEvent on the page's window and runs the coroutine
 * that carries core events to the shell. The three builders join the same fixed pieces and differ
 * in the detail: a JSON tree checked for UTF-8, ready JSON text, or a core event serialised in
 * place. The forwarder uses the last two and goes on until the bus closes.
 */
#include "app/events.hpp"

#include <algorithm>
#include <variant>

#include "base/log.hpp"
#include "core/events/events.hpp"
#include "json/writer.hpp"
#include "proto/text.hpp"

namespace app {
namespace {

constexpr std::string_view kTarget = "Brindle::events";
constexpr std::string_view kHead = "window.dispatchEvent(new CustomEvent(";
constexpr std::string_view kMiddle = ", { detail: ";
constexpr std::string_view kTail = " }));";
// Room for the script's fixed pieces and a small event.
constexpr std::size_t kScriptRoom = 128;

// The JSON writer quotes and escapes the name, so a quote in it cannot end the script's string
// early: a"b is written as "a\"b".
void append_name(std::string& out, std::string_view name) {
  json::Writer w(out);
  w.string(proto::text::is_utf8(name) ? name : std::string_view());
}

// Checks object keys as well as values, at every depth. One bad string fails the whole tree, and
// emit_dom_event then writes null for the entire detail instead of a part of it. Numbers, booleans
// and null hold no text and pass.
bool strings_are_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::string: return proto::text::is_utf8(v.as_string());
    case json::Kind::array:
      for (const auto& e : v.as_array())
        if (!strings_are_text(e)) return false;
      return true;
    case json::Kind::object:
      for (const auto& m : v.members())
        if (!proto::text::is_utf8(m.key) || !strings_are_text(m.value)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

std::string emit_dom_event(std::string_view name, const json::Value& detail) {
  std::string out;
  out.reserve(kScriptRoom);
  out.append(kHead);
  append_name(out, name);
  out.append(kMiddle);
  if (strings_are_text(detail)) {
    json::Writer w(out);
    json::write_tree(w, detail);
  } else {
    out.append("null");
  }
  out.append(kTail);
  return out;
}

namespace events {

// detail_json goes into the script unchecked and unescaped, so the caller must pass valid JSON.
// The forwarder passes a decimal number.
std::string dispatch_script_raw(std::string_view name, std::string_view detail_json) {
  std::string out;
  out.reserve(kScriptRoom + detail_json.size());
  out.append(kHead);
  append_name(out, name);
  out.append(kMiddle).append(detail_json).append(kTail);
  return out;
}

std::expected<std::string, std::string> dispatch_script(const core::events::CoreEvent& event, std::size_t room) {
  // The name is fixed: its piece of the script is written once.
  static const std::string head = [] {
    std::string h(kHead);
    append_name(h, "core-event");
    return h.append(kMiddle);
  }();
  std::string out;
  // After a script of 300 bytes the forwarder passes 300 here; after one of 90 the minimum of 128
  // applies.
  out.reserve(std::max(kScriptRoom, room));
  out.append(head);
  core::events::serialize(event, out);
  out.append(kTail);
  return out;
}

// The receiver is moved into the coroutine and lives as long as it does. The shell is held by
// reference and must outlive the coroutine.
boost::asio::awaitable<void> forward_core_events(shell::WebShell& shell, core::events::Receiver rx) {
  // Events of a kind come in runs: the last script's size is a good first room.
  std::size_t last_size = 0;
  for (;;) {
    auto item = co_await rx.recv();
    if (auto* ev = std::get_if<core::events::EventPtr>(&item)) {
      auto script = dispatch_script(**ev, last_size);
      if (script) last_size = script->size();
      if (!script) {
        base::log::error(kTarget, "core-event not serialisable", {{"error", script.error()}});
        continue;
      }
      // A script the shell refuses is logged and dropped, not tried again, and the loop goes on
      // with the next event.
      if (auto r = shell.evaluate(std::move(*script)); !r)
        base::log::warn(kTarget, "core-event delivery failed", {{"error", shell::to_string(r.error())}});
    } else if (auto* lag = std::get_if<core::sync::Lagged>(&item)) {
      // The count goes to the log and to the page as a bare number, so 37 missed events give {
      // detail: 37 }. A refusal of that script is ignored.
      base::log::warn(kTarget, "core-event subscriber lagged", {{"missed", lag->missed}});
      (void)shell.evaluate(dispatch_script_raw("core-event-lagged", std::to_string(lag->missed)));
    } else {
      co_return;  // the bus closed: the core is gone
    }
  }
}

}  // namespace events
}  // namespace app
