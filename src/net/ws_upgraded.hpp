#pragma once
// A websocket over a connection whose HTTP upgrade someone else has already
// written and read, in the server or the client role. It writes no handshake
// of its own and starts from the bytes that came after the handshake head.
//
// The connection splits into a reading and a writing half that share the
// stream. Every operation of one websocket runs on one executor (a strand
// when the runtime has several threads). Writes go one frame at a time under
// a lock; the reading half answers pings and closes on the same lock, and when
// a write holds it, the answer goes out right after that write.
//
// A socket is put in non-blocking mode: a frame is first written at once,
// and only what the socket cannot take yet waits for it asynchronously.
#include "net/draining_read.hpp"
#include "net/ws_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace net::ws {

// What one read asks of the stream when no frame says it needs more.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// What a step of passing whole frames on came to (Shared::pass).
enum class Passing { More, Data, Close, Failed };

// A step that a read passing frames on at once (fill_forwarding) stopped
// at, for the relay's own loop to take up: the fields of Shared::pass.
struct Forwarding {
  std::uint64_t* count = nullptr;  // messages taken, of the runs sent at once
  bool have = false;               // a step waits below
  Passing got = Passing::More;
  Decoder::Run run;
  Message control;
  std::optional<Error> error;
  bool owed = false;
  bool counted = false;  // the run's messages are counted already
  // The run's write was begun, and went in part or failed: what
  // try_send_frames would have said (none: send_frames_rest finishes it).
  bool tried = false;
  std::optional<std::expected<void, Error>> sent;
};

namespace detail {

namespace asio = boost::asio;

// Streams whose writes can be tried without waiting (a socket).
template <class Stream>
concept TryWritable = requires(Stream& s, std::array<asio::const_buffer, 2> b, boost::system::error_code& ec) {
  s.non_blocking(true, ec);
  { s.write_some(b, ec) } -> std::convertible_to<std::size_t>;
};

template <class Stream>
struct Shared {
  Shared(Stream s, Role r, Limits l)
      : stream(std::move(s)), role(r), decoder(r, l), lock_gate(stream.get_executor(), 0) {
    if constexpr (TryWritable<Stream>) {
      boost::system::error_code ec;
      stream.non_blocking(true, ec);
      try_now = !ec;
    }
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) io::enable_drain(stream);
  }

  Stream stream;
  Role role;
  Decoder decoder;

  // Held while a frame is being written. Every operation runs on one
  // executor, so a flag does; a writer that must wait for it waits at the
  // gate, and unlock() hands the lock on to it there.
  bool write_held = false;
  std::size_t lock_waiters = 0;
  asio::experimental::channel<void(boost::system::error_code)> lock_gate;
  // Answers the reading half owes the peer, written by whoever holds the lock.
  std::optional<std::string> pending_pong;
  std::optional<std::string> pending_close;
  bool close_sent = false;
  bool write_broken = false;  // a frame went out in part: nothing more may follow
  bool try_now = false;       // frames are written at once when the socket takes them
  std::string whole;          // a frame made one buffer: the header, then the (masked) payload

  // Masking keys, drawn from the CSPRNG in batches: one call per 64 frames.
  std::array<std::uint8_t, 256> keys{};
  std::size_t key_pos = keys.size();

  const std::uint8_t* next_key() {
    if (key_pos == keys.size()) {
      randombytes_buf(keys.data(), keys.size());
      key_pos = 0;
    }
    const auto* k = keys.data() + key_pos;
    key_pos += 4;
    return k;
  }

  bool try_lock() {
    if (write_held) return false;
    write_held = true;
    return true;
  }
  // (A waiter cancelled meanwhile takes nothing: the lock is then let go.)
  void unlock() {
    if (!(lock_waiters && lock_gate.try_send(boost::system::error_code{}))) write_held = false;
  }

  // A frame on its way out: its header, and the payload as it is written;
  // or, with the header empty, the frame whole in one buffer.
  struct Outgoing {
    FrameHeader h;
    std::string_view body;
    Opcode op = Opcode::Binary;
    std::size_t written = 0;  // of the header and the body together
  };

  // Up to this size a server's payload is copied behind its header, so the
  // frame goes out with one plain send instead of a gathering sendmsg (whose
  // vector the kernel copies in and walks); a client's masked copy always is.
  static constexpr std::size_t kCopiedPayload = 8 * 1024;

  // The frame in `whole`: its header, then the payload, masked with `key` if any.
  std::string_view make_whole(const FrameHeader& h, std::string_view payload, const std::uint8_t* key) {
    const std::size_t size = h.size + payload.size();
    // (The size is returned as asked: GCC 12's library hands a growing
    // string's new capacity to the writer as its size.)
    whole.resize_and_overwrite(size, [&](char* p, std::size_t) {
      std::memcpy(p, h.bytes, h.size);
      if (key) {
        copy_masked(p + h.size, payload.data(), payload.size(), key);
      } else if (!payload.empty()) {
        std::memcpy(p + h.size, payload.data(), payload.size());
      }
      return size;
    });
    return whole;
  }

  // Starts a frame (the lock must be held) and writes what the socket takes
  // at once: a result when the frame is done, none when the rest must wait
  // for finish_frame.
  // With `raw`, the payload is whole frames already, written as they are.
  std::optional<std::expected<void, Error>> start_frame(Opcode op, std::string_view payload, Outgoing& out,
                                                        bool raw = false) {
    if (write_broken || close_sent) return std::unexpected(Error{ErrorKind::Closed, {}});
    out.body = payload;
    out.op = op;
    out.written = 0;
    if (raw) {
      out.h.size = 0;
    } else {
      const std::uint8_t* key = role == Role::Client ? next_key() : nullptr;
      out.h = encode_header(op, payload.size(), key);
      if (key || payload.size() <= kCopiedPayload) {
        out.body = make_whole(out.h, payload, key);
        out.h.size = 0;
      }
    }
    if constexpr (TryWritable<Stream>) {
      // Most frames fit the socket's buffer: written here, without a wait.
      if (try_now) {
        boost::system::error_code ec;
        if (out.h.size == 0) {
          out.written = send_now(out.body, ec);
        } else {
          out.written = stream.write_some(buffers(out), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          out.written = 0;
        } else if (ec) {
          return end_frame(out, ec);
        }
        if (out.written == out.h.size + out.body.size()) return end_frame(out, {});
      }
    }
    return std::nullopt;
  }

  // One buffer written at once; on a plain socket by a send of our own, as
  // Asio's would (no signal for a peer gone), without its layers.
  std::size_t send_now(std::string_view b, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      for (;;) {
        const ssize_t n = ::send(stream.native_handle(), b.data(), b.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, asio::error::get_system_category());
        return 0;
      }
    } else {
      return stream.write_some(asio::buffer(b), ec);
    }
  }

  std::array<asio::const_buffer, 2> buffers(const Outgoing& out) const {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out.h.bytes, out.h.size), asio::buffer(out.body)};
    for (std::size_t skip = out.written; auto& b : bufs) {
      const std::size_t k = std::min(skip, b.size());
      b += k;
      skip -= k;
    }
    return bufs;
  }

  std::expected<void, Error> end_frame(const Outgoing& out, boost::system::error_code ec) {
    if (whole.capacity() > kReadChunk) [[unlikely]] std::string().swap(whole);
    if (ec) {
      write_broken = true;
      return std::unexpected(Error{ErrorKind::Write, ec.message()});
    }
    if (out.op == Opcode::Close) close_sent = true;
    return {};
  }

  // The rest of a frame the socket could not take at once.
  asio::awaitable<std::expected<void, Error>> finish_frame(Outgoing& out) {
    auto [ec, n] = co_await asio::async_write(stream, buffers(out), asio::as_tuple(asio::deferred));
    co_return end_frame(out, ec);
  }

  // Writes one frame; the lock must be held.
  asio::awaitable<std::expected<void, Error>> write_frame(Opcode op, std::string_view payload) {
    Outgoing out;
    if (auto done = start_frame(op, payload, out)) co_return std::move(*done);
    co_return co_await finish_frame(out);
  }

  // Writes what the reading half queued; the lock must be held.
  asio::awaitable<std::expected<void, Error>> flush_pending() {
    while (!write_broken && !close_sent && (pending_pong || pending_close)) {
      std::string payload;
      Opcode op = Opcode::Pong;
      if (pending_pong) {
        payload = std::move(*pending_pong);
        pending_pong.reset();
      } else {
        payload = std::move(*pending_close);
        pending_close.reset();
        op = Opcode::Close;
      }
      auto r = co_await write_frame(op, payload);
      if (!r) co_return r;
    }
    pending_pong.reset();
    co_return std::expected<void, Error>{};
  }

  // One frame of ours, then what the reader queued meanwhile.
  asio::awaitable<std::expected<void, Error>> send(Opcode op, std::string_view payload, bool raw = false) {
    if (!try_lock()) {
      ++lock_waiters;
      auto [ec] = co_await lock_gate.async_receive(asio::as_tuple(asio::use_awaitable));
      --lock_waiters;
      // Without an error the lock was handed on to this send.
      if (ec) co_return std::unexpected(Error{ErrorKind::Write, ec.message()});
    }
    Outgoing out;
    std::expected<void, Error> r;
    if (auto done = start_frame(op, payload, out, raw)) {
      r = std::move(*done);
    } else {
      r = co_await finish_frame(out);
    }
    if (r && (pending_pong || pending_close)) r = co_await flush_pending();
    unlock();
    co_return r;
  }

  // A frame begun without a coroutine (try_send) that send_rest finishes.
  Outgoing held;
  bool holding = false;        // the lock is held for it
  bool held_unfinished = false;  // the socket has not taken all of it yet

  // Writes a frame without a coroutine when no other write holds the lock,
  // the socket takes the frame whole and no answer waits: the result.
  // Otherwise none, and the caller awaits send_rest with the same frame.
  std::optional<std::expected<void, Error>> try_send(Opcode op, std::string_view payload, bool raw = false) {
    if (!try_lock()) return std::nullopt;
    auto done = start_frame(op, payload, held, raw);
    if (done && (!*done || !(pending_pong || pending_close))) {
      unlock();
      return std::move(*done);
    }
    holding = true;
    held_unfinished = !done;
    return std::nullopt;
  }

  // The rest of what try_send left: the frame whole when it could not take
  // the lock, else what the socket did not take and the answers queued.
  asio::awaitable<std::expected<void, Error>> send_rest(Opcode op, std::string_view payload, bool raw = false) {
    if (!holding) co_return co_await send(op, payload, raw);
    holding = false;
    std::expected<void, Error> r;
    if (held_unfinished) r = co_await finish_frame(held);
    if (r && (pending_pong || pending_close)) r = co_await flush_pending();
    unlock();
    co_return r;
  }

  // Writes the reader's answers now when no write is under way; otherwise
  // the write under way sends them when it is done.
  asio::awaitable<void> answer() {
    if (!try_lock()) co_return;
    (void)co_await flush_pending();
    unlock();
  }

  void queue_close(std::optional<std::uint16_t> code, std::string_view reason) {
    if (close_sent || pending_close) return;
    auto p = close_payload(code, reason);
    pending_close = p ? std::move(*p) : std::string();
  }

  // One step of a read, without I/O, into `m`: true when the bytes received
  // decide it (a message in `m`, or the failure in `error`), false when more
  // must be read first. `owed` is set when an answer to the peer was queued
  // (a pong, the closing handshake): the caller writes it with answer()
  // before anything else, and after a pong steps again.
  bool step(Message& m, std::optional<Error>& error, bool& owed) {
    owed = false;
    for (;;) {
      auto r = decoder.next(m);
      if (!r) {
        if (auto code = close_code_for(r.error().kind)) {
          queue_close(*code, to_string(r.error().kind));
          owed = true;
        }
        error = std::move(r.error());
        return true;
      }
      if (!*r) return false;
      switch (m.kind) {
        case MessageKind::Ping:
          // Only the latest ping needs its pong.
          pending_pong.emplace(m.data);
          owed = true;
          return false;
        case MessageKind::Pong: continue;
        case MessageKind::Close:
          // The closing handshake: the peer's code goes back to it.
          queue_close(m.code, {});
          owed = true;
          return true;
        case MessageKind::Text:
        case MessageKind::Binary: return true;
      }
    }
  }

  // step() for a relay that passes whole frames on as they came (see
  // Decoder::pass): Data with the run to send, Close with the peer's close
  // in `control`, Failed with the failure in `error`, More when more must
  // be read. Pings and closes are answered as step() answers them.
  Passing pass(Decoder::Run& run, Message& control, std::optional<Error>& error, bool& owed) {
    owed = false;
    for (;;) {
      ErrorKind failure = ErrorKind::Closed;
      const auto got = decoder.pass(run, control, failure);
      if (got == Decoder::Passed::More) return Passing::More;
      if (got == Decoder::Passed::Data) return Passing::Data;
      if (auto settled = settle(got, failure, control, error, owed)) return *settled;
    }
  }

  // What pass() makes of a control frame or a failure: none for a pong.
  std::optional<Passing> settle(Decoder::Passed got, ErrorKind failure, const Message& control,
                                std::optional<Error>& error, bool& owed) {
    if (got == Decoder::Passed::Failed) {
      if (auto code = close_code_for(failure)) {
        queue_close(*code, to_string(failure));
        owed = true;
      }
      error = Error{failure, {}};
      return Passing::Failed;
    }
    switch (control.kind) {
      case MessageKind::Ping:
        pending_pong.emplace(control.data);
        owed = true;
        return Passing::More;
      case MessageKind::Close:
        queue_close(control.code, {});
        owed = true;
        return Passing::Close;
      default: return std::nullopt;  // a pong
    }
  }

  // Whole frames written at once when no write is under way and no answer
  // waits: Sent when they all went, Untried when nothing was written (the
  // socket full), Left when only part went or the write failed, with what
  // try_send would have said in `left` (none: send_rest finishes it).
  enum class Now { Sent, Untried, Left };
  Now send_frames_now(std::string_view frames, std::optional<std::expected<void, Error>>& left)
    requires std::is_same_v<Stream, asio::ip::tcp::socket>
  {
    if (write_held || write_broken || close_sent || !try_now || pending_pong || pending_close) return Now::Untried;
    boost::system::error_code ec;
    const std::size_t n = send_now(frames, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Now::Untried;
    if (ec) {
      write_broken = true;
      left = std::unexpected(Error{ErrorKind::Write, ec.message()});
      return Now::Left;
    }
    if (n == frames.size()) return Now::Sent;
    // In part: the rest is send_rest's, under the lock, as after try_send.
    write_held = true;
    holding = true;
    held_unfinished = true;
    held.h.size = 0;
    held.body = frames;
    held.op = Opcode::Binary;
    held.written = static_cast<std::size_t>(n);
    left.reset();
    return Now::Left;
  }

  // A read that passes frames on to `dst` at once, for a relay whose two
  // websockets and their operations share one thread (nothing else may run
  // while the reactor calls it): the reactor's own call reads and steps,
  // and every run that `dst` takes whole at once goes there, counted,
  // without the read completing. It completes with the end of the stream or
  // a read error, or with the first step it cannot finish itself in `f`
  // (a control frame, a failure, a run `dst` could not take whole at once).
  // It commits what it reads itself.
  auto fill_forwarding(Shared& dst, Forwarding& f)
    requires std::is_same_v<Stream, asio::ip::tcp::socket>
  {
    return io::async_read_performing(
        stream,
        [this, &dst, &f](asio::detail::socket_type fd, io::detail::State* d) {
          return [this, &dst, &f, fd, d](boost::system::error_code& ec, std::size_t& bytes) {
            return forward(dst, f, fd, d, ec, bytes);
          };
        },
        asio::as_tuple(asio::deferred));
  }

  asio::detail::reactor_op::status forward(Shared& dst, Forwarding& f, asio::detail::socket_type fd,
                                           io::detail::State* d, boost::system::error_code& ec,
                                           std::size_t& bytes) {
    using Status = asio::detail::reactor_op::status;
    bytes = 0;
    for (;;) {
      auto room = decoder.prepare(std::max(kReadChunk, decoder.missing()));
      std::size_t n = 0;
      const Status read = io::detail::recv_draining(fd, d, asio::buffer(room.data(), room.size()), ec, n);
      if (read == Status::not_done) return Status::not_done;  // nothing there yet
      if (ec) return Status::done;
      decoder.commit(n);
      for (;;) {
        f.error.reset();
        const Passing got = pass(f.run, f.control, f.error, f.owed);
        if (got == Passing::More && !f.owed) break;
        f.tried = false;
        if (got == Passing::Data) {
          // Counted when taken, whether or not they get through.
          *f.count += f.run.messages;
          const Now now = dst.send_frames_now(f.run.bytes, f.sent);
          if (now == Now::Sent) continue;
          f.tried = now == Now::Left;
          f.counted = true;
        }
        f.got = got;
        f.have = true;
        return Status::done;
      }
      // Emptied: the next bytes come with the socket's next readiness.
      if (read == Status::done_and_exhausted) return Status::not_done;
    }
  }

  // Room for the next read, and the read into it; what came is then
  // counted with decoder.commit().
  auto fill() {
    auto room = decoder.prepare(std::max(kReadChunk, decoder.missing()));
    return read_some(asio::buffer(room.data(), room.size()));
  }

  // The next message into `m`, whose storage is reused.
  asio::awaitable<std::expected<void, Error>> read_into(Message& m) {
    for (;;) {
      std::optional<Error> error;
      bool owed = false;
      const bool decided = step(m, error, owed);
      if (owed) co_await answer();
      if (decided) {
        if (error) co_return std::unexpected(std::move(*error));
        co_return std::expected<void, Error>{};
      }
      if (owed) continue;
      auto [ec, n] = co_await fill();
      decoder.commit(n);
      if (ec == asio::error::eof) {
        if (n) continue;
        co_return std::unexpected(Error{ErrorKind::EndOfStream, {}});
      }
      if (ec) co_return std::unexpected(Error{ErrorKind::Read, ec.message()});
    }
  }

  // A plain socket's reads skip the recv that would only find it empty.
  // Deferred, so awaiting one costs no coroutine frame of its own.
  auto read_some(asio::mutable_buffer room) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      return io::async_read_some_draining(stream, room, asio::as_tuple(asio::deferred));
    } else {
      return stream.async_read_some(room, asio::as_tuple(asio::deferred));
    }
  }

  asio::awaitable<std::expected<Message, Error>> read() {
    Message m;
    auto r = co_await read_into(m);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(m);
  }
};

}  // namespace detail

template <class Stream>
class WriteHalf;

// The reading half: whole text and binary messages, and the peer's close.
// Pings are answered and pongs dropped on the way. After a close or an error
// every read fails.
template <class Stream>
class ReadHalf {
 public:
  // The connection lives as long as the read, even if the half does not.
  boost::asio::awaitable<std::expected<Message, Error>> read() { return run(s_); }
  // The same into `m`, reusing its storage: for a caller that reads many
  // messages. `m` must stay alive until the read is done.
  boost::asio::awaitable<std::expected<void, Error>> read_into(Message& m) { return run_into(s_, m); }
  // The steps of read_into, for a caller that keeps the websocket alive and
  // loops over them in a coroutine of its own (a relay between two of
  // them), so that a message costs no coroutine frame or share of the
  // connection of the read's (see Shared::step): step, answer() when it says
  // so, and when more is needed, fill() and filled() with the count it gave.
  bool step(Message& m, std::optional<Error>& error, bool& owed) { return s_->step(m, error, owed); }
  boost::asio::awaitable<void> answer() { return s_->answer(); }
  auto fill() { return s_->fill(); }
  void filled(std::size_t n) { s_->decoder.commit(n); }
  // The same steps for a relay that passes whole frames on as they came
  // (Shared::pass), with fill() and filled() as above and answer() when
  // `owed` is set; a run is sent on with WriteHalf::try_send_frames before
  // the next step.
  Passing pass(Decoder::Run& run, Message& control, std::optional<Error>& error, bool& owed) {
    return s_->pass(run, control, error, owed);
  }
  // fill() for such a relay on one thread, which passes on at once what
  // `dst` takes at once (Shared::fill_forwarding); it commits what it reads.
  auto fill_forwarding(WriteHalf<Stream>& dst, Forwarding& f) { return s_->fill_forwarding(*dst.s_, f); }

 private:
  template <class>
  friend class WebSocket;
  explicit ReadHalf(std::shared_ptr<detail::Shared<Stream>> s) : s_(std::move(s)) {}
  static boost::asio::awaitable<std::expected<Message, Error>> run(std::shared_ptr<detail::Shared<Stream>> s) {
    co_return co_await s->read();
  }
  static boost::asio::awaitable<std::expected<void, Error>> run_into(std::shared_ptr<detail::Shared<Stream>> s,
                                                                    Message& m) {
    co_return co_await s->read_into(m);
  }
  std::shared_ptr<detail::Shared<Stream>> s_;
};

inline Opcode data_opcode(MessageKind kind) { return kind == MessageKind::Text ? Opcode::Text : Opcode::Binary; }

// The writing half: one message per frame, written and flushed before the
// call returns.
template <class Stream>
class WriteHalf {
 public:
  // `data` must stay alive until the send is done.
  boost::asio::awaitable<std::expected<void, Error>> send(std::string_view data, MessageKind kind) {
    return write(data_opcode(kind), data);
  }
  // The same for a caller that keeps the websocket alive until the send is
  // done, written at once when it can be, without a coroutine: the result,
  // or none, and then send_rest must be awaited with the same data before
  // anything else is sent.
  std::optional<std::expected<void, Error>> try_send_kept(std::string_view data, MessageKind kind) {
    return s_->try_send(data_opcode(kind), data);
  }
  boost::asio::awaitable<std::expected<void, Error>> send_rest(std::string_view data, MessageKind kind) {
    return s_->send_rest(data_opcode(kind), data);
  }
  // Whole frames from a peer of the other side, as they came, like
  // try_send_kept and send_rest: the frames go between ours, never into one.
  std::optional<std::expected<void, Error>> try_send_frames(std::string_view frames) {
    return s_->try_send(Opcode::Binary, frames, true);
  }
  boost::asio::awaitable<std::expected<void, Error>> send_frames_rest(std::string_view frames) {
    return s_->send_rest(Opcode::Binary, frames, true);
  }
  boost::asio::awaitable<std::expected<void, Error>> send_text(std::string_view data) {
    return write(Opcode::Text, data);
  }
  boost::asio::awaitable<std::expected<void, Error>> send_binary(std::string_view data) {
    return write(Opcode::Binary, data);
  }
  boost::asio::awaitable<std::expected<void, Error>> ping(std::string_view payload = {}) {
    if (payload.size() > kMaxControlPayload) return fail(ErrorKind::ControlTooLong);
    return write(Opcode::Ping, payload);
  }
  // Sends a close frame; the peer's answer arrives on the reading half.
  // Nothing can be sent after it.
  boost::asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code = kCloseNormal,
                                                           std::string_view reason = {}) {
    auto p = close_payload(code, reason);
    if (!p) return fail(p.error().kind);
    return run(s_, Opcode::Close, std::move(*p));
  }
  bool close_sent() const { return s_->close_sent; }

 private:
  template <class>
  friend class WebSocket;
  template <class>
  friend class ReadHalf;
  explicit WriteHalf(std::shared_ptr<detail::Shared<Stream>> s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::expected<void, Error>> write(Opcode op, std::string_view payload) {
    return run(s_, op, payload);
  }
  static boost::asio::awaitable<std::expected<void, Error>> run(std::shared_ptr<detail::Shared<Stream>> s, Opcode op,
                                                               std::string_view payload) {
    co_return co_await s->send(op, payload);
  }
  static boost::asio::awaitable<std::expected<void, Error>> run(std::shared_ptr<detail::Shared<Stream>> s, Opcode op,
                                                               std::string payload) {
    co_return co_await s->send(op, payload);
  }
  static boost::asio::awaitable<std::expected<void, Error>> fail(ErrorKind k) {
    co_return std::unexpected(Error{k, {}});
  }
  std::shared_ptr<detail::Shared<Stream>> s_;
};

template <class Stream>
class WebSocket {
 public:
  // Opens the websocket over `stream`, reading `leftover` (the bytes that
  // arrived after the handshake head) before anything from the stream.
  static WebSocket open(Stream stream, Role role, std::string_view leftover = {}, Limits limits = {}) {
    auto s = std::make_shared<detail::Shared<Stream>>(std::move(stream), role, limits);
    if (!leftover.empty()) s->decoder.feed(leftover);
    return WebSocket(std::move(s));
  }

  ReadHalf<Stream> reader() const { return ReadHalf<Stream>(s_); }
  WriteHalf<Stream> writer() const { return WriteHalf<Stream>(s_); }

  boost::asio::awaitable<std::expected<Message, Error>> read() { return reader().read(); }
  boost::asio::awaitable<std::expected<void, Error>> send(std::string_view data, MessageKind kind) {
    return writer().send(data, kind);
  }
  boost::asio::awaitable<std::expected<void, Error>> ping(std::string_view payload = {}) {
    return writer().ping(payload);
  }
  boost::asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code = kCloseNormal,
                                                           std::string_view reason = {}) {
    return writer().close(code, reason);
  }

  Stream& stream() { return s_->stream; }

 private:
  explicit WebSocket(std::shared_ptr<detail::Shared<Stream>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::Shared<Stream>> s_;
};

}  // namespace net::ws
