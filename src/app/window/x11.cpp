/*
 * Talks to the X server directly to find the browser's window, to set or read its attention state
 * and to read the active window. Each public call opens its own connection and closes it on
 * return, so no window or atom is kept between calls. Windows are looked up anew each time through
 * the window manager's list on the root window, matched by process and then by class.
 */
#include "app/window/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace app::window::x11 {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib ends the process on a protocol error by default; a window that went
// away between two calls is no reason to.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Gives null when DISPLAY is unset or empty, or when the server cannot be reached.
DisplayPtr open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // The handler holds for the whole process, not just for this connection.
  XSetErrorHandler(ignore_errors);
  return DisplayPtr(XOpenDisplay(name));
}

// Empty when the property is missing, has another type or does not hold 32-bit items. The length
// is counted in 32-bit units, so at most 4096 items are read.
std::vector<unsigned long> property_longs(Display* d, Window w, Atom prop, Atom type) {
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data &&
      format == 32) {
    // Xlib hands out 32-bit items as C longs, which take 8 bytes each on 64-bit Linux; reading
    // them as 32-bit integers would give wrong values.
    auto* longs = reinterpret_cast<unsigned long*>(data);
    out.assign(longs, longs + n);
  }
  if (data) XFree(data);
  return out;
}

std::optional<Window> find(Display* d, pid_t browser) {
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  for (unsigned long w : property_longs(d, DefaultRootWindow(d), client_list, XA_WINDOW)) {
    auto pid = property_longs(d, w, wm_pid, XA_CARDINAL);
    if (pid.empty() || static_cast<pid_t>(pid[0]) != browser) continue;
    // Zeroed, so that a name the server does not give stays null for the checks below.
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) continue;
    // Compared before the strings are freed; both belong to the caller, whether the class matches
    // or not.
    const bool ours = hint.res_class && std::string_view(hint.res_class) == "Brindle";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (ours) return w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> find_browser_window(pid_t browser) {
  auto d = open_display();
  if (!d) return std::nullopt;
  auto w = find(d.get(), browser);
  if (!w) return std::nullopt;
  return static_cast<std::uint64_t>(*w);
}

bool set_demands_attention(pid_t browser, bool on) {
  auto d = open_display();
  if (!d) return false;
  auto w = find(d.get(), browser);
  if (!w) return false;
  // The EWMH request: a client message to the root window.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *w;
  ev.xclient.message_type = XInternAtom(d.get(), "_NET_WM_STATE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
  ev.xclient.data.l[1] = static_cast<long>(XInternAtom(d.get(), "_NET_WM_STATE_DEMANDS_ATTENTION", False));
  ev.xclient.data.l[3] = 1;  // a normal application
  // Sent to the root window with these masks, the event reaches the window manager, which makes
  // the change itself.
  XSendEvent(d.get(), DefaultRootWindow(d.get()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d.get());
  // Says that the request went out, not that the window manager followed it; demands_attention()
  // reads the actual state.
  return true;
}

// None means that it cannot be told, false that the window was found without the state.
std::optional<bool> demands_attention(pid_t browser) {
  auto d = open_display();
  if (!d) return std::nullopt;
  auto w = find(d.get(), browser);
  if (!w) return std::nullopt;
  const Atom attention = XInternAtom(d.get(), "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  for (unsigned long a : property_longs(d.get(), *w, XInternAtom(d.get(), "_NET_WM_STATE", False), XA_ATOM))
    if (a == attention) return true;
  return false;
}

std::optional<std::uint64_t> active_window() {
  auto d = open_display();
  if (!d) return std::nullopt;
  auto w = property_longs(d.get(), DefaultRootWindow(d.get()), XInternAtom(d.get(), "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  // The window manager may write window 0 for "nothing active".
  if (w.empty() || w[0] == 0) return std::nullopt;
  return static_cast<std::uint64_t>(w[0]);
}

}  // namespace app::window::x11
