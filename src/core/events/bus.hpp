#pragma once
// The core's event bus: a broadcast channel of shared, immutable CoreEvents.
#include <cstddef>
#include <memory>

#include "core/sync/broadcast.hpp"

namespace core::events {

struct CoreEvent;  // core/events/events.hpp

// Every receiver reads the same stored event; nobody may change it.
using EventPtr = std::shared_ptr<const CoreEvent>;
using Receiver = sync::BroadcastReceiver<EventPtr>;

inline constexpr std::size_t kBusCapacity = 1024;

class EventBus {
 public:
  EventBus() : tx_(kBusCapacity) {}

  // Never waits; without receivers the event is dropped unseen.
  void publish(EventPtr event) { tx_.publish(std::move(event)); }

  // A receiver that sees every event published from now on.
  Receiver subscribe() { return tx_.subscribe(); }

  std::size_t receiver_count() const noexcept { return tx_.receiver_count(); }

  // Receivers end with Closed after reading what remains; also done on destruction.
  void close() { tx_.close(); }

 private:
  sync::BroadcastSender<EventPtr> tx_;
};

// Publishes one event; skips building the shared copy when nobody listens.
void emit(EventBus& bus, CoreEvent event);

}  // namespace core::events
