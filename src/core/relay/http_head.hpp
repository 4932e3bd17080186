#pragma once
// Our own HTTP/1.x head parser for the relay: a page's request head and a
// direct upstream's answer head. Only complete HTTP/1.0 and 1.1 heads with at
// most 64 header lines pass; anything it cannot read whole gives nothing, so
// no byte of a page's request line can break the line the relay writes on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::relay {

// A browser sends a few dozen at most.
inline constexpr std::size_t kMaxHeaders = 64;

// Views into the bytes parsed, which must outlive them: a head is read
// without a copy of any of its parts.
struct RawHeader {
  std::string_view name;
  std::string_view value;  // bytes as sent, blanks around it trimmed
};
using RawHeaders = std::vector<RawHeader>;

struct RequestHead {
  std::string_view method;
  std::string_view path;  // as in the request line: query included, not decoded
  RawHeaders headers;
};

struct ResponseHead {
  std::uint16_t status = 0;
  RawHeaders headers;
  std::size_t length = 0;  // just past the blank line
};

// `head` must hold exactly one head through its blank line.
std::optional<RequestHead> parse_request_head(std::string_view head);
// The answer head at the start of `data`; what follows it is not looked at.
std::optional<ResponseHead> parse_response_head(std::string_view data);

// ASCII letters compared without case.
bool iequals(std::string_view a, std::string_view b);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace core::relay
