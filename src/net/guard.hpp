#pragma once
// The outbound guard: which IP addresses a connection may go to.
#include <expected>
#include <span>

#include "net/errors.hpp"

namespace net::resolver {
class Resolver;
}

namespace net::guard {

// The IPv4 address an IPv6 address carries (mapped ::ffff:0:0/96, NAT64
// 64:ff9b::/96, or compatible ::a.b.c.d other than :: and ::1), if any.
std::optional<ip::address_v4> embedded_v4(const ip::address_v6& a);

// Unspecified, broadcast and multicast addresses: never a destination.
bool is_always_refused(const ip::address& a);
// Globally routable unicast.
bool is_public(const ip::address& a);

// The policy decision for one address; the first rule that applies decides.
bool address_allowed(const ip::address& a, bool trusted, bool allow_private,
                     std::span<const ip::address> allow_addresses);

// The check of an IP-literal URL host, without trust.
std::expected<void, ResolveError> check_literal_address(const ip::address& a, const resolver::Resolver& r);

}  // namespace net::guard
