// Fuzz target: bytes that follow a handshake, into the websocket decoder in
// either role with small limits, fed in pieces. Besides not crashing: no
// message passes a limit, text is valid UTF-8, the buffer stays within a
// frame's worth of bytes, and after a failure or a close nothing more comes.
#include "net/ws_frame.hpp"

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
  using namespace net::ws;
  if (size < 2) return 0;
  const Role role = (data[0] & 1) ? Role::Client : Role::Server;
  const Limits limits{static_cast<std::size_t>(16 + (data[0] >> 1) * 8), static_cast<std::size_t>(64 + data[0] * 4)};
  const std::size_t step = 1 + data[1] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  Decoder d(role, limits);
  bool ended = false;
  // The reader stops at a failure or a close; one more call must say so.
  while (!rest.empty() && !ended) {
    const auto piece = rest.substr(0, step);
    rest.remove_prefix(piece.size());
    d.feed(piece);
    // A frame header, its length and mask, and at most one frame's payload.
    require(d.buffered() <= 14 + limits.frame + step);
    for (;;) {
      auto m = d.next();
      if (!m) {
        ended = true;
        break;
      }
      if (!*m) break;
      const Message& msg = **m;
      switch (msg.kind) {
        case MessageKind::Text: require(valid_utf8(msg.data)); [[fallthrough]];
        case MessageKind::Binary: require(msg.data.size() <= limits.message); break;
        case MessageKind::Ping:
        case MessageKind::Pong: require(msg.data.size() <= kMaxControlPayload); break;
        case MessageKind::Close:
          require(msg.data.size() <= kMaxCloseReason && valid_utf8(msg.data));
          require(!msg.code || valid_close_code(*msg.code));
          require(d.closed());
          ended = true;
          break;
      }
      if (ended) break;
    }
  }
  if (ended) {
    auto again = d.next();
    require(!again && again.error().kind == ErrorKind::Closed);
  }
  return 0;
}
