#pragma once
// The sealed value of one guild index row: what the client last saw of a
// guild, so that it can be listed while its host is not connected. The
// row's origin is not repeated here: it enters the sealing through the row key.
#include <cstdint>
#include <string>

#include "core/wire/guild.hpp"
#include "json/record.hpp"

namespace core::wire {

struct IndexValue {
  std::uint32_t v = 1;  // layout version; any number reads
  std::string user_id;  // the local user on that host
  GuildFull full;
  friend bool operator==(const IndexValue&, const IndexValue&) = default;
  friend constexpr auto json_record(json::tag<IndexValue>) {
    return json::record("IndexValue", json::field("v", &IndexValue::v),
                        json::field("user_id", &IndexValue::user_id), json::field("full", &IndexValue::full));
  }
};

}  // namespace core::wire
