/*
 * Turns received websocket bytes into checked messages and builds the headers and close payloads
 * of frames to be sent. Bytes enter a `Decoder` through prepare() and commit(), or feed(), and
 * wait in one buffer as [begin_, end_); front() checks the frame at begin_ without taking it, and
 * next() or pass_some() then moves begin_ past it. next() unmasks and joins fragments in partial_,
 * while pass_some() leaves data frames as they came and only counts their bytes in passed_, so a
 * decoder must not switch between the two inside a fragmented message. Both end through fail() or
 * a close, which set done_ for good.
 */
#include "net/ws_frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace net::ws {

namespace {

// Storage of a message joined from fragments that is kept for the next one.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

std::string to_string(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Read: return "read failed: " + e.detail;
    case ErrorKind::Write: return "write failed: " + e.detail;
    case ErrorKind::EndOfStream: return "connection ended without a close frame";
    case ErrorKind::Closed: return "websocket closed";
    case ErrorKind::UnmaskedFrame: return "unmasked frame from the client";
    case ErrorKind::MaskedFrame: return "masked frame from the server";
    case ErrorKind::ReservedBits: return "reserved bits set in a frame";
    case ErrorKind::ReservedOpcode: return "reserved opcode";
    case ErrorKind::FragmentedControl: return "fragmented control frame";
    case ErrorKind::ControlTooLong: return "control frame longer than 125 bytes";
    case ErrorKind::LengthTopBit: return "frame length with its top bit set";
    case ErrorKind::FrameTooLarge: return "frame over the size limit";
    case ErrorKind::MessageTooLarge: return "message over the size limit";
    case ErrorKind::StrayContinuation: return "continuation frame without a message";
    case ErrorKind::InterleavedMessage: return "new message inside a fragmented message";
    case ErrorKind::InvalidUtf8: return "invalid UTF-8 in a text message";
    case ErrorKind::CloseTooShort: return "close frame with a one-byte payload";
    case ErrorKind::InvalidCloseCode: return "invalid close code";
    case ErrorKind::InvalidCloseReason: return "invalid UTF-8 in a close reason";
    case ErrorKind::CloseReasonTooLong: return "close reason longer than 123 bytes";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new kind here.
  return "websocket error";
}

std::optional<std::uint16_t> close_code_for(ErrorKind k) {
  switch (k) {
    case ErrorKind::Read:
    case ErrorKind::Write:
    case ErrorKind::EndOfStream:
    case ErrorKind::Closed:
    // This kind comes from close_payload(), about a reason we meant to send ourselves, so there is
    // no fault of the peer to report.
    case ErrorKind::CloseReasonTooLong: return std::nullopt;
    case ErrorKind::InvalidUtf8:
    case ErrorKind::InvalidCloseReason: return kCloseInvalidData;
    case ErrorKind::FrameTooLarge:
    case ErrorKind::MessageTooLarge: return kCloseTooBig;
    // What is left are breaches of the framing rules. A new ErrorKind lands here too unless it
    // gets a case above.
    default: return kCloseProtocolError;
  }
}

// Applied to codes received in take_control() and to codes sent through close_payload(). Between
// the two ranges, 1015 to 2999 is refused: 1014 passes, 1015 does not.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Keeps its place between calls in need_, lo_ and hi_. For E2 82 AC cut after 82, the first call
// ends with need_ at 1 and returns true, and the next call finishes the character with AC. A false
// result is final and must be heeded by itself: a bad lead byte leaves need_ at 0, so complete()
// would still say true.
bool Utf8Check::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (need_ == 0) {
      // Text is mostly ASCII: eight bytes at a time while no high bit shows.
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // Tests the top bit of all eight bytes at once, in whichever byte order. On a hit p stays
        // put, and the code below steps over one byte before the fast loop is tried again.
        if (w & 0x8080808080808080ull) break;
        p += 8;
      }
      // The fast loop may have used up the input, and the read below would then go past its end.
      if (p == end) break;
      const unsigned char c = *p++;
      if (c < 0x80) continue;
      // The range starts full and is narrowed below for the few lead bytes whose second byte is
      // restricted. C0 and C1 are not accepted as leads, since they could only start overlong
      // forms of ASCII.
      lo_ = 0x80, hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // overlong
        if (c == 0xED) hi_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;  // overlong
        if (c == 0xF4) hi_ = 0x8F;  // above U+10FFFF
      } else {
        // A continuation byte with no lead (80 to BF), or a byte that starts no valid sequence:
        // C0, C1, F5 to FF.
        return false;
      }
    } else {
      const unsigned char c = *p++;
      if (c < lo_ || c > hi_) return false;
      --need_;
      // Only the byte right after the lead has a narrowed range. After E0 A0 the third byte may
      // again be anything from 80 to BF.
      lo_ = 0x80, hi_ = 0xBF;
    }
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
  Utf8Check c;
  // feed() accepts a text that stops inside a character, so complete() is needed to refuse a lone
  // E2 82.
  return c.feed(bytes) && c.complete();
}

// Built twice, picked by the processor at load time: with AVX2 a step
// takes 64 bytes in two 32-byte registers; without, the same code goes
// 16 bytes a register.
__attribute__((target_clones("avx2", "default")))
void copy_masked(char* to, const char* from, std::size_t n, const std::uint8_t key[4], std::size_t offset) {
  // Every payload byte of a client's frame goes through here twice in the
  // relay (unmasked from the page, masked again for the upstream).
  using V = std::uint8_t __attribute__((vector_size(32)));
  using H = std::uint8_t __attribute__((vector_size(16)));
  using W = std::uint32_t __attribute__((vector_size(32)));
  // The key from `offset` on, spread over a register as eight words.
  std::uint8_t k[4];
  // Rotates the key so that the rest can count from zero: with offset 5, k holds key bytes 1, 2,
  // 3, 0. Each step below is a multiple of four bytes, which keeps the key in phase throughout.
  for (std::size_t i = 0; i < 4; ++i) k[i] = key[(i + offset) & 3];
  std::uint32_t word;
  std::memcpy(&word, k, 4);
  const W words = W{} + word;
  V kv;
  std::memcpy(&kv, &words, 32);
  std::size_t i = 0;
  // For n = 100 this loop takes 64 bytes, the next one 32, the 16-byte step is skipped and the
  // last loop does 4. Each step loads its bytes before it stores any, which is what lets `to` and
  // `from` be the same place; a partial overlap would read bytes already changed.
  for (; i + 64 <= n; i += 64) {
    V a, b;
    std::memcpy(&a, from + i, 32);
    std::memcpy(&b, from + i + 32, 32);
    a ^= kv;
    b ^= kv;
    std::memcpy(to + i, &a, 32);
    std::memcpy(to + i + 32, &b, 32);
  }
  for (; i + 32 <= n; i += 32) {
    V a;
    std::memcpy(&a, from + i, 32);
    a ^= kv;
    std::memcpy(to + i, &a, 32);
  }
  // Fewer than 32 bytes are left, so one such step is enough and no loop is needed.
  if (i + 16 <= n) {
    H a, kh;
    std::memcpy(&kh, &words, 16);
    std::memcpy(&a, from + i, 16);
    a ^= kh;
    std::memcpy(to + i, &a, 16);
    i += 16;
  }
  for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ k[i & 3]);
}

// XOR undoes itself, so the same call masks and unmasks.
void apply_mask(char* data, std::size_t n, const std::uint8_t key[4], std::size_t offset) {
  copy_masked(data, data, n, key, offset);
}

// Writes the header only: the caller masks the payload with the same key, and keeps a control
// frame within kMaxControlPayload. The shortest length form that fits is chosen. A payload of 300
// bytes gives 126, 01, 2C after the first byte: 4 header bytes, or 8 with a key. The longest
// header is 2 + 8 + 4 = 14 bytes, the size of the array.
FrameHeader encode_header(Opcode op, std::size_t payload_size, const std::uint8_t* mask_key) {
  FrameHeader h;
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask_key ? 0x80 : 0;
  if (payload_size < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(mask_bit | payload_size);
    h.size = 2;
  } else if (payload_size <= 0xFFFF) {
    h.bytes[1] = mask_bit | 126;
    h.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(payload_size);
    h.size = 4;
  } else {
    h.bytes[1] = mask_bit | 127;
    const auto n = static_cast<std::uint64_t>(payload_size);
    // Most significant byte first: 65536 is written as 00 00 00 00 00 01 00 00.
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    h.size = 10;
  }
  if (mask_key) {
    std::memcpy(h.bytes + h.size, mask_key, 4);
    h.size += 4;
  }
  return h;
}

// No code and no reason give an empty payload, which is a valid close. Otherwise the code goes
// first, high byte before low (1000 becomes 03 E8), and with a reason of at most 123 bytes the
// whole stays within the 125 a control frame may carry.
std::expected<std::string, Error> close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) {
    // A reason cannot travel without a code.
    if (!reason.empty()) return std::unexpected(Error{ErrorKind::InvalidCloseCode, {}});
    return std::string();
  }
  if (!valid_close_code(*code)) return std::unexpected(Error{ErrorKind::InvalidCloseCode, {}});
  if (reason.size() > kMaxCloseReason) return std::unexpected(Error{ErrorKind::CloseReasonTooLong, {}});
  if (!valid_utf8(reason)) return std::unexpected(Error{ErrorKind::InvalidCloseReason, {}});
  std::string out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<char>(*code >> 8));
  out.push_back(static_cast<char>(*code & 0xFF));
  out.append(reason);
  return out;
}

void Decoder::compact() {
  if (begin_ == 0) return;
  // The old and new places may overlap, hence memmove. Views into the buffer, such as the bytes of
  // a Run, no longer hold after this.
  if (end_ > begin_) std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

// Makes room in the cheapest way that works: restart an empty buffer, else slide the waiting bytes
// to the front, else allocate. Since bytes may move or the buffer be replaced, a run from pass()
// must have been sent before more room is asked for.
std::span<char> Decoder::prepare_more(std::size_t n) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (size_ - end_ < n) {
    compact();
  }
  if (size_ - end_ < n) {
    // Grow geometrically so a large frame arriving in pieces is not copied
    // once per piece.
    const std::size_t grown = std::max(end_ + n, std::min(size_ * 2, end_ + n + limits_.frame));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    // begin_ is 0 whenever this point is reached, by the reset or by compact(), so the first end_
    // bytes are exactly those waiting.
    if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    size_ = grown;
  }
  return {buf_.get() + end_, n};
}

void Decoder::feed(std::string_view bytes) {
  // Nothing to add: an empty decoder has no buffer to copy into.
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Needs two buffered bytes, which missing() checks first. While the header is incomplete the
// answer covers only the header. For a masked frame of 1000 bytes the header takes 8: with 2 bytes
// in, the result is 6; with 208 in, it is 1008 - 208 = 800.
std::size_t Decoder::missing_of_front() const {
  const std::size_t avail = end_ - begin_;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
  const std::uint8_t len7 = p[1] & 0x7F;
  const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t head = 2 + len_bytes + ((p[1] & 0x80) ? 4 : 0);
  if (avail < head) return head - avail;
  std::uint64_t len = len7;
  if (len_bytes) {
    len = 0;
    for (std::size_t i = 0; i < len_bytes; ++i) len = (len << 8) | p[2 + i];
  }
  // next() refuses such a frame before any of it is read.
  if (len > limits_.frame) return 0;
  return avail - head >= len ? 0 : static_cast<std::size_t>(head + len - avail);
}

// Ends the decoder: the caller gets this kind once, and later calls report Closed. The fragments
// joined so far are dropped, as they can no longer become a message.
std::unexpected<Error> Decoder::fail(ErrorKind k) {
  done_ = true;
  in_message_ = false;
  partial_.clear();
  partial_.shrink_to_fit();
  return std::unexpected(Error{k, {}});
}

std::expected<std::optional<Message>, Error> Decoder::next() {
  Message m;
  auto got = next(m);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;
  return m;
}

// Takes nothing and changes no state, so it can be asked again about the same frame when more
// bytes are in. It returns a bare kind instead of calling fail(), because pass_some() may have to
// hold a failure back. The checks on the first two bytes come before any wait for the rest, so a
// bad frame is refused as early as possible.
std::expected<std::optional<Decoder::Front>, ErrorKind> Decoder::front(std::size_t so_far) const {
  const std::size_t avail = end_ - begin_;
  if (avail < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
  Front f;
  f.fin = p[0] & 0x80;
  f.op = p[0] & 0x0F;
  const bool masked = p[1] & 0x80;
  const std::uint8_t len7 = p[1] & 0x7F;
  // No extension is ever agreed, so no reserved bit may be set.
  if (p[0] & 0x70) return std::unexpected(ErrorKind::ReservedBits);
  switch (static_cast<Opcode>(f.op)) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong: break;
    default: return std::unexpected(ErrorKind::ReservedOpcode);
  }
  f.control = f.op & 0x8;
  if (f.control && !f.fin) return std::unexpected(ErrorKind::FragmentedControl);
  // The length markers 126 and 127 are above the limit as well, so a control frame with an
  // extended length stops here.
  if (f.control && len7 > kMaxControlPayload) return std::unexpected(ErrorKind::ControlTooLong);
  if (role_ == Role::Server && !masked) return std::unexpected(ErrorKind::UnmaskedFrame);
  if (role_ == Role::Client && masked) return std::unexpected(ErrorKind::MaskedFrame);

  const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  f.head = 2 + len_bytes + (masked ? 4 : 0);
  if (avail < f.head) return std::nullopt;
  std::uint64_t len = len7;
  if (len_bytes) {
    len = 0;
    for (std::size_t i = 0; i < len_bytes; ++i) len = (len << 8) | p[2 + i];
    if (len_bytes == 8 && (len >> 63)) return std::unexpected(ErrorKind::LengthTopBit);
  }
  // Judged from the header alone, before the payload is waited for, so an oversized frame is not
  // gathered in the buffer first.
  if (len > limits_.frame) return std::unexpected(ErrorKind::FrameTooLarge);
  if (!f.control) {
    const bool continuation = f.op == static_cast<std::uint8_t>(Opcode::Continuation);
    if (continuation && !in_message_) return std::unexpected(ErrorKind::StrayContinuation);
    if (!continuation && in_message_) return std::unexpected(ErrorKind::InterleavedMessage);
    // `so_far` cannot exceed the limit, since each earlier fragment passed this same test, so the
    // subtraction does not wrap. Control frames skip this block: they may come between fragments
    // and do not count towards the message.
    if (len > limits_.message - so_far) return std::unexpected(ErrorKind::MessageTooLarge);
  }
  if (avail - f.head < len) return std::nullopt;
  f.len = static_cast<std::size_t>(len);
  f.key = masked ? p + 2 + len_bytes : nullptr;
  return f;
}

// Loops over fragments until a message ends or bytes run out. A control frame between fragments
// returns at once and leaves in_message_, partial_ and utf8_ as they are, so the next call goes on
// with the same message.
std::expected<bool, Error> Decoder::next(Message& out) {
  if (done_) return std::unexpected(Error{ErrorKind::Closed, {}});
  for (;;) {
    const auto checked = front(in_message_ ? partial_.size() : 0);
    if (!checked) return fail(checked.error());
    if (!*checked) return false;
    const auto [fin, op, control, head, n, key] = **checked;
    char* payload = buf_.get() + begin_ + head;
    // Taken before it is read: the bytes stay where they are until room is next asked for.
    begin_ += head + n;
    if (fin && (op == static_cast<std::uint8_t>(Opcode::Text) || op == static_cast<std::uint8_t>(Opcode::Binary))) {
      // A whole message in one frame: unmasked as it is copied out, one
      // pass over the payload instead of two.
      const auto kind = op == static_cast<std::uint8_t>(Opcode::Text) ? MessageKind::Text : MessageKind::Binary;
      // Sizes the string without zeroing it first, as each byte is overwritten at once.
      out.data.resize_and_overwrite(n, [&](char* to, std::size_t) {
        if (key) {
          copy_masked(to, payload, n, key);
        } else if (n) {
          std::memcpy(to, payload, n);
        }
        return n;
      });
      if (kind == MessageKind::Text && !valid_utf8(out.data)) {
        out.data.clear();
        return fail(ErrorKind::InvalidUtf8);
      }
      out.kind = kind;
      // `out` is reused between calls and could still hold the code of another message.
      out.code.reset();
      return true;
    }
    if (key) apply_mask(payload, n, key);
    const std::string_view bytes(payload, n);

    switch (static_cast<Opcode>(op)) {
      case Opcode::Ping:
      case Opcode::Pong:
      case Opcode::Close: return take_control(static_cast<Opcode>(op), bytes, out);
      case Opcode::Text:
      case Opcode::Binary: {
        // (A final one was taken whole above.)
        const auto kind = op == static_cast<std::uint8_t>(Opcode::Text) ? MessageKind::Text : MessageKind::Binary;
        in_message_ = true;
        partial_kind_ = kind;
        partial_.assign(bytes);
        utf8_ = {};
        // Only feed() is asked here: a character may be cut between two fragments, so completeness
        // is judged at the final one.
        if (kind == MessageKind::Text && !utf8_.feed(bytes)) return fail(ErrorKind::InvalidUtf8);
        continue;
      }
      case Opcode::Continuation: {
        partial_.append(bytes);
        const bool text = partial_kind_ == MessageKind::Text;
        if (text && !utf8_.feed(bytes)) return fail(ErrorKind::InvalidUtf8);
        if (!fin) continue;
        if (text && !utf8_.complete()) return fail(ErrorKind::InvalidUtf8);
        in_message_ = false;
        // The joined message changes places with the caller's old storage.
        out.kind = partial_kind_;
        out.data.swap(partial_);
        out.code.reset();
        partial_.clear();
        // The storage just swapped in came from the caller and may be large. Past 64 KiB it is
        // freed, so that one big message does not hold memory for the life of the connection.
        if (partial_.capacity() > kKeptCapacity) std::string().swap(partial_);
        return true;
      }
    }
  }
}

}  // namespace net::ws

namespace net::ws {

std::expected<bool, Error> Decoder::take_control(Opcode op, std::string_view bytes, Message& out) {
  const auto put = [&out](MessageKind kind, std::string_view data) {
    out.kind = kind;
    out.data.assign(data);
    out.code.reset();
    return true;
  };
  if (op == Opcode::Ping) return put(MessageKind::Ping, bytes);
  if (op == Opcode::Pong) return put(MessageKind::Pong, bytes);
  const std::size_t n = bytes.size();
  // A close payload is empty or starts with a two-byte code; one byte is neither.
  if (n == 1) return fail(ErrorKind::CloseTooShort);
  std::optional<std::uint16_t> code;
  if (n >= 2) {
    // The casts keep a byte such as E8 from being sign-extended where char is signed. 03 E8 62 79
    // 65 gives code 1000 and the reason "bye".
    code = static_cast<std::uint16_t>((std::uint8_t(bytes[0]) << 8) | std::uint8_t(bytes[1]));
    if (!valid_close_code(*code)) return fail(ErrorKind::InvalidCloseCode);
    if (!valid_utf8(bytes.substr(2))) return fail(ErrorKind::InvalidCloseReason);
  }
  put(MessageKind::Close, n >= 2 ? bytes.substr(2) : std::string_view());
  // Must follow put(), which clears the code.
  out.code = code;
  done_ = true;
  return true;
}

namespace {

// Feeds a payload to the check as it reads unmasked, leaving it as it came.
bool feed_unmasked(Utf8Check& check, const char* p, std::size_t n, const std::uint8_t* key) {
  if (!key) return check.feed({p, n});
  // The payload has to stay masked in the buffer because it is sent on as it came, so it is
  // unmasked piece by piece into this small copy. A character cut at a piece's end is carried over
  // by the check.
  char plain[1024];
  for (std::size_t at = 0; at < n; at += sizeof plain) {
    const std::size_t k = std::min(sizeof plain, n - at);
    copy_masked(plain, p + at, k, key, at);
    if (!check.feed({plain, k})) return false;
  }
  return true;
}

}  // namespace

// The run is the stretch from `start` to begin_, which stays contiguous because nothing in here
// moves the buffer. `run` is written only for Data. A text fragment, a ping and the final
// fragment, all buffered, take three calls: Data with 0 messages, Control, then Data with 1.
Decoder::Passed Decoder::pass_some(Run& run, Message& control, ErrorKind& failure) {
  const std::size_t start = begin_;
  const auto failed = [&](ErrorKind k) {
    failure = k;
    (void)fail(k);
    return Passed::Failed;
  };
  if (done_) {
    failure = ErrorKind::Closed;
    return Passed::Failed;
  }
  // Found by an earlier call that still had a run to give. fail() now sets done_, so calls after
  // this one report Closed.
  if (failing_) return failed(*failing_);
  std::uint64_t messages = 0;
  const auto give_run = [&] {
    run.bytes = {buf_.get() + start, begin_ - start};
    run.messages = messages;
    return Passed::Data;
  };
  // A failure behind frames already checked waits until they have gone.
  const auto failing = [&](ErrorKind k) {
    // With nothing accepted in this call there is no run to deliver first, and the failure is
    // reported right away.
    if (begin_ == start) return failed(k);
    failing_ = k;
    return give_run();
  };
  // The frames nearly all are: a whole binary message in one frame of
  // under 64 KiB, masked as the role wants, outside a fragmented message.
  // The checks below make of it what they make of one, and the rest go
  // there.
  const std::uint8_t mask_bit = role_ == Role::Server ? 0x80 : 0;
  const std::size_t key_size = role_ == Role::Server ? 4 : 0;
  for (;;) {
    const std::size_t avail = end_ - begin_;
    if (avail < 2) break;
    auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
    // 0x82 is a final binary frame with no reserved bits. A length marker of 127 is left to
    // front(), as is anything else that does not match.
    if (p[0] == 0x82 && !in_message_ && (p[1] & 0x80) == mask_bit && (p[1] & 0x7F) <= 126) {
      const std::uint8_t len7 = p[1] & 0x7F;
      const std::size_t head = (len7 == 126 ? 4 : 2) + key_size;
      if (avail < head) break;
      const std::size_t len = len7 == 126 ? (std::size_t{p[2]} << 8) | p[3] : len7;
      // Outside a fragmented message nothing has been counted yet, so the frame's own length is
      // held against both limits. One that is too long falls through to front(), which names the
      // failure.
      if (len <= limits_.frame && len <= limits_.message) {
        if (avail - head < len) break;
        begin_ += head + len;
        partial_kind_ = MessageKind::Binary;
        passed_ = len;
        ++messages;
        continue;
      }
    }
    // The same checks as next(), so a fault ends the same way.
    const auto checked = front(in_message_ ? passed_ : 0);
    if (!checked) return failing(checked.error());
    if (!*checked) break;
    const auto [fin, op, control_frame, head, n, key] = **checked;
    const bool continuation = op == static_cast<std::uint8_t>(Opcode::Continuation);
    char* payload = buf_.get() + begin_ + head;
    if (control_frame) {
      // Not passed on: it ends the run, and comes alone on the next call.
      if (begin_ != start) return give_run();
      // Unmasked in place: its bytes go nowhere.
      if (key) apply_mask(payload, n, key);
      begin_ += head + n;
      const auto taken = take_control(static_cast<Opcode>(op), {payload, n}, control);
      if (!taken) {
        // take_control() has already called fail(), so only the kind is handed over.
        failure = taken.error().kind;
        return Passed::Failed;
      }
      return Passed::Control;
    }
    if (!continuation) {
      partial_kind_ = op == static_cast<std::uint8_t>(Opcode::Text) ? MessageKind::Text : MessageKind::Binary;
      passed_ = 0;
    }
    if (partial_kind_ == MessageKind::Text) {
      // (A copy of the check, kept only when the frame is sound: the
      // failure comes again after a run.)
      Utf8Check check = continuation ? utf8_ : Utf8Check{};
      if (!feed_unmasked(check, payload, n, key) || (fin && !check.complete()))
        return failing(ErrorKind::InvalidUtf8);
      utf8_ = check;
    }
    // Moved only after the text check: a bad frame must stay out of the run given before it.
    begin_ += head + n;
    passed_ += n;
    in_message_ = !fin;
    // Counted at the final frame, so a message split over several runs belongs to the run that
    // carries its end.
    if (fin) ++messages;
  }
  // A frame not yet whole stays in the buffer behind the run and is looked at again when more
  // bytes are in.
  if (begin_ != start) return give_run();
  return Passed::More;
}

}  // namespace net::ws
