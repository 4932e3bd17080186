/*
 * Turns a host name into the endpoints a connection may use. lookup normalises the name, takes
 * candidates from the override map, the test maps or the system, and passes them through the
 * address guard; resolve wraps its refusals for another caller. The system call blocks, so it runs
 * on a separate pool while the coroutine waits, and a cancelled wait does not stop it. The maps
 * are not changed after construction, while the sequence counters have a mutex and the lookup
 * count is atomic.
 */
#include "net/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "base/runtime.hpp"
#include "net/guard.hpp"
#include "proto/name.hpp"

namespace net::resolver {

namespace asio = boost::asio;

std::expected<std::string, ResolveError> normalize_name(std::string_view name) {
  auto lower = ascii_lower(name);
  if (!proto::name::parse_instance_name(lower)) return std::unexpected(ResolveError::invalid_name(std::string(name)));
  return lower;
}

std::expected<Endpoints, std::string> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which has to be read before another call
    // changes it.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return std::unexpected(std::move(text));
  }
  Endpoints out;
  // Entries of other families are skipped, so a successful call can still give an empty list;
  // lookup turns that into an error.
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      ip::tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      ep.port(0);
      out.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      ip::tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      ep.port(0);
      out.push_back(ep);
    }
  }
  freeaddrinfo(res);
  return out;
}

namespace {

using Answer = std::expected<Endpoints, std::string>;

// Runs a blocking call on the blocking pool. A cancelled wait completes at
// once with operation_aborted; the call runs to its end and its answer is
// dropped.
asio::awaitable<Answer> abandonable_lookup(Resolver::SystemLookup fn, std::string name) {
  auto init = [](auto handler, Resolver::SystemLookup fn, std::string name) {
    using Handler = decltype(handler);
    struct State {
      // Guards handler, which is taken exactly once: the cancellation or the answer, whichever
      // locks first, empties it, and the other finds nothing to complete.
      std::mutex mu;
      std::optional<Handler> handler;
    };
    auto state = std::make_shared<State>();
    // The slot and executor have to be read before the handler is moved into the state.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    state->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([state, ex](asio::cancellation_type) {
        std::unique_lock lock(state->mu);
        if (!state->handler) return;
        auto h = std::move(*state->handler);
        state->handler.reset();
        lock.unlock();
        // Posted rather than called, so the coroutine does not resume inside the code that emits
        // the cancellation. The awaiting coroutine sees the error as a thrown system_error, and
        // the empty Answer is not used.
        asio::post(ex, asio::append(std::move(h), asio::error::operation_aborted, Answer{}));
      });
    }
    // The tracked executor keeps the runtime from finishing under the call.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    base::Away away(ex);
    asio::post(base::blocking_pool(), [state, slot, work, fn = std::move(fn), name = std::move(name),
                                       away = std::move(away)]() mutable {
      Answer answer;
      // An exception from the lookup function becomes an ordinary failure text instead of escaping
      // into the pool's thread.
      try {
        answer = fn(name);
      } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
      }
      {
        // Moving the tracked executor into this block ends its hold right after the post, before
        // away.release(), not when the pool destroys the job.
        const auto answer_to = std::move(work);
        asio::post(answer_to, [state, slot, answer = std::move(answer)]() mutable {
          std::unique_lock lock(state->mu);
          if (!state->handler) return;
          auto h = std::move(*state->handler);
          state->handler.reset();
          lock.unlock();
          // Cleared before the handler runs, because the resumed coroutine may use the same slot
          // for its next operation, and clearing later would remove that one's cancellation.
          if (slot.is_connected()) slot.clear();
          std::move(h)(boost::system::error_code{}, std::move(answer));
        });
      }
      away.release();
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Answer)>(
      init, asio::use_awaitable, std::move(fn), std::move(name));
}

}  // namespace

Resolver::Resolver(const NetConfig& c)
    : allow_addresses_(c.allow_addresses),
      trusted_hosts_(c.trusted_hosts),
      override_map_(c.override_map),
      sequence_map_(c.sequence_map),
      test_map_(c.test_map),
      allow_private_(c.allow_private),
      system_lookup_(system_lookup) {}

// Walks the name's list one step per query and then repeats the last entry: with two addresses,
// queries 0, 1, 2 give indexes 0, 1, 1.
std::optional<ip::tcp::endpoint> Resolver::next_sequence_address(const std::string& name) const {
  auto it = sequence_map_.find(name);
  if (it == sequence_map_.end()) return std::nullopt;
  std::uint64_t n;
  {
    std::lock_guard lock(counters_mu_);
    n = counters_[name]++;
  }
  const auto& list = it->second;
  // Needed before list.size() - 1, which would wrap around for an empty list.
  if (list.empty()) return std::nullopt;
  return list[std::min<std::uint64_t>(n, list.size() - 1)];
}

asio::awaitable<std::expected<Endpoints, ResolveError>> Resolver::lookup(std::string raw) const {
  auto normal = normalize_name(raw);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // The maps are searched with this lower-case form, so a key containing capitals would not match.
  const std::string& name = *normal;

  Endpoints candidates;
  bool trusted = false;
  // An override wins over the other sources: it uses up no sequence step, adds no system lookup,
  // and counts as trusted whatever the host rules say.
  if (auto o = override_map_.find(name); o != override_map_.end()) {
    candidates.push_back(o->second);
    trusted = true;
  } else if (test_map_) {
    if (auto seq = next_sequence_address(name)) {
      candidates.push_back(*seq);
    } else if (auto t = test_map_->find(name); t != test_map_->end()) {
      candidates.push_back(t->second);
    } else {
      // With a test map configured, an unknown name fails here and does not fall through to the
      // system.
      co_return std::unexpected(ResolveError::not_in_test_map(name));
    }
    trusted = HostRule::any_matches(trusted_hosts_, name);
  } else {
    system_dns_lookups_.fetch_add(1, std::memory_order_relaxed);
    // The function and name are passed by value, so an abandoned call can finish after this
    // coroutine and the resolver are gone.
    auto answer = co_await abandonable_lookup(system_lookup_, name);
    if (!answer) co_return std::unexpected(ResolveError::system(name, std::move(answer.error())));
    if (answer->empty()) co_return std::unexpected(ResolveError::system(name, "no addresses"));
    candidates = std::move(*answer);
    trusted = HostRule::any_matches(trusted_hosts_, name);
  }

  Endpoints kept;
  // Filters address by address: if one of two candidates is refused, the other is still returned.
  for (const auto& ep : candidates)
    if (guard::address_allowed(ep.address(), trusted, allow_private_, allow_addresses_)) kept.push_back(ep);
  // Candidates cannot be empty here, so an empty result means the guard refused them all, and the
  // error lists each one.
  if (kept.empty()) {
    std::vector<ip::address> addrs;
    for (const auto& ep : candidates) addrs.push_back(ep.address());
    co_return std::unexpected(ResolveError::blocked(name, std::move(addrs)));
  }
  co_return kept;
}

asio::awaitable<std::expected<Endpoints, Failure>> Resolver::resolve(std::string name) const {
  auto r = co_await lookup(std::move(name));
  if (!r) co_return std::unexpected(Failure::resolve(std::move(r.error())));
  co_return std::move(*r);
}

}  // namespace net::resolver
