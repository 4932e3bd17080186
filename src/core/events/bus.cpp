/*
 * Hands an event to the bus as one shared allocation, and reads its type text from the same table
 * that the JSON codec uses.
 */
#include "core/events/bus.hpp"

#include <algorithm>

#include "core/events/events.hpp"

namespace core::events {

void emit(EventBus& bus, CoreEvent event) {
  if (bus.receiver_count() == 0) return;
  bus.publish(std::make_shared<const CoreEvent>(std::move(event)));
}

std::string_view type_name(const CoreEvent& e) noexcept {
  // Needs the names in the variant's order: GuildReady has index 3, so "guild.ready".
  return json::Codec<CoreEvent>::decl.names[e.index()];
}

void serialize(const CoreEvent& e, std::string& out) { json::append_json(out, e); }

CoreEvent upload_progress(std::string nonce, std::uint64_t sent, std::uint64_t total) {
  return UploadProgress{std::move(nonce), std::min(sent, total), total};
}

}  // namespace core::events
