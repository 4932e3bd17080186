/*
 * Answers JSON commands, one per line, on a local stream socket. AutomationServer::start binds the
 * socket and spawns accept_loop, which spawns a serve coroutine for each connection; serve cuts
 * the input into lines and handle passes each to the Host by its op. Answers return through
 * Session::write, some from callbacks that finish later, so a client must match them by id and not
 * by order.
 */
#include "app/shell/automation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>

#include "base/log.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace app::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A screenshot of a large window, base64: room enough.
constexpr std::size_t kLineCeiling = std::size_t{64} << 20;

// One connection and its queue of outgoing lines. `outbox` and `writing` are touched only by work
// running on the socket's executor, which has to run one handler at a time for that to hold.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(local::socket s) : socket(std::move(s)) {}
  local::socket socket;
  std::deque<std::string> outbox;
  bool writing = false;

  void write(std::string line) {
    // Posting lets a Host callback call write from wherever it runs without touching the queue
    // there.
    asio::post(socket.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
      self->outbox.push_back(std::move(line));
      // The running loop will pick up the line just queued. A second loop could mix the bytes of
      // two lines on the socket.
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->socket.get_executor(), [self]() -> asio::awaitable<void> {
        while (!self->outbox.empty()) {
          // The line moves into the coroutine before the wait because asio::buffer only points at
          // it, and the queue may change meanwhile.
          std::string l = std::move(self->outbox.front());
          self->outbox.pop_front();
          boost::system::error_code ec;
          co_await asio::async_write(self->socket, asio::buffer(l), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        self->writing = false;
      }, asio::detached);
    });
  }
};

// A successful result is inserted as it is and so must already be JSON, while an error is plain
// text and gets quoted. With id 7, (true, "null") gives {"id":7,"ok":null} and (false, "unknown
// op") gives {"id":7,"err":"unknown op"}.
std::string answer_line(std::uint64_t id, bool ok, std::string_view json_or_error) {
  std::string out = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":" : ",\"err\":");
  if (ok) {
    out += json_or_error;
  } else {
    json::Writer w(out);
    w.string(json_or_error);
  }
  out += "}\n";
  return out;
}

// For results that are plain text, such as the base64 screenshot, which answer_line would insert
// unquoted.
std::string string_line(std::uint64_t id, std::string_view text) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":";
  json::Writer w(out);
  w.string(text);
  out += "}\n";
  return out;
}

}  // namespace

struct AutomationServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, Host& h) : acceptor(ex), host(h) {}
  local::acceptor acceptor;
  Host& host;
  std::filesystem::path path;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      local::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor, as the destructor does, ends the pending accept with an error and
      // with it this loop.
      if (ec) co_return;
      auto session = std::make_shared<Session>(std::move(s));
      asio::co_spawn(acceptor.get_executor(), serve(session), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> session) {
    std::string buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_read_until(session->socket, asio::dynamic_buffer(buf, kLineCeiling), '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // n counts up to and including the newline, and the read may have fetched more. With
      // "ab\ncd" in buf, n is 3: the line is "ab", and "cd" stays as the start of the next one.
      std::string line = buf.substr(0, n - 1);
      buf.erase(0, n);
      handle(session, line);
    }
  }

  void handle(const std::shared_ptr<Session>& session, std::string_view line) {
    auto parsed = json::parse_value(line);
    if (!parsed || !parsed->is_object()) {
      session->write(answer_line(0, false, "not a JSON object"));
      return;
    }
    const json::Value* idv = parsed->find("id");
    // An id that is missing or not an unsigned number is answered as 0, so "id":"5" gets 0 back.
    const std::uint64_t id = idv && idv->kind() == json::Kind::u64 ? idv->as_u64() : 0;
    const json::Value* op = parsed->find("op");
    const std::string o = op && op->is_string() ? op->as_string() : "";
    if (o == "eval") {
      const json::Value* expr = parsed->find("expr");
      const json::Value* world = parsed->find("world");
      if (!expr || !expr->is_string()) {
        session->write(answer_line(id, false, "eval needs expr"));
        return;
      }
      const bool shell_world = world && world->is_string() && world->as_string() == "shell";
      // The callback holds the session, so its socket object still exists if the answer comes
      // after serve has returned.
      host.automation_eval(expr->as_string(), shell_world,
                           [session, id](bool ok, std::string r) { session->write(answer_line(id, ok, r)); });
    } else if (o == "screenshot") {
      host.automation_screenshot([session, id](bool ok, std::string r) {
        session->write(ok ? string_line(id, r) : answer_line(id, false, r));
      });
    } else if (o == "collect_garbage") {
      host.automation_collect_garbage([session, id](bool ok, std::string e) {
        session->write(ok ? answer_line(id, true, "null") : answer_line(id, false, e));
      });
    } else if (o == "set_files") {
      const json::Value* expr = parsed->find("expr");
      const json::Value* list = parsed->find("files");
      std::vector<std::string> files;
      if (list && list->is_array())
        for (const auto& f : list->as_array())
          if (f.is_string()) files.push_back(f.as_string());
      // Entries that are not strings were skipped above: ["/a",3] sets one file, while [3] is
      // refused like an empty list.
      if (!expr || !expr->is_string() || files.empty()) {
        session->write(answer_line(id, false, "set_files needs expr and files"));
        return;
      }
      host.automation_set_files(expr->as_string(), std::move(files), [session, id](bool ok, std::string e) {
        session->write(ok ? answer_line(id, true, "null") : answer_line(id, false, e));
      });
    } else if (o == "info") {
      json::Value v = json::Value::object();
      v.set("browser_pid", host.browser_pid());
      v.set("version", host.browser_version());
      std::string text;
      json::Writer w(text);
      json::write_tree(w, v);
      session->write(answer_line(id, true, text));
    } else if (o == "exit") {
      const json::Value* code = parsed->find("code");
      session->write(answer_line(id, true, "null"));
      // The lambda refers to the host directly and not through `this`, so it does not need the
      // Impl when the main thread runs it. A missing or non-numeric code exits with 0.
      host.post_to_main([&h = host, c = code && code->kind() == json::Kind::u64 ? static_cast<int>(code->as_u64()) : 0] {
        h.exit(c);
      });
    } else {
      session->write(answer_line(id, false, "unknown op"));
    }
  }
};

std::expected<std::unique_ptr<AutomationServer>, std::string> AutomationServer::start(asio::any_io_executor ex,
                                                                                      std::filesystem::path socket,
                                                                                      Host& host) {
  auto impl = std::make_shared<Impl>(ex, host);
  std::error_code fec;
  // Binding fails while a file exists at the path, so a leftover socket goes first. An error here
  // is ignored, as bind then reports the problem.
  std::filesystem::remove(socket, fec);
  boost::system::error_code ec;
  impl->acceptor.open(local{}, ec);
  if (!ec) impl->acceptor.bind(local::endpoint(socket.string()), ec);
  if (!ec) impl->acceptor.listen(8, ec);
  if (ec) return std::unexpected("automation socket " + socket.string() + ": " + ec.message());
  impl->path = socket;
  // The lambda keeps impl alive for as long as accept_loop runs on it.
  asio::co_spawn(ex, [impl] { return impl->accept_loop(); }, asio::detached);
  return std::unique_ptr<AutomationServer>(new AutomationServer(impl));
}

// The close is posted because accept_loop uses the acceptor on that executor; the copied pointer
// keeps the Impl until then. The socket file is removed at once, without waiting for the close.
AutomationServer::~AutomationServer() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::error_code fec;
  std::filesystem::remove(impl->path, fec);
}

}  // namespace app::shell
