/*
 * Speaks JSON messages, each ended by a NUL, over two descriptors, and matches answers to commands
 * by id. write_command builds the text and hands it to queue, which writes what the pipe takes at
 * once and leaves the rest to write_loop. In the other direction read_loop feeds the framer, and
 * handle either fills a waiting Pending and cancels its timer, which wakes the caller, or passes
 * an event on. pending_ has no lock and belongs to the executor; the outbox, front_written_ and
 * writing_ are guarded by out_mu_. Router looks up event handlers by session and method.
 */
#include "app/shell/cdp/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "json/writer.hpp"

namespace app::shell::cdp {

namespace {
constexpr std::string_view kTarget = "Brindle::cdp";
// Large reads keep a big page call to a few hundred system calls.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// The longest the connection handles messages before it lets the thread's
// other work run.
constexpr auto kHandleSlice = std::chrono::microseconds(500);
}  // namespace

std::string to_string(const CdpError& e) {
  // A timeout carries its method in message, but the text leaves it out; the code is shown for a
  // refusal alone.
  switch (e.kind) {
    case CdpError::Kind::closed: return "web view connection closed";
    case CdpError::Kind::timeout: return "web view did not answer in time";
    case CdpError::Kind::protocol: return fmt::format("web view refused: {} ({})", e.message, e.code);
    case CdpError::Kind::bad_answer: return "web view answer not understood: " + e.message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return "web view error";
}

// start() and close() need shared_from_this(), so a shared_ptr must own the object. The
// constructor is private, which rules out std::make_shared.
std::shared_ptr<Connection> Connection::make(asio::any_io_executor ex, int in_fd, int out_fd, std::size_t ceiling) {
  return std::shared_ptr<Connection>(new Connection(std::move(ex), in_fd, out_fd, ceiling));
}

// Each stream_descriptor owns its descriptor and closes it, so in_fd and out_fd must be two
// different descriptors even when they lead to the same socket.
Connection::Connection(asio::any_io_executor ex, int in_fd, int out_fd, std::size_t ceiling)
    : ex_(ex), in_(ex, in_fd), out_(ex, out_fd), framer_(ceiling) {
  // Written to straight from the sending thread, which must never block.
  boost::system::error_code ec;
  out_.non_blocking(true, ec);
}

Connection::~Connection() = default;

// Neither handler field is locked, and the executor reads both: set them before start().
void Connection::on_event(std::function<void(Event&)> handler) { on_event_ = std::move(handler); }
void Connection::on_closed(std::function<void()> handler) { on_closed_ = std::move(handler); }

void Connection::start() {
  // The lambda's self keeps the connection alive for as long as the loop runs, even if the owner
  // lets go of its pointer.
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->read_loop(); }, asio::detached);
}

asio::awaitable<void> Connection::read_loop() {
  std::vector<char> buf(kReadChunk);
  std::deque<std::string> ready;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await in_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      // Whole messages are collected first and handled afterwards, because the framer's callback
      // cannot suspend and the loop below has to.
      framer_.feed(
          std::string_view(buf.data(), n), [&ready](std::string& text) { ready.push_back(std::move(text)); },
          [](std::size_t size) {
            base::log::warn(kTarget, "web view message over the ceiling dropped", {{"bytes", size}});
          });
    }
    // One read may carry hundreds of events (a page's many image requests at
    // once): the thread's other work gets its turn between slices of them.
    auto slice = std::chrono::steady_clock::now();
    // A handler may close the connection, which leaves the remaining messages unhandled.
    while (!ready.empty() && !closed_) {
      std::string text = std::move(ready.front());
      ready.pop_front();
      handle(text);
      if (!ready.empty() && std::chrono::steady_clock::now() - slice > kHandleSlice) {
        // post goes through the executor's queue, where dispatch could carry on right here and let
        // nothing else run.
        co_await asio::post(ex_, asio::use_awaitable);
        slice = std::chrono::steady_clock::now();
      }
    }
    // Checked after the queue is drained, so messages that came before the end of the pipe are
    // still handled before close().
    if (ec || closed_) break;
  }
  close();
}

void Connection::handle(std::string& text) {
  auto parsed = json::parse_value(text);
  // A large message's buffer goes now, not when the next message comes.
  if (text.capacity() > kReadChunk) std::string().swap(text);
  if (!parsed || !parsed->is_object()) {
    base::log::warn(kTarget, "web view message not understood");
    return;
  }
  json::Value& m = *parsed;
  // A message with an unsigned id is an answer; anything else has to name a method to count as an
  // event.
  if (const json::Value* id = m.find("id"); id && id->kind() == json::Kind::u64) {
    auto it = pending_.find(id->as_u64());
    if (it == pending_.end()) return;  // an answer nobody waits for
    auto p = it->second;
    pending_.erase(it);
    if (const json::Value* err = m.find("error")) {
      CdpError e{CdpError::Kind::protocol, 0, {}};
      if (err->is_object()) {
        // A negative code is parsed as i64, so -32601 takes the first branch. A code of another
        // kind, or none, leaves 0.
        if (const auto* c = err->find("code")) {
          if (c->kind() == json::Kind::i64) e.code = c->as_i64();
          else if (c->kind() == json::Kind::u64) e.code = static_cast<std::int64_t>(c->as_u64());
        }
        if (const auto* msg = err->find("message"); msg && msg->is_string()) e.message = msg->as_string();
      }
      p->result = std::unexpected(std::move(e));
    } else if (json::Value* r = m.find("result")) {
      p->result = std::move(*r);
    } else {
      p->result = json::Value::object();
    }
    // The result is set before the cancel, since the woken caller tells an answer from a timeout
    // by whether result is filled.
    p->timer.cancel();
    return;
  }
  json::Value* method = m.find("method");
  if (!method || !method->is_string()) return;
  Event ev;
  ev.method = std::move(method->as_string());
  if (json::Value* s = m.find("sessionId"); s && s->is_string()) ev.session = std::move(s->as_string());
  if (json::Value* params = m.find("params")) ev.params = std::move(*params);
  if (on_event_) on_event_(ev);
}

std::uint64_t Connection::write_command(std::string_view method, const std::function<void(json::Writer&)>& params,
                                        std::string_view session, std::size_t size) {
  // Relaxed order is enough, as the ids only have to differ. The id is taken before queue() locks,
  // so with two sending threads id 6 may reach the pipe ahead of id 5.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::string text;
  // The envelope: the id, the method, the session and the punctuation.
  if (size > 0) text.reserve(size + method.size() + session.size() + 64);
  {
    json::Writer w(text);
    w.begin_object();
    w.key("id");
    w.number(id);
    w.key("method");
    w.string(method);
    w.key("params");
    // The callback must write exactly one complete value here, as it follows the key.
    params(w);
    if (!session.empty()) {
      w.key("sessionId");
      w.string(session);
    }
    w.end_object();
  }
  text.push_back('\0');
  queue(std::move(text));
  return id;
}

// Keeps messages whole and in order from any thread: while writing_ is set, new text may only go
// behind the outbox, never straight to the pipe.
void Connection::queue(std::string text) {
  std::unique_lock lock(out_mu_);
  if (closed_) return;
  // The write loop holds the pipe: the message waits its turn behind it.
  if (writing_) {
    outbox_.push_back(std::move(text));
    return;
  }
  // The pipe is free: written now, from this thread.
  const int fd = out_.native_handle();
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // close() may run at once on this thread and takes out_mu_ itself, so holding the lock here
      // would deadlock.
      lock.unlock();
      close();
      return;
    }
  }
  if (at == text.size()) return;
  // The pipe is full: the rest goes when the browser has read.
  outbox_.push_back(std::move(text));
  // Of a 1,000,000 byte message with 200,000 written, the whole text is kept and front_written_ is
  // 200,000; write_loop then sends the last 800,000.
  front_written_ = at;
  writing_ = true;
  // Released before the spawn because write_loop starts by taking the same lock.
  lock.unlock();
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
}

asio::awaitable<void> Connection::write_loop() {
  for (;;) {
    std::string text;
    std::size_t from = 0;
    {
      std::lock_guard lock(out_mu_);
      // The empty check and the clearing of writing_ share one lock with queue(), so no message
      // can be added behind a loop that has just decided to stop.
      if (closed_ || outbox_.empty()) {
        writing_ = false;
        co_return;
      }
      // Moved into the coroutine's own frame, so the bytes stay put during the write while other
      // threads add to the outbox without waiting for it.
      text = std::move(outbox_.front());
      outbox_.pop_front();
      // The offset counts for the first message alone; the exchange makes later ones start at 0.
      from = std::exchange(front_written_, 0);
    }
    boost::system::error_code ec;
    co_await asio::async_write(out_, asio::buffer(text) + from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(out_mu_);
        writing_ = false;
      }
      close();
      co_return;
    }
  }
}

asio::awaitable<CallResult> Connection::call(std::string method, json::Value params, std::string session,
                                             std::chrono::milliseconds timeout) {
  // Onto the connection's executor; the caller resumes there.
  co_await asio::dispatch(asio::bind_executor(ex_, asio::use_awaitable));
  if (closed_) co_return std::unexpected(CdpError{CdpError::Kind::closed, 0, {}});
  auto p = std::make_shared<Pending>(ex_);
  const std::uint64_t id = write_command(method, [&](json::Writer& w) { json::write_tree(w, params); }, session);
  // Entered after the write, yet the answer cannot slip past: nothing suspends in between, so
  // read_loop has no turn on this executor.
  pending_.emplace(id, p);
  p->timer.expires_after(timeout);
  boost::system::error_code ec;
  co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wait ends by cancel or by expiry, and ec is ignored: a filled result wins even if the
  // timer ran out as well.
  if (p->result) co_return std::move(*p->result);
  // Without this the entry would stay for good; with it a late answer finds no id and is dropped.
  pending_.erase(id);
  co_return std::unexpected(CdpError{CdpError::Kind::timeout, 0, method});
}

asio::awaitable<std::vector<CallResult>> Connection::call_all(std::vector<Command> commands,
                                                          std::chrono::milliseconds timeout) {
  co_await asio::dispatch(asio::bind_executor(ex_, asio::use_awaitable));
  std::vector<CallResult> out;
  out.reserve(commands.size());
  if (closed_) {
    for (std::size_t i = 0; i < commands.size(); ++i) out.emplace_back(std::unexpected(CdpError{CdpError::Kind::closed, 0, {}}));
    co_return out;
  }
  // One deadline for the whole batch: with 30 seconds and three silent commands the wait is 30
  // seconds, not 90.
  const auto deadline = asio::steady_timer::clock_type::now() + timeout;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Pending>>> waiting;
  waiting.reserve(commands.size());
  for (const auto& c : commands) {
    auto p = std::make_shared<Pending>(ex_);
    const std::uint64_t id = write_command(c.method, [&](json::Writer& w) { json::write_tree(w, c.params); }, c.session);
    pending_.emplace(id, p);
    p->timer.expires_at(deadline);
    waiting.emplace_back(id, std::move(p));
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    auto& [id, p] = waiting[i];
    // An answer read while an earlier one was awaited is already in: its
    // timer was cancelled before anyone waited on it.
    if (!p->result) {
      boost::system::error_code ec;
      co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (p->result) {
      out.push_back(std::move(*p->result));
    } else {
      pending_.erase(id);
      out.emplace_back(std::unexpected(CdpError{CdpError::Kind::timeout, 0, commands[i].method}));
    }
  }
  co_return out;
}

void Connection::send(std::string_view method, const json::Value& params, std::string_view session) {
  send_with(method, [&](json::Writer& w) { json::write_tree(w, params); }, session);
}

void Connection::send_with(std::string_view method, const std::function<void(json::Writer&)>& params,
                           std::string_view session, std::size_t size) {
  // Saves building the text after the end; queue() checks again under the lock, as the connection
  // may close in between.
  if (!closed_) write_command(method, params, session, size);
}

void Connection::fail_all() {
  // Emptied before anyone is woken, so a resumed caller finds none of these entries left in the
  // map.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->result = std::unexpected(CdpError{CdpError::Kind::closed, 0, {}});
    p->timer.cancel();
  }
}

void Connection::close() {
  // Runs at once on the executor's thread and is queued from any other, so there closed() may
  // still be false when close() returns.
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (self->closed_) return;
    boost::system::error_code ec;
    {
      std::lock_guard lock(self->out_mu_);
      self->closed_ = true;
      self->out_.close(ec);
      self->outbox_.clear();
      self->front_written_ = 0;
    }
    // Ends a read in progress with an error; read_loop then calls close() again, which returns at
    // the closed_ check.
    self->in_.close(ec);
    self->fail_all();
    // Moved out first, so the handler runs once and what it captured is released afterwards.
    if (auto h = std::move(self->on_closed_)) h();
  });
}

}  // namespace app::shell::cdp

namespace app::shell::cdp {

void Router::on(std::string session, std::string method, Handler h) {
  // A second handler for the same session and method replaces the first.
  handlers_[{std::move(session), std::move(method)}] = std::move(h);
}

void Router::forget_session(std::string_view session) {
  std::erase_if(handlers_, [&](const auto& kv) { return kv.first.first == session; });
}

bool Router::route(Event& ev) const {
  // Both parts must match exactly: an event with an empty session reaches only handlers registered
  // under the empty session.
  auto it = handlers_.find(std::pair<std::string, std::string>(ev.session, ev.method));
  if (it == handlers_.end()) return false;
  it->second(ev);
  return true;
}

}  // namespace app::shell::cdp
