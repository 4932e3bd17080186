#pragma once
// A TCP stream with one deadline for whatever runs on it, under the TLS
// layer of every connection. An operation still running when the deadline
// passes, or started after it, ends with beast::error::timeout and the
// socket is closed, as with beast's tcp_stream. Unlike that stream, the
// timer is not re-armed for every read and write: a wait already pending
// that ends no later than the new deadline is kept, and when it ends early
// it waits again for the rest. A pooled connection thus leaves the timer
// alone from one request to the next.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace net::client::detail {

class DeadlineStream {
  struct Impl;

 public:
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;
  using lowest_layer_type = boost::asio::ip::tcp::socket;  // what the TLS layer asks for

  explicit DeadlineStream(boost::asio::ip::tcp::socket sock) : impl_(std::make_shared<Impl>(std::move(sock))) {}

  executor_type get_executor() noexcept { return impl_->sock.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return impl_->sock; }
  lowest_layer_type& lowest_layer() noexcept { return impl_->sock; }

  void expires_at(clock::time_point t) { impl_->set_deadline(t, impl_); }

  // Moves the socket to another executor's context, with no deadline set.
  // Only while nothing is pending on the stream but the timer's wait, which
  // ends aborted on the old context. On failure the socket is closed.
  boost::system::error_code rehome(const executor_type& ex) {
    boost::system::error_code ec;
    const auto protocol = impl_->sock.local_endpoint(ec).protocol();
    if (ec) return fail_rehome(ec);
    const auto fd = impl_->sock.release(ec);
    if (ec) return fail_rehome(ec);
    boost::asio::ip::tcp::socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return fail_rehome(ec);
    }
    impl_->timer.cancel();
    impl_ = std::make_shared<Impl>(std::move(moved));
    return {};
  }
  void expires_after(clock::duration d) { expires_at(clock::now() + d); }
  void expires_never() { impl_->deadline = clock::time_point::max(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_](auto handler, const Buffers& b) mutable {
          if (impl->past_deadline()) return fail(std::move(impl), std::move(handler));
          auto& sock = impl->sock;
          sock.async_read_some(b, Mapped<decltype(handler)>{std::move(impl), std::move(handler)});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_](auto handler, const Buffers& b) mutable {
          if (impl->past_deadline()) return fail(std::move(impl), std::move(handler));
          auto& sock = impl->sock;
          sock.async_write_some(b, Mapped<decltype(handler)>{std::move(impl), std::move(handler)});
        },
        token, buffers);
  }

  // Waits until the socket is ready for `w`, under the same deadline.
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type w, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl = impl_](auto handler, boost::asio::socket_base::wait_type what) mutable {
          if (impl->past_deadline()) {
            auto ex = impl->sock.get_executor();
            return boost::asio::post(ex, boost::asio::append(std::move(handler),
                                                             boost::system::error_code(boost::beast::error::timeout)));
          }
          auto& sock = impl->sock;
          sock.async_wait(what, Mapped<decltype(handler)>{std::move(impl), std::move(handler)});
        },
        token, w);
  }

  // For a layer above that uses the socket itself: true (and the socket
  // closed) once the deadline has passed; expired() tells it was the deadline.
  bool past_deadline() { return impl_->past_deadline(); }
  bool expired() const noexcept { return impl_->expired; }

  // Completion handler of a socket operation: a failure after the deadline
  // closed the socket is the deadline's.
  template <class Handler>
  struct Mapped {
    template <class... Rest>  // a byte count, or nothing for a wait
    void operator()(boost::system::error_code ec, Rest... rest) {
      const auto keep = std::move(impl);
      if (ec && keep->expired) ec = boost::beast::error::timeout;
      std::move(handler)(ec, rest...);
    }
    std::shared_ptr<Impl> impl;
    Handler handler;
  };

 private:
  struct Impl {
    explicit Impl(boost::asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}

    // Closes the socket once the deadline has passed.
    bool past_deadline() {
      if (!expired && (deadline == clock::time_point::max() || clock::now() < deadline)) return false;
      expire();
      return true;
    }

    void expire() {
      expired = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    }

    void set_deadline(clock::time_point t, const std::shared_ptr<Impl>& self) {
      deadline = t;
      if (t == clock::time_point::max() || waiting_until <= t) return;
      wait_until(t, self);
    }

    void wait_until(clock::time_point t, const std::shared_ptr<Impl>& self) {
      waiting_until = t;
      timer.expires_at(t);  // a wait already pending ends as aborted and is ignored
      timer.async_wait([weak = std::weak_ptr<Impl>(self)](boost::system::error_code ec) {
        if (ec) return;
        if (auto me = weak.lock()) me->on_timer(me);
      });
    }

    void on_timer(const std::shared_ptr<Impl>& self) {
      waiting_until = clock::time_point::max();
      if (deadline == clock::time_point::max()) return;
      if (clock::now() < deadline) return wait_until(deadline, self);
      expire();
    }

    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer;
    clock::time_point deadline = clock::time_point::max();
    clock::time_point waiting_until = clock::time_point::max();  // max: no wait pending
    bool expired = false;
  };

  boost::system::error_code fail_rehome(boost::system::error_code ec) {
    impl_->expire();
    return ec;
  }

  template <class Handler>
  static void fail(std::shared_ptr<Impl> impl, Handler handler) {
    auto ex = impl->sock.get_executor();
    boost::asio::post(ex, boost::asio::append(std::move(handler),
                                              boost::system::error_code(boost::beast::error::timeout), std::size_t{0}));
  }

  std::shared_ptr<Impl> impl_;
};

// What beast calls to close a stream that failed (a websocket's close).
inline void beast_close_socket(DeadlineStream& s) {
  boost::system::error_code ignored;
  s.socket().close(ignored);
}

// The websocket's closing handshake ends with the TCP teardown of the socket.
inline void teardown(boost::beast::role_type role, DeadlineStream& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, DeadlineStream& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace net::client::detail

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, net::client::detail::DeadlineStream::Mapped<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const net::client::detail::DeadlineStream::Mapped<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const net::client::detail::DeadlineStream::Mapped<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
