#pragma once
// The store generation and binding records, kept once beside the data and
// once in the credential store so that the two can be compared at open.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace core::profile {

// The generation as the credential store knows it; `pending` and `nonce` are
// there only while a move to a new generation is under way.
struct GenRecord {
  std::uint64_t gen = 0;
  std::optional<std::uint64_t> pending{};
  std::optional<std::string> nonce{};
  friend bool operator==(const GenRecord&, const GenRecord&) = default;
  friend constexpr auto json_record(json::tag<GenRecord>) {
    return json::record("GenRecord", json::field("gen", &GenRecord::gen),
                        json::field("pending", &GenRecord::pending, json::defaulted(), json::omit_if_none),
                        json::field("nonce", &GenRecord::nonce, json::defaulted(), json::omit_if_none));
  }
};

// The generation as the database holds it (sealed in `meta`).
struct DbGen {
  std::uint64_t gen = 0;
  std::string nonce;
  friend bool operator==(const DbGen&, const DbGen&) = default;
  friend constexpr auto json_record(json::tag<DbGen>) {
    return json::record("DbGen", json::field("gen", &DbGen::gen), json::field("nonce", &DbGen::nonce));
  }
};

// The account a profile belongs to.
struct Binding {
  std::string instance_id;
  std::string account_id;
  std::string handle;
  std::string origin;
  friend bool operator==(const Binding&, const Binding&) = default;
  friend constexpr auto json_record(json::tag<Binding>) {
    return json::record("Binding", json::field("instance_id", &Binding::instance_id),
                        json::field("account_id", &Binding::account_id), json::field("handle", &Binding::handle),
                        json::field("origin", &Binding::origin));
  }
};

}  // namespace core::profile
