#pragma once
// The clipboard's text for the pages (the CLIPBOARD selection). X has no
// clipboard lock to wait out: the owner is asked, and answers or not.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/web_shell.hpp"

namespace app::clipboard {

// At most this many UTF-16 units of text reach the page.
inline constexpr std::size_t kMaxUnits = 1048576;

// What the selection's bytes give the page: the text before the first NUL,
// each byte that starts no valid UTF-8 sequence as U+FFFD, cut to at most
// kMaxUnits UTF-16 units without splitting a character.
std::string text_from_selection(std::string_view bytes);

// Asks the clipboard's owner for text; `done` runs on the main thread with
// the text, or none when nothing offers text or the owner does not answer.
// Main thread (GTK), whose loop must run for the answer to come.
void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

// The page's clipboard_read_text: refused with "no_window" without the main
// window and "not_foreground" when it is not in front (only the window the
// user works in may read what they copied), the clipboard untouched then;
// otherwise the text, "" when there is none, "clipboard_failed" when the
// read never answered.
boost::asio::awaitable<void> read_text_command(shell::WebShell& shell, shell::Resolver resolver);

}  // namespace app::clipboard
