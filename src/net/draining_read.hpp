#pragma once
// A socket read that remembers when it emptied the socket. Asio starts every
// read with a recv on the spot; when the last read already took everything
// there was, that recv only answers EAGAIN, and on a connection that carries
// one message at a time (a websocket echo, a request and its answer) it is
// a third system call beside the recv and the send that do the work.
//
// A recv on a stream socket that fills less than its room has taken all the
// socket held, so the next read can wait for the socket's next readiness
// instead of trying first: the reactor is edge-triggered, and every later
// arrival is a new edge. The one thing such a recv can take unseen is the
// end of the stream, which the kernel swallows with the last bytes; no edge
// follows it, so a read waiting after it would wait for ever. So the reactor
// is also asked to report the peer's end (EPOLLRDHUP, added by enable_drain),
// and a short read is trusted only while the readiness it last reported
// holds no end, hang-up or error: an end that came before the recv either
// shows there or is still on its way as an edge that wakes the next read.
// The reactor's own flag is set under its lock by the read itself, so data
// arriving just after the recv still wakes the next read. Without
// enable_drain every read tries first, as Asio's own.
//
// (Asking the kernel for the bytes left with each read, TCP_INQ, does the
// same but needs recvmsg with a control message, which cost the relay more
// than the recv itself saved.)
//
// Built on the epoll reactor's operation interface (Boost 1.81, Linux).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/conditionally_enabled_mutex.hpp>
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

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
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

// The parts of a registered descriptor's state that the read looks at,
// private members reached through explicit instantiations (which may name
// them): the events the descriptor is registered for, its lock, and the
// readiness the reactor last reported for it (kept in the operation it is
// queued as, until the next report).
using State = ad::epoll_reactor::descriptor_state;
struct EventsTag {
  using type = std::uint32_t State::*;
  friend type member(EventsTag);
};
template struct Reach<EventsTag, &State::registered_events_>;
struct LockTag {
  using type = ad::conditionally_enabled_mutex State::*;
  friend type member(LockTag);
};
template struct Reach<LockTag, &State::mutex_>;
struct ReportedTag {
  using type = unsigned int ad::scheduler_operation::*;
  friend type member(ReportedTag);
};
template struct Reach<ReportedTag, &ad::scheduler_operation::task_result_>;
struct EpollTag {
  using type = int ad::epoll_reactor::*;
  friend type member(EpollTag);
};
template struct Reach<EpollTag, &ad::epoll_reactor::epoll_fd_>;

// (A C-style cast reaches the state's private base.)
inline unsigned int reported(State* d) { return ((ad::scheduler_operation*)d)->*member(ReportedTag{}); }

// Whether a short read may be trusted to have emptied the socket; called
// under the descriptor's lock, as every perform is. A report written by
// another thread's reactor meanwhile is followed by its own perform, which
// sets the reactor's flag again after this one.
inline bool short_read_drains(State* d) {
  constexpr std::uint32_t kEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  return d && (d->*member(EventsTag{}) & EPOLLRDHUP) && !(reported(d) & kEnded);
}

// One recv; done_and_exhausted when it emptied the socket.
inline ad::reactor_op::status recv_draining(ad::socket_type socket, State* d, asio::mutable_buffer room,
                                            boost::system::error_code& ec, std::size_t& bytes) {
  for (;;) {
    const ssize_t n = ::recv(socket, room.data(), room.size(), 0);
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
    return bytes < room.size() && short_read_drains(d) ? ad::reactor_op::done_and_exhausted : ad::reactor_op::done;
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

// A read operation on `s` whose work is make(socket, state): a callable as
// ReactorOp takes it. `some` is false for a read of nothing, which
// completes at once.
template <class Handler, class Make>
void start_with(asio::ip::tcp::socket& s, Make make, bool some, Handler& handler) {
  auto& object = SocketAccess::impl(s);
  auto& impl = object.get_implementation();
  const auto io_ex = s.get_executor();
  auto& reactor = reactor_for(impl.reactor_data_, io_ex);
  const bool is_continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);

  auto perform = make(impl.socket_, impl.reactor_data_);
  using Op = ReactorOp<Handler, asio::any_io_executor, decltype(perform)>;
  typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(std::move(perform), handler, io_ex);
  if (slot.is_connected())
    p.p->cancellation_key_ =
        &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_, ad::reactor::read_op);
  const bool ready = some && ((impl.state_ & ad::socket_ops::non_blocking) ||
                                         ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true,
                                                                                   p.p->ec_));
  if (ready)
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
  else
    reactor.post_immediate_completion(p.p, is_continuation);
  p.v = p.p = 0;
}

template <class Handler>
void start(asio::ip::tcp::socket& s, asio::mutable_buffer room, Handler& handler) {
  start_with(
      s,
      [room](ad::socket_type socket, State* d) {
        return [socket, d, room](boost::system::error_code& ec, std::size_t& bytes) {
          return recv_draining(socket, d, room, ec, bytes);
        };
      },
      room.size() > 0, handler);
}

}  // namespace detail

// Has the reactor report the peer's end of the stream too: what lets the
// reads below skip their first recv. Without it they read as Asio's own.
// For an open socket, before its first read.
inline void enable_drain(boost::asio::ip::tcp::socket& s) {
  namespace ad = boost::asio::detail;
  auto& impl = detail::SocketAccess::impl(s).get_implementation();
  detail::State* d = impl.reactor_data_;
  if (!d) return;
  auto& reactor = detail::reactor_for(d, s.get_executor());
  ad::conditionally_enabled_mutex::scoped_lock lock(d->*member(detail::LockTag{}));
  auto& events = d->*member(detail::EventsTag{});
  // A descriptor the reactor could not register is left as it is.
  if (events == 0 || (events & EPOLLRDHUP)) return;
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP;
  ev.data.ptr = d;
  // Kept in the registered events, so the reactor's own changes (adding
  // EPOLLOUT) keep it.
  if (::epoll_ctl(reactor.*member(detail::EpollTag{}), EPOLL_CTL_MOD, impl.socket_, &ev) == 0) events = ev.events;
}

// Reads some bytes into `room`, as socket.async_read_some does.
template <class Token>
auto async_read_some_draining(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer room, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s](auto handler, boost::asio::mutable_buffer r) { detail::start(s, r, handler); }, token, room);
}

// A read whose work is the caller's: make(socket, state) gives the callable
// that the reactor calls at once and on each readiness of the socket, with
// the descriptor's lock held, as perform(error, count) -> reactor status;
// the read completes with that error and count when it says done. (The
// state is the socket's reactor state, for short_read_drains.)
template <class Make, class Token>
auto async_read_performing(boost::asio::ip::tcp::socket& s, Make make, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s](auto handler, Make m) { detail::start_with(s, std::move(m), true, handler); }, token, std::move(make));
}

}  // namespace net::io
