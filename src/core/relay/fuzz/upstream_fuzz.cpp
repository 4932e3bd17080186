// Fuzz target: an upstream's whole answer, as a GET or a HEAD, through the
// answer parser and its chunked decoder. Besides not crashing: a content
// type passed on is printable ASCII, a HEAD's body is empty, and no body is
// longer than the bytes that came.
#include "core/relay/upstream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::relay;
  if (size < 1) return 0;
  const bool is_head = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto got = parse_upstream_response(bytes, is_head);
  if (!got) return 0;
  if (got->content_type) {
    for (const unsigned char c : *got->content_type) require(c >= 0x20 && c <= 0x7e);
  }
  if (is_head) require(got->body.empty());
  require(got->body.size() <= bytes.size());
  return 0;
}
