/*
 * Turns the shell's window questions and requests into protocol calls over a WindowChannel, which
 * is held weakly and locked by the operations that use it. State and bounds start from bounds(),
 * which asks the browser for the page target's window; a change then goes out with the windowId
 * from that answer. Questions about the page run an expression through page_value(). A question
 * that can't be answered gives an empty optional, while a failed request gives a ShellError. The
 * zoom also leaves its script's identifier in the channel, for the next set to replace.
 */
#include "app/shell/cdp_window.hpp"

#include "app/shell/bridge.hpp"
#include "app/shell/cdp/values.hpp"
#include "app/window/x11.hpp"

namespace app::shell {

using cdp::int_at;
using cdp::obj;
using cdp::path;
using cdp::string_at;

namespace {

// to_string writes six decimals, so 1.5 becomes '1.500000'. There is no closing semicolon, as
// zoom_script_params adds its own.
std::string zoom_statement(double factor) {
  return "document.documentElement.style.zoom = '" + std::to_string(factor) + "'";
}

// A closed connection means the window went with it, hence no_window; other errors, a timeout
// among them, become refused.
ShellResult refused(const cdp::CdpError& e) {
  if (e.kind == cdp::CdpError::Kind::closed) return std::unexpected(ShellError{ShellError::Kind::no_window, cdp::to_string(e)});
  return std::unexpected(ShellError{ShellError::Kind::refused, cdp::to_string(e)});
}

// Chromium's app window, reached through the browser target's window calls.
class CdpWindow final : public Window {
 public:
  explicit CdpWindow(std::weak_ptr<WindowChannel> impl) : impl_(std::move(impl)) {}

  std::string_view label() const override { return kMainWindow; }

  std::optional<bool> maximized() const override { return state_is("maximized"); }
  std::optional<bool> minimized() const override { return state_is("minimized"); }
  std::optional<bool> fullscreen() const override { return state_is("fullscreen"); }
  std::optional<bool> active() const override {
    auto v = page_value("document.hasFocus()");
    if (!v || !v->is_bool()) return std::nullopt;
    return v->as_bool();
  }
  std::optional<double> scale_factor() const override {
    auto impl = impl_.lock();
    auto v = page_value("window.devicePixelRatio");
    if (!impl || !v || !v->is_number()) return std::nullopt;
    // The zoom is the root element's, which leaves the ratio alone.
    return v->kind() == json::Kind::f64 ? v->as_f64() : static_cast<double>(v->kind() == json::Kind::u64 ? v->as_u64() : 1);
  }
  std::optional<ScreenSize> client_size() const override {
    auto v = page_value("[innerWidth, innerHeight]");
    if (!v || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
    const auto& a = v->as_array();
    // Both must have parsed as unsigned integers; a fraction or a negative number gives no size.
    if (a[0].kind() != json::Kind::u64 || a[1].kind() != json::Kind::u64) return std::nullopt;
    return ScreenSize{static_cast<std::int32_t>(a[0].as_u64()), static_cast<std::int32_t>(a[1].as_u64())};
  }
  std::optional<ScreenRect> outer_rect() const override {
    auto b = bounds();
    if (!b) return std::nullopt;
    // The four numbers come from one answer, so the rectangle never mixes two moments. left and
    // top can be negative for a window partly off the screen.
    auto x = int_at(*b, {"bounds", "left"}), y = int_at(*b, {"bounds", "top"});
    auto w = int_at(*b, {"bounds", "width"}), h = int_at(*b, {"bounds", "height"});
    if (!x || !y || !w || !h) return std::nullopt;
    return ScreenRect{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y), static_cast<std::int32_t>(*w),
                      static_cast<std::int32_t>(*h)};
  }

  ShellResult minimize() override { return set_state("minimized"); }
  ShellResult maximize() override { return set_state("maximized"); }
  // The protocol has one windowState instead of separate flags, so leaving maximized and leaving
  // minimized are the same request.
  ShellResult unmaximize() override { return set_state("normal"); }
  ShellResult unminimize() override { return set_state("normal"); }
  // Page.close runs the page's beforeunload handlers, so the page can still hold the close;
  // destroy() doesn't ask it.
  ShellResult close() override { return page_call("Page.close", obj()); }
  ShellResult destroy() override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    // No question asked: the browser goes with its window.
    auto r = impl->call("Browser.close", obj(), false);
    // A browser that ends before it answers closes the connection, which is what was asked for, so
    // closed counts as success.
    if (!r && r.error().kind != cdp::CdpError::Kind::closed) return refused(r.error());
    return {};
  }
  // The caption is the window manager's: it moves the window itself.
  ShellResult start_drag() override { return {}; }
  ShellResult show_and_focus() override { return page_call("Page.bringToFront", obj()); }
  ShellResult set_zoom(double factor) override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    // New documents take it at their start, the current one now.
    if (!impl->zoom_script.empty()) {
      // The earlier script is removed first, or each set would add one more to run in new
      // documents.
      json::Value rm = obj();
      rm.set("identifier", impl->zoom_script);
      impl->call("Page.removeScriptToEvaluateOnNewDocument", std::move(rm), true);
    }
    auto added = impl->call("Page.addScriptToEvaluateOnNewDocument", zoom_script_params(factor), true);
    if (!added) return refused(added.error());
    // Kept before the evaluate below, so the next set can remove this script even when that call
    // fails.
    impl->zoom_script = string_at(*added, {"identifier"});
    json::Value now = obj();
    // No world is named here, unlike in the document-start script; worlds share one DOM, so both
    // set the same element's style.
    now.set("expression", zoom_statement(factor));
    auto r = impl->call("Runtime.evaluate", std::move(now), true);
    if (!r) return refused(r.error());
    return {};
  }
  ShellResult set_urgent(bool urgent) override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    if (!window::x11::set_demands_attention(impl->browser(), urgent))
      return std::unexpected(ShellError{ShellError::Kind::refused, "no X11 window of the browser"});
    return {};
  }

  ShellResult set_outer_rect(const ScreenRect& rect) override {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    // One answer supplies both the id to address and the state that decides whether the window
    // must be made normal first.
    auto b = bounds();
    auto id = b ? int_at(*b, {"windowId"}) : std::nullopt;
    if (!id) return std::unexpected(ShellError{ShellError::Kind::no_window, "no window for the page"});
    // Bounds are taken by a normal window only.
    if (string_at(*b, {"bounds", "windowState"}) != "normal")
      if (auto r = set_state("normal"); !r) return r;
    json::Value bounds_v = obj();
    bounds_v.set("left", rect.x);
    bounds_v.set("top", rect.y);
    bounds_v.set("width", rect.width);
    bounds_v.set("height", rect.height);
    json::Value p = obj();
    p.set("windowId", *id);
    p.set("bounds", std::move(bounds_v));
    // From a maximized window this is the second setWindowBounds, so a refusal here leaves the
    // window normal but not moved to rect.
    auto r = impl->call("Browser.setWindowBounds", std::move(p), false);
    if (!r) return refused(r.error());
    return {};
  }

 private:
  // Asks anew each time, as the user can change the window between calls. Returns the whole
  // answer, since callers need the windowId beside the bounds.
  std::optional<json::Value> bounds() const {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    json::Value p = obj();
    p.set("targetId", impl->page_target());
    auto r = impl->call("Browser.getWindowForTarget", std::move(p), false);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::optional<bool> state_is(std::string_view state) const {
    auto b = bounds();
    if (!b) return std::nullopt;
    auto s = string_at(*b, {"bounds", "windowState"});
    // A missing state is unknown, not false.
    if (s.empty()) return std::nullopt;
    return s == state;
  }
  std::optional<json::Value> page_value(std::string expression) const {
    auto impl = impl_.lock();
    if (!impl) return std::nullopt;
    json::Value p = obj();
    p.set("expression", std::move(expression));
    // Without this an array such as client_size's comes back as a reference to a remote object,
    // with no value in it.
    p.set("returnByValue", true);
    auto r = impl->call("Runtime.evaluate", std::move(p), true);
    if (!r) return std::nullopt;
    const json::Value* v = path(*r, {"result", "value"});
    if (!v) return std::nullopt;
    // Copied out, because v points into r, which ends with this function.
    return *v;
  }
  // Looks the window up first, since setWindowBounds takes a window id and not a target. A failed
  // lookup answers no_window; a failed set goes through refused().
  ShellResult set_state(std::string_view state) {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    auto b = bounds();
    auto id = b ? int_at(*b, {"windowId"}) : std::nullopt;
    if (!id) return std::unexpected(ShellError{ShellError::Kind::no_window, "no window for the page"});
    json::Value bounds_v = obj();
    bounds_v.set("windowState", state);
    json::Value p = obj();
    p.set("windowId", *id);
    p.set("bounds", std::move(bounds_v));
    auto r = impl->call("Browser.setWindowBounds", std::move(p), false);
    if (!r) return refused(r.error());
    return {};
  }
  ShellResult page_call(std::string method, json::Value params) {
    auto impl = impl_.lock();
    if (!impl) return std::unexpected(ShellError{ShellError::Kind::no_window, {}});
    auto r = impl->call(std::move(method), std::move(params), true);
    if (!r) return refused(r.error());
    return {};
  }

  std::weak_ptr<WindowChannel> impl_;
};

}  // namespace

json::Value zoom_script_params(double factor) {
  const std::string css = zoom_statement(factor);
  json::Value add = obj();
  // At document start the root element may not exist yet, so the listener sets the zoom once the
  // document is parsed; where the root is already there, it is set at once as well.
  add.set("source", "addEventListener('DOMContentLoaded', () => { " + css + "; }); if (document.documentElement) " + css + ";");
  add.set("worldName", kShellWorld);
  return add;
}

std::unique_ptr<Window> make_cdp_window(std::weak_ptr<WindowChannel> channel) {
  return std::make_unique<CdpWindow>(std::move(channel));
}


}  // namespace app::shell
