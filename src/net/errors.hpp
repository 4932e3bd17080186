#pragma once
// The network client's error types and the conversions that turn failures of
// the HTTP stack, of sockets and of the TLS layer into one NetError.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// Standard text of an address ("10.0.0.5", "::1") and of a socket address
// ("10.0.0.5:443", "[::1]:443").
std::string address_text(const ip::address& a);
std::string endpoint_text(const ip::tcp::endpoint& e);

// Why a name resolution or the address policy failed.
struct ResolveError {
  enum class Kind : std::uint8_t { NotInTestMap, Blocked, System, InvalidName };
  Kind kind = Kind::InvalidName;
  std::string name;
  std::vector<ip::address> addrs;  // Blocked: every candidate, in order
  std::string detail;              // System: the lookup's failure text

  static ResolveError not_in_test_map(std::string name);
  static ResolveError blocked(std::string name, std::vector<ip::address> addrs);
  static ResolveError system(std::string name, std::string detail);
  static ResolveError invalid_name(std::string name);

  bool operator==(const ResolveError&) const = default;
};

std::string to_string(const ResolveError& e);
// The developer form: Blocked { name: "a", addrs: [10.0.0.5] }, InvalidName("x").
std::string debug_text(const ResolveError& e);

// How a refused TLS handshake is classified.
struct TlsFailure {
  enum class Kind : std::uint8_t { UnknownIssuer, NotValidForName, BadValidity, Other };
  Kind kind = Kind::Other;
  std::string text;          // Other: the reason
  bool pin_refused = false;  // Other: the verifier refused the key of a pinned host

  static TlsFailure unknown_issuer() { return {Kind::UnknownIssuer, {}, false}; }
  static TlsFailure not_valid_for_name() { return {Kind::NotValidForName, {}, false}; }
  static TlsFailure bad_validity() { return {Kind::BadValidity, {}, false}; }
  static TlsFailure other(std::string text) { return {Kind::Other, std::move(text), false}; }

  bool operator==(const TlsFailure&) const = default;
};

// "UnknownIssuer", ..., or Other("the text") with the text quoted.
std::string to_string(const TlsFailure& f);

class NetError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,
    Scheme,
    Resolve,
    Tls,
    TlsProvider,
    Connect,
    Timeout,
    Status,
    TooLarge,
    Decode,
    WebSocket,
    Config,
    Http,
  };

  static NetError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
  static NetError scheme(std::string got, std::string want) { return {Kind::Scheme, Scheme{std::move(got), std::move(want)}}; }
  static NetError resolve(ResolveError e) { return {Kind::Resolve, std::move(e)}; }
  static NetError tls(TlsFailure f) { return {Kind::Tls, std::move(f)}; }
  static NetError tls_provider(std::string text) { return {Kind::TlsProvider, std::move(text)}; }
  static NetError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static NetError timeout() { return {Kind::Timeout, std::monostate{}}; }
  static NetError status(std::uint16_t code) { return {Kind::Status, code}; }
  static NetError too_large(std::uint64_t limit) { return {Kind::TooLarge, limit}; }
  static NetError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static NetError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static NetError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static NetError http(std::string text) { return {Kind::Http, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The payload text of InvalidUrl, TlsProvider, Connect, Decode, WebSocket,
  // Config and Http; empty for the others.
  const std::string& text() const noexcept;
  // Scheme: the scheme found and the one expected.
  const std::string& scheme_got() const noexcept;
  const std::string& scheme_want() const noexcept;
  const ResolveError* resolve_error() const noexcept { return std::get_if<ResolveError>(&payload_); }
  const TlsFailure* tls_failure() const noexcept { return std::get_if<TlsFailure>(&payload_); }
  // Status: the HTTP status; TooLarge: the limit.
  std::uint64_t number() const noexcept;

  bool operator==(const NetError&) const = default;

 private:
  struct Scheme {
    std::string got, want;
    bool operator==(const Scheme&) const = default;
  };
  using Payload = std::variant<std::monostate, std::string, Scheme, ResolveError, TlsFailure, std::uint64_t>;
  NetError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

std::string to_string(const NetError& e);

// The refusal of a pinned host's certificate whose key is not the pinned one.
struct PinMismatch {
  std::string host;  // lower case
  bool operator==(const PinMismatch&) const = default;
};
std::string to_string(const PinMismatch& p);
std::string debug_text(const PinMismatch& p);

// A TLS failure as the TLS layer met it, before it is classified.
struct TlsError {
  // verify_code: the X.509 verification result (X509_V_ERR_*) when a
  // certificate was refused, 0 when the handshake failed otherwise.
  long verify_code = 0;
  std::optional<PinMismatch> pin;  // the verifier refused a pinned host's key
  std::string text;                // the TLS layer's own text of the failure
};

// The classification of a TLS failure into the client's four kinds.
TlsFailure classify(const TlsError& e);

// A failure with its causes: what the HTTP client, a socket or the TLS layer
// reports, wrapped by each layer that passes it on. The chain is read from the
// outermost failure to the deepest cause.
class Failure {
 public:
  // Where the HTTP exchange was when it failed.
  enum class Stage : std::uint8_t { Other, Connect, Body };
  using Payload = std::variant<std::monostate, ResolveError, TlsError, error_code>;

  Failure() = default;
  explicit Failure(std::string text, Payload payload = {}) : text_(std::move(text)), payload_(std::move(payload)) {}

  // A socket failure: the error code's own text.
  static Failure io(const error_code& ec);
  // A socket failure carrying another failure as its payload; its text is the
  // inner failure's text.
  static Failure io(const error_code& ec, Failure inner);
  static Failure resolve(ResolveError e);
  static Failure tls(TlsError e);

  // This failure, now caused by `cause` (which goes below any earlier cause).
  Failure&& caused_by(Failure cause) &&;
  Failure&& at(Stage s) && { stage_ = s; return std::move(*this); }
  // The client's own time limit ran out.
  Failure&& timed_out() && { timed_out_ = true; return std::move(*this); }

  const std::string& text() const noexcept { return text_; }
  const Payload& payload() const noexcept { return payload_; }
  const Failure* cause() const noexcept { return cause_.get(); }
  const Failure* inner() const noexcept { return inner_.get(); }
  Stage stage() const noexcept { return stage_; }
  bool is_timed_out() const noexcept { return timed_out_; }

 private:
  std::string text_;
  Payload payload_;
  Stage stage_ = Stage::Other;
  bool timed_out_ = false;
  std::shared_ptr<const Failure> inner_;
  std::shared_ptr<const Failure> cause_;
};

namespace client {

// The failure's text, then ": " and the text of each cause in order.
std::string error_chain_text(const Failure& f);
// The resolver or TLS failure that one of the causes stands for; a resolver
// failure wins over a TLS one wherever they sit.
std::optional<NetError> find_net_cause(const Failure& f);
// A failure of the HTTP exchange.
NetError map_error(Failure f);
// A failure of socket input or output.
NetError map_io_error(Failure f);

}  // namespace client

}  // namespace net
