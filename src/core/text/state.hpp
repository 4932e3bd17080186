#pragma once
// The text module's memory, one per core: the sends that can still be
// cancelled, by nonce, and the time of the last typing notice let through per
// host text and channel. Each map has a mutex of its own, held for one
// look-up, insertion, removal or prune, never across a wait.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/sync/clock.hpp"
#include "core/sync/watch.hpp"

namespace core::text {

namespace asio = boost::asio;

class TextState;

// One registered send, as the registry keeps it.
struct PendingSend {
  std::uint64_t number = 0;
  sync::WatchSender<bool> cancel;  // true once cancelled; dropped: no cancel can come
};

// What a registration hands the send: it owns the registration, and
// releasing it (or dropping it) is the only way its entry leaves the map.
class PendingSendGuard {
 public:
  PendingSendGuard(PendingSendGuard&& o) noexcept
      : nonce_(std::exchange(o.nonce_, std::nullopt)), state_(o.state_), number_(o.number_), rx_(std::move(o.rx_)) {}
  PendingSendGuard& operator=(PendingSendGuard&&) = delete;
  PendingSendGuard(const PendingSendGuard&) = delete;
  PendingSendGuard& operator=(const PendingSendGuard&) = delete;
  ~PendingSendGuard() { release(); }

  // Removes the entry when it is still this registration's; once only.
  void release();

  // Completes when the send is cancelled. A signal that closes without a
  // cancel (released, replaced under its nonce, or a send without nonce)
  // never completes it: only the caller's own cancellation ends the wait.
  asio::awaitable<void> cancelled();

  std::uint64_t number() const noexcept { return number_; }
  const std::optional<std::string>& nonce() const noexcept { return nonce_; }

 private:
  friend class TextState;
  PendingSendGuard(std::optional<std::string> nonce, TextState& state, std::uint64_t number,
                   sync::WatchReceiver<bool> rx)
      : nonce_(std::move(nonce)), state_(&state), number_(number), rx_(std::move(rx)) {}

  std::optional<std::string> nonce_;
  TextState* state_;  // lives as long as the core, which the send holds
  std::uint64_t number_;
  sync::WatchReceiver<bool> rx_;
};

// Typing notices per host text and channel: one every 3 s at most.
inline constexpr std::chrono::seconds kTypingEvery{3};
// Above this many pairs, pairs whose time has passed are dropped.
inline constexpr std::size_t kTypingPruneAbove = 1024;

class TextState {
 public:
  TextState();
  TextState(const TextState&) = delete;
  TextState& operator=(const TextState&) = delete;

  // A fresh registration; with a nonce it takes the nonce's entry, closing
  // the signal of the send that held it before. Without one the signal is
  // closed from the start: nothing can find or cancel the send.
  PendingSendGuard register_pending_send(std::optional<std::string> nonce);
  // Fires the cancel of the send registered under the nonce; whether there was one.
  bool cancel_pending_send(std::string_view nonce);
  void release_pending_send(PendingSendGuard& guard) { guard.release(); }

  // True (and `now` recorded) when no notice for the pair was let through
  // during the last 3 s; false leaves the recorded time alone.
  bool typing_due(std::string_view host, std::string_view channel_id, sync::Clock::time_point now);

  std::size_t pending_count() const;
  // The number of the registration that holds the nonce's entry now.
  std::optional<std::uint64_t> pending_number(std::string_view nonce) const;
  std::size_t typing_count() const;

 private:
  friend class PendingSendGuard;
  void release(const std::string& nonce, std::uint64_t number);

  struct PairKey {
    std::string host, channel;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  // Keyed per core, so that the pages cannot choose texts that collide.
  struct KeyedHash {
    std::size_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
    std::size_t operator()(const PairKey& k) const noexcept;
  };
  struct TextHash : KeyedHash {
    using is_transparent = void;
  };

  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, PendingSend, TextHash, std::equal_to<>> pending_;
  std::atomic<std::uint64_t> next_number_{1};

  mutable std::mutex typing_mu_;
  std::unordered_map<PairKey, sync::Clock::time_point, KeyedHash> typing_;
};

}  // namespace core::text
