#pragma once
// Socket steps of the relay's one-request connections, with fewer system
// calls than Asio's own ways to the same end:
//   - accepted and dialled sockets are non-blocking from accept4 and socket
//     flags, not from an ioctl each;
//   - they are known to be no duplicate of another descriptor, so closing one
//     needs no epoll_ctl DEL (the close takes it out of the epoll set);
//   - a loopback connect has mostly finished by the time connect() returns:
//     the request is written at once, and only a socket still connecting
//     waits for its EPOLLOUT (no poll and getsockopt after every connect);
//   - the first read of an answer just asked for can wait for the socket's
//     readiness instead of trying a recv that can only find it empty.
//
// Built on the epoll reactor's operation interface (Boost 1.81, Linux).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "net/draining_read.hpp"

// The reactor's internals below are those of this Boost; another must be
// checked against them before it builds.
static_assert(BOOST_VERSION / 100 == 1081, "relay sockets are written against Boost 1.81's epoll reactor");

namespace core::relay::sock {

namespace detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;

// The reactor state a socket or an acceptor keeps to itself: a socket's is
// protected, an acceptor's private, reached through an explicit
// instantiation (which may name private members).
template <class Socket>
struct Access : Socket {
  static auto& impl(Socket& s) { return s.*(&Access::impl_); }
};
using AcceptorImpl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                                  asio::any_io_executor>;
struct AcceptorTag {
  using type = AcceptorImpl asio::ip::tcp::acceptor::*;
  friend type member(AcceptorTag);
};
// (The friend it defines belongs to this namespace, the tag's.)
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};
template struct Reach<AcceptorTag, &asio::ip::tcp::acceptor::impl_>;
template <>
struct Access<asio::ip::tcp::acceptor> {
  static AcceptorImpl& impl(asio::ip::tcp::acceptor& a) { return a.*member(AcceptorTag{}); }
};

using net::io::detail::Cancel;
template <class Handler, class IoExecutor, class Perform>
using Op = net::io::detail::ReactorOp<Handler, IoExecutor, Perform>;

// True on this thread while an operation asked to wait first is being
// started: the reactor's try at once is then answered "not yet".
inline thread_local bool starting_waiting = false;

template <class Socket, class Perform, class Handler>
void start(Socket& s, int op_type, Perform perform, Handler& handler, bool wait_first = false) {
  auto& impl = Access<Socket>::impl(s).get_implementation();
  const auto io_ex = s.get_executor();
  auto& reactor = net::io::detail::reactor_for(impl.reactor_data_, io_ex);
  const bool is_continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);

  using O = Op<Handler, asio::any_io_executor, Perform>;
  typename O::ptr p = {asio::detail::addressof(handler), O::ptr::allocate(handler), 0};
  p.p = new (p.v) O(std::move(perform), handler, io_ex);
  if (impl.socket_ == ad::invalid_socket) {
    p.p->ec_ = asio::error::bad_descriptor;
    reactor.post_immediate_completion(p.p, is_continuation);
  } else {
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
    starting_waiting = wait_first;
    reactor.start_op(op_type, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    starting_waiting = false;
  }
  p.v = p.p = 0;
}

inline ad::reactor_op::status from_errno(boost::system::error_code& ec) {
  ec = boost::system::error_code(errno, asio::error::get_system_category());
  return ad::reactor_op::done;
}

}  // namespace detail

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Hands `fd`, a non-blocking stream socket of ours, to `socket`; on failure
// the descriptor is closed.
template <class Socket>
boost::system::error_code adopt(Socket& socket, const tcp& protocol, int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  auto& state = detail::Access<Socket>::impl(socket).get_implementation().state_;
  // Made here, so no other descriptor shares it, and non-blocking already
  // (without the user's say: blocking calls on it still block).
  state = static_cast<asio::detail::socket_ops::state_type>((state & ~asio::detail::socket_ops::possible_dup) |
                                                            asio::detail::socket_ops::internal_non_blocking);
  return {};
}

// A new non-blocking TCP socket for `protocol` in `socket`.
inline boost::system::error_code open(tcp::socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return boost::system::error_code(errno, asio::error::get_system_category());
  return adopt(socket, protocol, fd);
}

// Starts connecting `socket` (from open above) to `to`. Done or under way
// gives no error: what follows writes as soon as the socket can take it.
inline boost::system::error_code start_connect(tcp::socket& socket, const tcp::endpoint& to) {
  if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) return {};
  if (errno == EINPROGRESS || errno == EINTR) return {};
  return boost::system::error_code(errno, asio::error::get_system_category());
}

// The next connection on `listener`, non-blocking already, with its peer's
// address. A connection aborted before it was taken is skipped, as Asio's
// own accept does.
struct Accepted {
  int fd = -1;
  tcp::endpoint peer;
};
template <class Token>
auto async_accept(tcp::acceptor& listener, Accepted& out, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&listener, &out](auto handler) {
        const int lfd = listener.native_handle();
        auto perform = [lfd, &out](boost::system::error_code& ec, std::size_t&) {
          for (;;) {
            socklen_t len = static_cast<socklen_t>(out.peer.capacity());
            const int fd = ::accept4(lfd, out.peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
              out.fd = fd;
              out.peer.resize(len);
              ec = {};
              return asio::detail::reactor_op::done;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::detail::reactor_op::not_done;
            return detail::from_errno(ec);
          }
        };
        detail::start(listener, asio::detail::reactor::read_op, std::move(perform), handler);
      },
      token);
}

// Reads some bytes into `room`, as socket.async_read_some does, but waits for
// the socket's next readiness before the first recv: for the answer to a
// request just written, which cannot be there yet. Only for a socket whose
// every operation runs on the one thread that runs its reactor, so no
// readiness can be taken in between by another thread.
template <class Token>
auto async_read_after_wait(tcp::socket& socket, asio::mutable_buffer room, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, room](auto handler) {
        const int fd = socket.native_handle();
        auto perform = [fd, room](boost::system::error_code& ec, std::size_t& n) {
          if (detail::starting_waiting) return asio::detail::reactor_op::not_done;
          for (;;) {
            const auto got = ::recv(fd, room.data(), room.size(), 0);
            if (got >= 0) {
              n = static_cast<std::size_t>(got);
              ec = got == 0 && room.size() > 0 ? asio::error::eof : boost::system::error_code();
              return asio::detail::reactor_op::done;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::detail::reactor_op::not_done;
            return detail::from_errno(ec);
          }
        };
        detail::start(socket, asio::detail::reactor::read_op, std::move(perform), handler, true);
      },
      token);
}

}  // namespace core::relay::sock
