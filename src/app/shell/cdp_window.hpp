#pragma once
// Chromium's app window as the shell's Window: every question and request
// is a protocol call (the page's window by Browser.getWindowForTarget, its
// state and bounds by Browser.setWindowBounds, the page by Runtime.evaluate).
#include <memory>
#include <string>

#include "app/shell/cdp/connection.hpp"
#include "app/shell/web_shell.hpp"

namespace app::shell {

// What the window's calls go through: the browser's protocol, waited for.
class WindowChannel {
 public:
  virtual ~WindowChannel() = default;
  // To the page's session when `page`, else to the browser.
  virtual cdp::CallResult call(std::string method, json::Value params, bool page) = 0;
  virtual std::string page_target() const = 0;
  virtual int browser() const = 0;

  // The document-start script that carries the zoom, replaced by each set.
  std::string zoom_script;
};

// The document-start script that sets the app's zoom (a factor, 1 = 100%)
// in every new document, in the shell's world.
json::Value zoom_script_params(double factor);

// The main window over the channel; a request after the channel went
// answers no_window.
std::unique_ptr<Window> make_cdp_window(std::weak_ptr<WindowChannel> channel);

}  // namespace app::shell
