#pragma once
// Websocket framing without I/O: a decoder that turns received bytes into
// messages in the server or the client role, and the encoder of the frames we
// send. The connection on top (ws_upgraded.hpp) only moves bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net::ws {

// The server receives masked frames and sends unmasked ones; the client the
// other way round.
enum class Role { Server, Client };

// A connection that sets no limits of its own: enough for any signalling
// message, small enough that a few dozen connections stay within a few
// hundred MiB even when every peer sends its largest message.
inline constexpr std::size_t kDefaultFrameLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kDefaultMessageLimit = 4 * 1024 * 1024;

struct Limits {
  std::size_t frame = kDefaultFrameLimit;
  std::size_t message = kDefaultMessageLimit;
};

// Control frames carry at most this many payload bytes; a close reason two
// fewer, after its code.
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// Close codes with a meaning of their own here.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct Message {
  MessageKind kind = MessageKind::Text;
  // The payload; for a close, its reason.
  std::string data;
  // A close's code, when the close carried one.
  std::optional<std::uint16_t> code;
};

enum class ErrorKind {
  Read,
  Write,
  EndOfStream,
  Closed,
  UnmaskedFrame,
  MaskedFrame,
  ReservedBits,
  ReservedOpcode,
  FragmentedControl,
  ControlTooLong,
  LengthTopBit,
  FrameTooLarge,
  MessageTooLarge,
  StrayContinuation,
  InterleavedMessage,
  InvalidUtf8,
  CloseTooShort,
  InvalidCloseCode,
  InvalidCloseReason,
  CloseReasonTooLong,
};

struct Error {
  ErrorKind kind = ErrorKind::Read;
  // What the system said, for a failed read or write.
  std::string detail;
};

std::string to_string(const Error& e);
inline std::string to_string(ErrorKind k) { return to_string(Error{k, {}}); }

// The close code a failure sends to the peer, or nothing when it sends none
// (I/O failures, and a connection already closed).
std::optional<std::uint16_t> close_code_for(ErrorKind k);

// Whether a peer may send `code` in a close frame: the codes in use with a
// meaning (1000 to 1014 except 1004, 1005 and 1006, which name no frame) and
// the ranges for libraries and applications.
bool valid_close_code(std::uint16_t code);

// Checks UTF-8 that arrives in pieces: a sequence may be cut anywhere between
// pieces, but a piece that can no longer become valid fails at once.
class Utf8Check {
 public:
  bool feed(std::string_view bytes);
  bool complete() const { return need_ == 0; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still to come
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
};

bool valid_utf8(std::string_view bytes);

// Turns received bytes into messages. Fragments are joined; control frames
// between fragments come out when they arrive. After an error or a close the
// decoder gives nothing more.
class Decoder {
 public:
  Decoder(Role role, Limits limits) : role_(role), limits_(limits) {}

  // Room for `n` more received bytes, to be followed by commit().
  std::span<char> prepare(std::size_t n) {
    // Mostly every byte was taken: the room is the buffer's start.
    if (begin_ == end_ && size_ >= n) {
      begin_ = end_ = 0;
      return {buf_.get(), n};
    }
    return prepare_more(n);
  }
  void commit(std::size_t n) { end_ += n; }
  void feed(std::string_view bytes);

  // The next message, nothing when more bytes are needed, or the failure.
  std::expected<std::optional<Message>, Error> next();
  // The same into `out`, whose storage is reused: true when a message came.
  std::expected<bool, Error> next(Message& out);

  // Whole data frames passed on as they came, for a relay between two
  // websockets: the frames at the front that are complete, checked as
  // next() checks them, are left in the buffer as one run for the caller to
  // send on before it asks again. A control frame is taken out of the run and
  // comes alone, decoded into `control`. A frame that fails after a run
  // fails on the next call, once the run has gone; a failure is Failed with
  // its kind in `failure`. A frame goes on only once it is whole: the close
  // that ends a direction, or a pong, must never land inside one, and a
  // text frame must be checked before any of it goes.
  struct Run {
    std::string_view bytes;      // whole frames, masked as they came
    std::uint64_t messages = 0;  // text and binary messages they end
  };
  enum class Passed { More, Data, Control, Failed };
  Passed pass(Run& run, Message& control, ErrorKind& failure) {
    // Most calls come after a run that took every byte there was.
    if (end_ - begin_ < 2 && !done_ && !failing_) return Passed::More;
    return pass_some(run, control, failure);
  }

  bool closed() const { return done_; }
  // Received bytes not yet taken into a message.
  std::size_t buffered() const { return end_ - begin_; }
  // Bytes still missing from the frame at the front once its header is in,
  // so that one read can take the rest of a large frame.
  std::size_t missing() const { return end_ - begin_ < 2 || done_ ? 0 : missing_of_front(); }

 private:
  std::unexpected<Error> fail(ErrorKind k);
  void compact();
  Passed pass_some(Run& run, Message& control, ErrorKind& failure);
  std::span<char> prepare_more(std::size_t n);
  std::size_t missing_of_front() const;
  // A control frame's payload (unmasked) into `out`: ping, pong or close.
  std::expected<bool, Error> take_control(Opcode op, std::string_view bytes, Message& out);
  // The frame at the front, its header checked against the message so far
  // (`so_far` bytes of it): none while the header or payload is not all in.
  struct Front {
    bool fin = false;
    std::uint8_t op = 0;
    bool control = false;
    std::size_t head = 0;  // header bytes
    std::size_t len = 0;   // payload bytes
    const std::uint8_t* key = nullptr;
  };
  std::expected<std::optional<Front>, ErrorKind> front(std::size_t so_far) const;

  Role role_;
  Limits limits_;
  // Received bytes, [begin_, end_) not yet taken. Not zero-filled: a read
  // asks for 64 KiB of room, and filling it (and so touching every page of
  // it) cost each new connection more than its first messages.
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  // The fragmented message being joined.
  bool in_message_ = false;
  MessageKind partial_kind_ = MessageKind::Text;
  std::string partial_;
  std::size_t passed_ = 0;  // bytes of the message being passed on so far
  Utf8Check utf8_;
  std::optional<ErrorKind> failing_;  // found behind a run pass() gave
  bool done_ = false;
};

// One frame as we send it: FIN set, never fragmented. `mask_key` is used in
// the client role and must then be fresh for every frame.
struct FrameHeader {
  std::uint8_t bytes[14];
  std::size_t size = 0;
};
FrameHeader encode_header(Opcode op, std::size_t payload_size, const std::uint8_t* mask_key);

// XORs `data` with the 4-byte `key`, starting at key position `offset`.
void apply_mask(char* data, std::size_t n, const std::uint8_t key[4], std::size_t offset = 0);
// The same from `from` into `to` (n bytes each; the same place, or apart).
void copy_masked(char* to, const char* from, std::size_t n, const std::uint8_t key[4], std::size_t offset = 0);

// The payload of a close frame; an error for a code we may not send or a
// reason that is too long or not UTF-8.
std::expected<std::string, Error> close_payload(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace net::ws
