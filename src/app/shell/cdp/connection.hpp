#pragma once
// A DevTools-protocol client over the browser's pipe: requests with ids
// answered as awaitables, sessions of attached targets (flat mode: every
// message carries its sessionId), events handed to one handler.
//
// Everything of a connection runs on its one executor (a runtime thread);
// call() and send() may be used from any thread. A message sent from another
// thread is written there at once when the pipe is free, so an answer made
// on the main thread costs no hop back onto the executor's thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/cdp/framing.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace app::shell::cdp {

namespace asio = boost::asio;

struct CdpError {
  enum class Kind {
    closed,    // the pipe ended (the browser is gone) before the answer
    timeout,   // no answer in time
    protocol,  // the browser answered with an error
    bad_answer,
  };
  Kind kind = Kind::closed;
  std::int64_t code = 0;  // the protocol error's code
  std::string message;
  bool operator==(const CdpError&) const = default;
};
std::string to_string(const CdpError& e);

using CallResult = std::expected<json::Value, CdpError>;

struct Event {
  std::string session;  // empty: the browser's own
  std::string method;
  json::Value params;
};

// A message may carry a whole page call: room for a 512 MiB payload escaped.
inline constexpr std::size_t kMessageCeiling = std::size_t{1} << 30;
// The browser answers its own commands at once; page scripts that wait on a
// promise have their own, longer bound.
inline constexpr auto kCallTimeout = std::chrono::seconds(30);

// One command of a batch (Connection::call_all).
struct Command {
  std::string method;
  json::Value params = json::Value::object();
  std::string session;  // empty: the browser's own
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes the two pipe ends: `in` reads what the browser writes, `out` writes to it.
  static std::shared_ptr<Connection> make(asio::any_io_executor ex, int in_fd, int out_fd,
                                          std::size_t ceiling = kMessageCeiling);
  ~Connection();

  // Events, on the connection's executor, in the order read.
  void on_event(std::function<void(Event&)> handler);
  // Once, when the pipe ends or fails.
  void on_closed(std::function<void()> handler);

  // Starts reading.
  void start();

  // Sends a command and waits for its answer (the result object).
  asio::awaitable<CallResult> call(std::string method, json::Value params = json::Value::object(),
                                   std::string session = {}, std::chrono::milliseconds timeout = kCallTimeout);
  // Sends the commands one after the other without waiting in between (the
  // browser takes a target's commands in the order written) and waits for
  // every answer, given in the commands' order. A start's steps keep their
  // order without a round trip each.
  asio::awaitable<std::vector<CallResult>> call_all(std::vector<Command> commands,
                                                    std::chrono::milliseconds timeout = kCallTimeout);
  // Sends a command whose answer nobody waits for (it is dropped).
  void send(std::string_view method, const json::Value& params = json::Value::object(), std::string_view session = {});
  // The same, with the params object written by `params`: no tree is
  // built for a message made once. `size` (what params writes, about) lets
  // a large message be made in one buffer, without regrowing it.
  void send_with(std::string_view method, const std::function<void(json::Writer&)>& params,
                 std::string_view session = {}, std::size_t size = 0);

  // Ends the connection: pending calls fail as closed.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

  asio::any_io_executor executor() const { return ex_; }

 private:
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<CallResult> result;
  };

  Connection(asio::any_io_executor ex, int in_fd, int out_fd, std::size_t ceiling);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void queue(std::string text);
  std::uint64_t write_command(std::string_view method, const std::function<void(json::Writer&)>& params,
                              std::string_view session, std::size_t size = 0);
  void handle(std::string& text);
  void fail_all();

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  Framer framer_;
  std::atomic<std::uint64_t> next_id_{1};
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  // The writing side, shared by every thread that sends: the outbox, whether
  // the executor's write loop holds the pipe, and the pipe's end itself
  // (closed under the lock, so no thread writes to a descriptor reused).
  std::mutex out_mu_;
  std::deque<std::string> outbox_;
  std::size_t front_written_ = 0;  // of outbox_.front(), written straight away
  bool writing_ = false;
  std::atomic<bool> closed_{false};
  std::function<void(Event&)> on_event_;
  std::function<void()> on_closed_;
};

}  // namespace app::shell::cdp

namespace app::shell::cdp {

// Events by session and method; those of a session or method nobody
// listens to are dropped.
class Router {
 public:
  using Handler = std::function<void(Event&)>;
  void on(std::string session, std::string method, Handler h);
  void forget_session(std::string_view session);
  // Whether a handler took the event.
  bool route(Event& ev) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> handlers_;
};

}  // namespace app::shell::cdp
