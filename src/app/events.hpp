#pragma once
// Page events: one line of script that dispatches a CustomEvent on the page's
// window, and the forwarder that turns every core event into one.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/web_shell.hpp"
#include "core/events/bus.hpp"
#include "json/tree.hpp"

namespace core::events {
struct CoreEvent;
}

namespace app {

// window.dispatchEvent(new CustomEvent("name", { detail: <json> }));
// Never fails: a name that is not text is written "", a detail that is not
// text null.
std::string emit_dom_event(std::string_view name, const json::Value& detail);

namespace events {

// The same with the detail given as JSON text already.
std::string dispatch_script_raw(std::string_view name, std::string_view detail_json);

// The "core-event" script of a core event, written into a buffer that
// starts with room for 128 bytes, or for `room` when that is more.
std::expected<std::string, std::string> dispatch_script(const core::events::CoreEvent& event, std::size_t room = 0);

// Reads the bus until it closes, handing each event to the page in order;
// tells the page how many it missed when it fell behind.
boost::asio::awaitable<void> forward_core_events(shell::WebShell& shell, core::events::Receiver rx);

}  // namespace events
}  // namespace app
