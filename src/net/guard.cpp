/*
 * Decides whether an outbound connection may go to an IP address. An IPv6 address that carries an
 * IPv4 one is judged by the IPv4 rules in both range tests, so a mapped or NAT64 spelling gets the
 * verdict of the plain address. address_allowed puts the tests in order: the fixed refusals come
 * first and no setting lifts them, then trust, the private setting or a public range admits, and
 * last the explicit list. check_literal_address runs that decision with a resolver's settings.
 */
#include "net/guard.hpp"

#include <algorithm>

#include "net/resolver.hpp"

namespace net::guard {

namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool v4_always_refused(std::uint32_t a) {
  return a == 0 || a == 0xFFFFFFFFu || in_v4(a, v4(224, 0, 0, 0), 4);
}

bool v4_public(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kNotPublic[] = {
      {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},  // 224.0.0.0 up to 255.255.255.255
  };
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [a](const Net& n) { return in_v4(a, n.net, n.bits); });
}

std::uint16_t group(const ip::address_v6::bytes_type& b, int i) {
  return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

}  // namespace

std::optional<ip::address_v4> embedded_v4(const ip::address_v6& a) {
  auto b = a.to_bytes();
  auto tail = [&] { return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}); };
  bool first80_zero = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  if (first80_zero && b[10] == 0xFF && b[11] == 0xFF) return tail();                  // ::ffff:0:0/96
  if (group(b, 0) == 0x64 && group(b, 1) == 0xff9b && std::all_of(b.begin() + 4, b.begin() + 12, [](auto x) { return x == 0; }))
    return tail();                                                                    // 64:ff9b::/96
  if (first80_zero && b[10] == 0 && b[11] == 0 && !a.is_unspecified() && !a.is_loopback()) return tail();  // ::a.b.c.d
  return std::nullopt;
}

bool is_always_refused(const ip::address& a) {
  if (a.is_v4()) return v4_always_refused(a.to_v4().to_uint());
  auto v6 = a.to_v6();
  if (auto e = embedded_v4(v6)) return v4_always_refused(e->to_uint());
  return v6.is_unspecified() || v6.to_bytes()[0] == 0xFF;
}

bool is_public(const ip::address& a) {
  if (a.is_v4()) return v4_public(a.to_v4().to_uint());
  auto v6 = a.to_v6();
  if (auto e = embedded_v4(v6)) return v4_public(e->to_uint());
  auto b = v6.to_bytes();
  auto g0 = group(b, 0), g1 = group(b, 1);
  // The mask keeps the top three bits: 0x2a00 gives 0x2000 and goes on, 0xfd12 gives 0xE000 and is
  // refused.
  if ((g0 & 0xE000) != 0x2000) return false;       // outside 2000::/3
  if (g0 == 0x2001 && g1 < 0x0200) return false;   // 2001::/23
  if (g0 == 0x2001 && g1 == 0x0db8) return false;  // 2001:db8::/32
  if (g0 == 0x2002) return false;                  // 2002::/16
  if (g0 == 0x3fff && g1 < 0x1000) return false;   // 3fff::/20
  return true;
}

bool address_allowed(const ip::address& a, bool trusted, bool allow_private,
                     std::span<const ip::address> allow_addresses) {
  // This must stay ahead of the next line, or trust would admit multicast and broadcast.
  if (is_always_refused(a)) return false;
  if (trusted || allow_private || is_public(a)) return true;
  // Same family and bytes: ::ffff:10.0.0.5 is not 10.0.0.5 here.
  return std::find(allow_addresses.begin(), allow_addresses.end(), a) != allow_addresses.end();
}

std::expected<void, ResolveError> check_literal_address(const ip::address& a, const resolver::Resolver& r) {
  if (address_allowed(a, false, r.allow_private(), r.allow_addresses())) return {};
  // A literal has no host name, so its own text serves as the name and it is the sole candidate.
  return std::unexpected(ResolveError::blocked(address_text(a), {a}));
}

}  // namespace net::guard
