#include "core/guild/index.hpp"

#include <span>

#include "base/log.hpp"

namespace core::guild {

std::string index_row_key(std::string_view origin, std::string_view guild_id) {
  std::string key;
  key.reserve(origin.size() + 1 + guild_id.size());
  key.append(origin).append("|").append(guild_id);
  return key;
}

std::expected<std::vector<std::uint8_t>, CoreError> seal_index_value(const profile::ProfileStore& store,
                                                                     std::string_view origin,
                                                                     const wire::IndexValue& value) {
  std::string text;
  text.reserve(128);
  json::append_json(text, value);
  return store.seal(kIndexTable, index_row_key(origin, value.full.guild.id),
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<IndexedGuild> open_index_row(const profile::ProfileStore& store, GuildIndexRow row) {
  auto plain = store.unseal(kIndexTable, index_row_key(row.origin, row.guild_id), row.sealed);
  if (!plain) {
    base::log::warn("vellum_core::guild", "guild index row does not unseal: skipped", {{"host", row.origin}});
    return std::nullopt;
  }
  auto value = json::from_json<wire::IndexValue>(plain->view());
  if (!value || value->full.guild.id != row.guild_id) return std::nullopt;
  return IndexedGuild{std::move(row.origin), std::move(value->user_id), std::move(value->full), row.ready_at};
}

}  // namespace core::guild
