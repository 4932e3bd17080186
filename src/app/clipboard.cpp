#include "app/clipboard.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "app/window/main_window.hpp"
#include "app/window/x11.hpp"
#include "proto/text.hpp"

namespace app::clipboard {
namespace {

struct Request {
  std::function<void(std::optional<std::string>)> done;
};

void text_received(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  request->done(text ? std::optional<std::string>(text_from_selection(text)) : std::nullopt);
}

void utf8_received(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  const gint length = gtk_selection_data_get_length(selection);
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  if (length < 0) {
    request->done(std::nullopt);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
  request->done(text_from_selection(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(length))));
}

void targets_received(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  // Like asking whether text is there before opening the clipboard: an
  // owner that offers no text is not asked for any.
  if (atoms == nullptr || count <= 0 || !gtk_targets_include_text(atoms, count)) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    request->done(std::nullopt);
    return;
  }
  const GdkAtom utf8 = gdk_atom_intern_static_string("UTF8_STRING");
  if (std::find(atoms, atoms + count, utf8) == atoms + count) {
    gtk_clipboard_request_text(clipboard, text_received, data);
    return;
  }
  // The UTF-8 form as bytes, so that a bad byte becomes U+FFFD here rather
  // than the whole text being refused.
  gtk_clipboard_request_contents(clipboard, utf8, utf8_received, data);
}

}  // namespace

std::string text_from_selection(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string out;
  out.reserve(std::min(bytes.size(), kMaxUnits * 3));
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = proto::text::next_scalar(bytes, pos);
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > kMaxUnits) break;
    units += width;
    proto::text::append_utf8(out, c);
  }
  return out;
}

void read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  if (!gtk_init_check(nullptr, nullptr)) {
    done(std::nullopt);
    return;
  }
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets_received,
                                new Request{std::move(done)});
}

namespace {

// The page's answer: a read that ends without one (the request dropped with
// the main loop, say) is the failed read.
struct PendingAnswer {
  explicit PendingAnswer(shell::Resolver r) : resolver(std::move(r)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  shell::Resolver resolver;
  ~PendingAnswer() {
    if (resolver.pending()) resolver.reject(json::Value("clipboard_failed"));
  }
};

// The user works in the main window: it is the window manager's active
// window (without an X handle for it, the page's own focus tells).
bool in_front(const shell::Window& w) {
  const auto handle = window::main_window_handle();
  if (handle.x11) return window::x11::active_window() == handle.x11;
  return w.active().value_or(false);
}

}  // namespace

boost::asio::awaitable<void> read_text_command(shell::WebShell& shell, shell::Resolver resolver) {
  // The owner answers through the main loop; the page's answer goes from there.
  auto answer = std::make_shared<PendingAnswer>(std::move(resolver));
  shell.post_to_main([&shell, answer] {
    shell::Window* w = shell.window(shell::kMainWindow);
    if (w == nullptr) return answer->resolver.reject(json::Value("no_window"));
    if (!in_front(*w)) return answer->resolver.reject(json::Value("not_foreground"));
    read_clipboard_text([answer](std::optional<std::string> text) {
      answer->resolver.resolve(json::Value(text ? std::move(*text) : std::string()));
    });
  });
  co_return;
}

}  // namespace app::clipboard
