#pragma once
// A socket read that remembers when it emptied the socket. Asio starts every
// read with a recv on the spot; when the last read already took everything
// there was, that recv only answers EAGAIN, and on a connection that carries
// one message at a time (a websocket echo, a request and its answer) it is
// a third system call beside the recv and the send that do the work. This
// read asks the kernel, with each read, how much is left (TCP_INQ, turned on
// by enable_inq): when nothing is, it tells the reactor that the socket is
// empty, and the next read waits for the socket's next readiness instead of
// trying first. The kernel counts the end of the stream as something left,
// so a read that took the last bytes and the end together is followed by one
// that tries at once and sees the end (no readiness would ever come for it).
// The reactor's own flag is set under its lock by the read itself, so data
// arriving just after the recv still wakes the next read. Without TCP_INQ
// every read tries first, as Asio's own.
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
#include <boost/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

static_assert(BOOST_VERSION / 100 == 1081, "the draining read is written against Boost 1.81's epoll reactor");

namespace net::io {

namespace detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;

// The socket's reactor state, which basic_socket keeps to itself.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& impl(asio::ip::tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

// One reactor operation whose work is `Perform`: called at once when the
// reactor may try (unless it asks to wait first) and again on each readiness;
// it returns the reactor's status and fills the error and the count.
template <class Handler, class IoExecutor, class Perform>
class ReactorOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReactorOp);

  ReactorOp(Perform perform, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &ReactorOp::do_perform, &ReactorOp::do_complete),
        perform_(std::move(perform)),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<ReactorOp*>(base);
    return o->perform_(o->ec_, o->bytes_transferred_);
  }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReactorOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Perform perform_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation, as Asio's own socket operations have it.
class Cancel {
 public:
  Cancel(ad::reactor* r, ad::reactor::per_descriptor_data* d, ad::socket_type s, int op_type)
      : reactor_(r), data_(d), socket_(s), op_type_(op_type) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(socket_, *data_, op_type_, this);
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  ad::socket_type socket_;
  int op_type_;
};

// A private member named by an explicit instantiation (which may name one);
// the friend it defines belongs to this namespace, so its tags must too.
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};

// One recv that also asks the kernel how much it still holds.
inline ad::reactor_op::status recv_draining(ad::socket_type socket, asio::mutable_buffer room,
                                            boost::system::error_code& ec, std::size_t& bytes) {
  iovec iov{room.data(), room.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  for (;;) {
    const ssize_t n = ::recvmsg(socket, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ad::reactor_op::not_done;
      ec = boost::system::error_code(errno, asio::error::get_system_category());
      bytes = 0;
      return ad::reactor_op::done;
    }
    bytes = static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      return ad::reactor_op::done;
    }
    ec = {};
    int left = -1;  // unknown without TCP_INQ
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) std::memcpy(&left, CMSG_DATA(c), sizeof left);
    }
    return left == 0 ? ad::reactor_op::done_and_exhausted : ad::reactor_op::done;
  }
}

// The reactor a registered descriptor's state names, a private member
// reached through an explicit instantiation (which may name one): no look-up
// of the service by its type, under the registry's lock, for every operation.
struct ReactorTag {
  using type = ad::epoll_reactor* ad::epoll_reactor::descriptor_state::*;
  friend type member(ReactorTag);
};
template struct Reach<ReactorTag, &ad::epoll_reactor::descriptor_state::reactor_>;

// A socket that is not open has no state: its reactor is looked up.
inline ad::reactor& reactor_for(ad::reactor::per_descriptor_data data, const asio::any_io_executor& ex) {
  if (data) return *(data->*member(ReactorTag{}));
  return asio::use_service<ad::reactor>(asio::query(ex, asio::execution::context));
}

template <class Handler>
void start(asio::ip::tcp::socket& s, asio::mutable_buffer room, Handler& handler) {
  auto& object = SocketAccess::impl(s);
  auto& impl = object.get_implementation();
  const auto io_ex = s.get_executor();
  auto& reactor = reactor_for(impl.reactor_data_, io_ex);
  const bool is_continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);

  auto perform = [socket = impl.socket_, room](boost::system::error_code& ec, std::size_t& bytes) {
    return recv_draining(socket, room, ec, bytes);
  };
  using Op = ReactorOp<Handler, asio::any_io_executor, decltype(perform)>;
  typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(std::move(perform), handler, io_ex);
  if (slot.is_connected())
    p.p->cancellation_key_ =
        &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_, ad::reactor::read_op);
  const bool ready = room.size() > 0 && ((impl.state_ & ad::socket_ops::non_blocking) ||
                                         ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true,
                                                                                   p.p->ec_));
  if (ready)
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
  else
    reactor.post_immediate_completion(p.p, is_continuation);
  p.v = p.p = 0;
}

}  // namespace detail

// Has the kernel say, with each read, how much it still holds: what lets the
// reads below skip their first recv. Without it they read as Asio's own.
inline void enable_inq(boost::asio::ip::tcp::socket& s) {
  const int one = 1;
  (void)::setsockopt(s.native_handle(), SOL_TCP, TCP_INQ, &one, sizeof one);
}

// Reads some bytes into `room`, as socket.async_read_some does.
template <class Token>
auto async_read_some_draining(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer room, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s](auto handler, boost::asio::mutable_buffer r) { detail::start(s, r, handler); }, token, room);
}

}  // namespace net::io
