#pragma once
// The direct HTTP/1.1 exchange: one POST on a connection of its own, its head
// written by hand, the body sent in pieces with progress reports, and the
// answer read with our own head parser and chunked decoder.
#include "net/client.hpp"
#include "net/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net::client {

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_type;
  bool chunked = false;
};

// Position just past the first CR LF CR LF, or none.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes);

// Parses a response head that ends with its empty line.
std::expected<ResponseHead, NetError> parse_response_head(std::span<const std::uint8_t> head);

// Decodes a chunked body from its first byte. A value of none means more
// bytes are needed.
std::expected<std::optional<Bytes>, NetError> decode_chunked(std::span<const std::uint8_t> raw, std::uint64_t limit);

// The upload's request head, byte for byte.
// It carries the token, so it wipes itself.
base::SecretString upload_head(std::string_view target, std::string_view host_value, std::string_view content_type,
                               std::uint64_t length, std::optional<std::string_view> bearer);

struct StreamingRequest {
  std::string url;
  std::string content_type;
  std::span<const std::uint8_t> body;  // borrowed for the whole call
  std::string purpose;
  std::optional<base::SecretString> bearer;
  std::uint64_t limit = 0;
};

// Called with (bytes sent so far, body length), never concurrently.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// Deadlines of the exchange; tests shorten them.
struct StreamingLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds handshake{20'000};
  std::chrono::milliseconds io{20'000};
  // The whole operation: time_for_body of the body length when unset.
  std::optional<std::chrono::milliseconds> whole;
};

inline constexpr std::size_t kUploadPiece = 65'536;
inline constexpr std::size_t kReadBuffer = 16'384;
inline constexpr std::size_t kHeadLimit = 16'384;

// Sends the POST and reads the whole answer, whatever its status. An answer
// that arrives while the upload fails (a 413 from a server that stopped
// reading) wins over the send failure.
boost::asio::awaitable<std::expected<OutboundResponse, NetError>> send_streaming(const NetClient& client,
                                                                                 const StreamingRequest& req,
                                                                                 Progress progress,
                                                                                 StreamingLimits limits = {});

}  // namespace net::client
