// The running program's side: the accept loop and one short task per
// connection.
#include <fcntl.h>
#include <unistd.h>

#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/events.hpp"
#include "app/single/single.hpp"
#include "app/state.hpp"
#include "base/log.hpp"

namespace app::single {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

constexpr std::string_view kLinkTarget = "Brindle";
constexpr std::string_view kServerTarget = "Brindle::single";
// The message is read in pieces of this size.
constexpr std::size_t kPieceBytes = 256;
constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kErr = "err\n";

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Deliveries reach the shell under the shared side; stop_deliveries takes
// the other, so none runs while the shell is destroyed.
std::shared_mutex g_delivery_mu;
bool g_deliveries_stopped = false;

// Failures of the listener itself, after which no accept can succeed.
bool listener_lost(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

asio::awaitable<void> answer(Socket& socket, std::string_view text) {
  // The client may be gone already; its loss is not ours.
  (void)co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), kUse);
}

asio::awaitable<void> refuse(Socket& socket, std::string_view why) {
  co_await answer(socket, kErr);
  base::log::warn(kServerTarget, "single instance: message refused", {{"error", why}});
}

}  // namespace

asio::awaitable<void> pipe_server(std::shared_ptr<PipeServer> server, shell::WebShell& shell,
                                  std::shared_ptr<AppState> state, ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(ex);
  // The acceptor closes its own copy; the server keeps the claim (the lock
  // and the listening socket) as long as this loop lives.
  const int fd = ::fcntl(server->channel->native_handle(), F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (fd >= 0) acceptor.assign(stream_protocol(), fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0 && ec) ::close(fd);
    base::log::error(kServerTarget, "single instance: pipe lost",
                     {{"error", fd < 0 ? platform::error_phrase(errno) : ec.message()}});
    co_return;
  }
  for (;;) {
    auto [accepted, socket] = co_await acceptor.async_accept(kUse);
    if (accepted == asio::error::operation_aborted) co_return;
    if (accepted) {
      if (listener_lost(accepted)) {
        base::log::error(kServerTarget, "single instance: pipe lost", {{"error", accepted.message()}});
        co_return;
      }
      base::log::warn(kServerTarget, "single instance: connect failed", {{"error", accepted.message()}});
      asio::steady_timer pause(ex, limits.accept_pause);
      auto [stopped] = co_await pause.async_wait(kUse);
      if (stopped == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(ex, handle_client(std::move(socket), shell, state, limits), asio::detached);
  }
}

asio::awaitable<void> handle_client(Socket socket, shell::WebShell& shell, std::shared_ptr<AppState> state,
                                    ServerLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, limits.message_wait);
  auto raced = co_await (read_message(socket) || limit.async_wait(kUse));
  if (raced.index() == 1) {
    base::log::warn(kServerTarget, "single instance: no message in time");
    co_return;
  }
  auto& read = std::get<0>(raced);
  if (!read) {
    base::log::warn(kServerTarget, "single instance: read failed", {{"error", read.error().message()}});
    co_return;
  }
  if (!platform::local_channel().peer_is_this_user(socket.native_handle())) {
    co_await refuse(socket, "the client is not this user");
    co_return;
  }
  auto parsed = parse_single_message(*read);
  if (!parsed) {
    co_await refuse(socket, to_string(parsed.error()));
    co_return;
  }
  // A program on its way out would take the link and drop it, and the start
  // that sent it would end believing it delivered.
  if (leaving()) {
    co_await refuse(socket, "this Brindle is exiting");
    co_return;
  }
  co_await answer(socket, kOk);
  base::log::info(kServerTarget, "single instance: launch handed over", {{"has_link", parsed->has_value()}});
  deliver_deep_link(shell, *state, std::move(*parsed));
}

asio::awaitable<std::expected<std::string, std::error_code>> read_message(Socket& socket) {
  std::string buffer;
  char piece[kPieceBytes];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), kUse);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    buffer.append(piece, n);
    if (buffer.find('\n') != std::string::npos || buffer.size() > kMaxLineBytes) break;
  }
  if (const auto lf = buffer.find('\n'); lf != std::string::npos) buffer.resize(lf + 1);
  co_return buffer;
}

void deliver_deep_link(shell::WebShell& shell, AppState& state, std::optional<std::string> link) {
  std::shared_lock lock(g_delivery_mu);
  if (g_deliveries_stopped) return;
  // Without a link, a start-up link the page has not taken stays.
  if (link) state.set_pending_link(std::move(link));
  shell.post_to_main([&shell] {
    shell::Window* window = shell.window(shell::kMainWindow);
    if (window == nullptr) return;
    if (window->minimized().value_or(false)) (void)window->unminimize();
    (void)window->show_and_focus();
  });
  if (auto shown = shell.evaluate(emit_dom_event("shell-deep-link", json::Value::object())); !shown)
    base::log::warn(kLinkTarget, "shell-deep-link delivery failed", {{"error", shell::to_string(shown.error())}});
}

void stop_deliveries() {
  std::unique_lock lock(g_delivery_mu);
  g_deliveries_stopped = true;
}

}  // namespace app::single
