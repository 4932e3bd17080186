#pragma once
// Textual IP addresses and socket addresses, as names and LAN hints meet them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proto::ip {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// Four decimal parts of 0 to 255; a part may not have a leading zero, which
// some readers take for octal.
std::optional<V4> parse_v4(std::string_view s);

// The standard forms with "::" and an optional dotted IPv4 tail. A zone
// suffix ("%eth0") is refused: it names an interface of one machine only.
std::optional<V6> parse_v6(std::string_view s);

std::string format_v4(const V4& a);

// The canonical form: lower-case hexadecimal without leading zeros, the
// longest run of two or more zero groups (the first one on a tie) written as
// "::", and IPv4-mapped addresses with a dotted tail.
std::string format_v6(const V6& a);

// "a.b.c.d:port" or "[v6]:port" with a decimal port other than 0; gives the
// canonical text of the address and port.
std::optional<std::string> canonical_socket_address(std::string_view s);

}  // namespace proto::ip
