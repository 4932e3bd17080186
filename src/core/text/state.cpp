/*
 * Tracks the sends that can still be cancelled and limits how often a typing notice passes.
 * Registering a send with a nonce stores the sending end of a signal in a map and gives the
 * receiving end to a guard; a cancel fires the stored end, and the guard's release takes the entry
 * out. The registration number tells apart sends that used the same nonce.
 */
#include "core/text/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <functional>

namespace core::text {

void PendingSendGuard::release() {
  if (!nonce_) return;
  // The nonce is emptied before the call, so a second release, or the destructor after an explicit
  // one, returns at the check above.
  const std::string nonce = std::move(*nonce_);
  nonce_.reset();
  state_->release(nonce, number_);
}

asio::awaitable<void> PendingSendGuard::cancelled() {
  for (;;) {
    if (*rx_.borrow_and_update()) co_return;
    if (!co_await rx_.changed()) break;
  }
  // A cancel sent just before the signal closed still counts.
  if (*rx_.borrow()) co_return;
  // Closed without a cancel: wait until the race this runs in ends.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Cancelling this wait makes it throw, so it never looks like a cancelled send.
  co_await never.async_wait(asio::use_awaitable);
}

std::size_t TextState::KeyedHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s) ^ seed;
}

std::size_t TextState::KeyedHash::operator()(const PairKey& k) const noexcept {
  const std::size_t h = std::hash<std::string_view>{}(k.host) ^ seed;
  // The shifts make the order count: with a plain xor, swapping host and channel would give the
  // same hash.
  return h ^ (std::hash<std::string_view>{}(k.channel) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

namespace {
std::size_t random_seed() {
  std::size_t s = 0;
  randombytes_buf(&s, sizeof s);
  return s;
}
}  // namespace

TextState::TextState()
    : pending_(0, TextHash{{random_seed()}}), typing_(0, KeyedHash{random_seed()}) {}

PendingSendGuard TextState::register_pending_send(std::optional<std::string> nonce) {
  sync::WatchSender<bool> tx(false);
  auto rx = tx.subscribe();
  const auto number = next_number_.fetch_add(1, std::memory_order_relaxed);
  if (!nonce) return PendingSendGuard(std::nullopt, *this, number, std::move(rx));  // `tx` closes here
  std::optional<PendingSend> replaced;  // its signal closes after the lock
  {
    std::lock_guard l(pending_mu_);
    // emplace leaves an existing key alone, so the older entry has to go first.
    if (auto it = pending_.find(*nonce); it != pending_.end()) {
      replaced.emplace(std::move(it->second));
      pending_.erase(it);
    }
    pending_.emplace(*nonce, PendingSend{number, std::move(tx)});
  }
  return PendingSendGuard(std::move(nonce), *this, number, std::move(rx));
}

bool TextState::cancel_pending_send(std::string_view nonce) {
  std::lock_guard l(pending_mu_);
  auto it = pending_.find(nonce);
  if (it == pending_.end()) return false;
  it->second.cancel.send(true);
  return true;
}

void TextState::release(const std::string& nonce, std::uint64_t number) {
  std::optional<PendingSend> gone;  // its signal closes after the lock
  std::lock_guard l(pending_mu_);
  auto it = pending_.find(nonce);
  // If one nonce was registered as 1 and then as 2, the release of 1 finds number 2 here and
  // leaves it.
  if (it == pending_.end() || it->second.number != number) return;
  gone.emplace(std::move(it->second));
  pending_.erase(it);
}

bool TextState::typing_due(std::string_view host, std::string_view channel_id, sync::Clock::time_point now) {
  PairKey key{std::string(host), std::string(channel_id)};
  std::lock_guard l(typing_mu_);
  auto it = typing_.find(key);
  if (it != typing_.end() && now - it->second < kTypingEvery) return false;
  if (typing_.size() > kTypingPruneAbove) {
    std::erase_if(typing_, [&](const auto& e) { return now - e.second >= kTypingEvery; });
    // The prune may have erased the element behind the iterator: a known pair that gets this far
    // is at least 3 s old itself.
    it = typing_.find(key);
  }
  if (it == typing_.end()) {
    typing_.emplace(std::move(key), now);
  } else {
    it->second = now;
  }
  return true;
}

std::size_t TextState::pending_count() const {
  std::lock_guard l(pending_mu_);
  return pending_.size();
}

std::optional<std::uint64_t> TextState::pending_number(std::string_view nonce) const {
  std::lock_guard l(pending_mu_);
  auto it = pending_.find(nonce);
  if (it == pending_.end()) return std::nullopt;
  return it->second.number;
}

std::size_t TextState::typing_count() const {
  std::lock_guard l(typing_mu_);
  return typing_.size();
}

}  // namespace core::text
