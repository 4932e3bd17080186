#pragma once
// One running program per data folder. The first start claims a local
// channel named after its data folder and serves it; a later start with the
// same folder connects, checks that the server runs as the same user, hands
// over its start-up link in one JSON line, waits for "ok" and exits with 0.
// The running program answers each connection in a task of its own and
// passes the link on to the pages (deliver_deep_link). Also: restarting the
// program, whose new process first waits for the old one to let go.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "app/cli.hpp"
#include "app/shell/web_shell.hpp"
#include "json/record.hpp"
#include "platform/local_channel.hpp"
#include "platform/posix_fd.hpp"

namespace app {
struct AppState;
}

namespace app::single {

inline constexpr std::string_view kRestartedVariable = "BRINDLE_RESTARTED";

// Starts `program` (the running executable when empty) with exactly `args`
// and this environment plus BRINDLE_RESTARTED=1, inheriting no descriptor
// but the standard three, then ends the run with 0. When it cannot start,
// replaces this process with the program in place (without the variable);
// when that fails too, ends the run with 1.
void restart(shell::WebShell& shell, const std::vector<std::string>& args, std::filesystem::path program = {});

// --- the hand-over message ---

// A line holds at most this many bytes, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 1024;
// The same bound as the command line's.
inline constexpr std::size_t kMaxLinkChars = cli::kMaxLinkChars;

enum class MessageError { MessageTooLong, LinkTooLong, NoNewline, NotAMessage, UnknownVersion };
std::string to_string(MessageError e);

// {"v":1,"link":"…"|null}: the one version is 1.
struct Hello {
  std::uint32_t v = 0;
  std::optional<std::string> link;

  friend constexpr auto json_record(json::tag<Hello>) {
    return json::record("Hello", json::field("v", &Hello::v), json::field("link", &Hello::link, json::defaulted()));
  }
};

// The line a second start sends, its line feed included; fails with the
// text of why it cannot be sent.
std::expected<std::string, std::string> hello_line(const std::optional<std::string>& link);

// What the running program received: the link (none when there is none or it
// is only white space), or why the message is refused.
std::expected<std::optional<std::string>, MessageError> parse_single_message(std::string_view bytes);

// --- the client side ---

// "Brindle-" and the first 16 lower-case hexadecimal digits of the SHA-256 of
// the data folder's path with its trailing slashes removed. Letter case is
// kept: two folders that differ in case are two folders here.
std::string pipe_name(const std::filesystem::path& data_dir);

// The claimed channel, until the accept loop takes it.
struct PipeServer {
  std::unique_ptr<platform::ChannelServer> channel;
  std::string name;
};

struct Owner {
  std::shared_ptr<PipeServer> server;
};
struct HandedOver {
  int exit_code = 0;
};
struct NotAvailable {};
using Outcome = std::variant<Owner, HandedOver, NotAvailable>;

// The start's single-instance step: claims the channel, or hands the link to
// the program that holds it. A restarted process first waits up to 10 s for
// the one that restarted it to let go. Never stops the start: a failure is
// one WARN and NotAvailable. Blocks the calling thread.
Outcome claim_or_hand_over(const cli::CommandLine& cmd, const std::filesystem::path& data_dir, bool restarted,
                           const platform::LocalChannel& channel = platform::local_channel());

// The body of the reply reader's thread: one read of at most 8 bytes; true
// when it gave at least "ok". Closes the stream.
bool read_reply(platform::posix::Fd stream);

// --- the server side ---

using Socket = boost::asio::local::stream_protocol::socket;

struct ServerLimits {
  // A client has this long from its connection to send its line.
  std::chrono::milliseconds message_wait = std::chrono::seconds(2);
  // After a failed accept (descriptors used up), so the loop cannot spin.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

// The accept loop, one handle_client task per connection; runs until the
// listener fails for good or the task is cancelled.
boost::asio::awaitable<void> pipe_server(std::shared_ptr<PipeServer> server, shell::WebShell& shell,
                                         std::shared_ptr<AppState> state, ServerLimits limits = {});

// Answers one connection: "ok\n" and the hand-over, or "err\n"; nothing to a
// client that said nothing usable in time.
boost::asio::awaitable<void> handle_client(Socket socket, shell::WebShell& shell, std::shared_ptr<AppState> state,
                                           ServerLimits limits = {});

// Reads in pieces of at most 256 bytes until a line feed, more than 1024
// bytes or the client's end; keeps the bytes up to the first line feed.
boost::asio::awaitable<std::expected<std::string, std::error_code>> read_message(Socket& socket);

// A handed-over start: the link (when there is one) replaces the pending one,
// the main window comes forward and the page hears "shell-deep-link".
void deliver_deep_link(shell::WebShell& shell, AppState& state, std::optional<std::string> link);

// Once the window's loop has ended and the shell is about to go: waits for a
// delivery under way and lets no later one reach the shell.
void stop_deliveries();

}  // namespace app::single
