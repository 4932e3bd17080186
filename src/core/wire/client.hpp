#pragma once
// Two small bodies the core sends: the identity-token request and this
// client's description in the gateway's and the account stream's frames.
#include "json/record.hpp"

#include <cstdint>
#include <string>

namespace core::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;

struct IdTokenReq {
  std::string aud;
  std::string nonce;
  friend bool operator==(const IdTokenReq&, const IdTokenReq&) = default;
  friend constexpr auto json_record(json::tag<IdTokenReq>) {
    return json::record("IdTokenReq", json::field("aud", &IdTokenReq::aud), json::field("nonce", &IdTokenReq::nonce));
  }
  std::string serialize() const { return json::to_json(*this); }
};

struct ClientInfo {
  std::string version;  // the program's version
  std::uint32_t proto = kProtocolVersion;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
  friend constexpr auto json_record(json::tag<ClientInfo>) {
    return json::record("ClientInfo", json::field("version", &ClientInfo::version),
                        json::field("proto", &ClientInfo::proto));
  }
};

}  // namespace core::wire
