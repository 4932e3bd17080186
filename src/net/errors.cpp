/*
 * Turns the network layer's failures into text and into the NetError that callers see. A Failure
 * holds a text, a payload, perhaps an inner failure, and a chain of causes that caused_by extends
 * at its far end. map_error and map_io_error search that chain through find_net_cause for a
 * resolver or TLS refusal, then look for a timeout, and otherwise fold the texts of the chain into
 * a more general error. The to_string overloads word an error as a message, the debug_text ones as
 * a structure with quoted fields.
 */
#include "net/errors.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <fmt/format.h>

#include "proto/ip.hpp"
#include "proto/text.hpp"

namespace net {

// Only the address bytes are passed on, so the scope id of a v6 address does not show in the text.
std::string address_text(const ip::address& a) {
  if (a.is_v4()) return proto::ip::format_v4(a.to_v4().to_bytes());
  return proto::ip::format_v6(a.to_v6().to_bytes());
}

std::string endpoint_text(const ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v4()) return fmt::format("{}:{}", address_text(a), e.port());
  // The brackets keep the port's colon apart from the colons of a v6 address.
  return fmt::format("[{}]:{}", address_text(a), e.port());
}

namespace {

std::string address_list(const std::vector<ip::address>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += address_text(addrs[i]);
  }
  out += "]";
  return out;
}

// What the accessors below return when the payload is of another type. They return references, so
// it has to outlive every call, which a local string would not.
const std::string kEmpty;

}  // namespace

ResolveError ResolveError::not_in_test_map(std::string name) { return {Kind::NotInTestMap, std::move(name), {}, {}}; }
ResolveError ResolveError::blocked(std::string name, std::vector<ip::address> addrs) {
  return {Kind::Blocked, std::move(name), std::move(addrs), {}};
}
ResolveError ResolveError::system(std::string name, std::string detail) {
  return {Kind::System, std::move(name), {}, std::move(detail)};
}
ResolveError ResolveError::invalid_name(std::string name) { return {Kind::InvalidName, std::move(name), {}, {}}; }

std::string to_string(const ResolveError& e) {
  switch (e.kind) {
    case ResolveError::Kind::NotInTestMap:
      return fmt::format("{} is not in the test resolver map (no system DNS lookup made)", e.name);
    case ResolveError::Kind::Blocked:
      return fmt::format("{}: every resolved address is refused by the outbound guard ({})", e.name,
                         address_list(e.addrs));
    case ResolveError::Kind::System:
      return fmt::format("{}: system DNS lookup failed: {}", e.name, e.detail);
    case ResolveError::Kind::InvalidName:
      return fmt::format("{} is not a valid host name", e.name);
  }
  // Reached only by a kind without a case above, which then reads as an empty string.
  return {};
}

std::string debug_text(const ResolveError& e) {
  using proto::text::quote_text;
  switch (e.kind) {
    case ResolveError::Kind::NotInTestMap: return fmt::format("NotInTestMap({})", quote_text(e.name));
    case ResolveError::Kind::Blocked:
      // Doubled braces are fmt's escape for a literal one.
      return fmt::format("Blocked {{ name: {}, addrs: {} }}", quote_text(e.name), address_list(e.addrs));
    case ResolveError::Kind::System:
      return fmt::format("System {{ name: {}, detail: {} }}", quote_text(e.name), quote_text(e.detail));
    case ResolveError::Kind::InvalidName: return fmt::format("InvalidName({})", quote_text(e.name));
  }
  return {};
}

std::string to_string(const TlsFailure& f) {
  switch (f.kind) {
    case TlsFailure::Kind::UnknownIssuer: return "UnknownIssuer";
    case TlsFailure::Kind::NotValidForName: return "NotValidForName";
    case TlsFailure::Kind::BadValidity: return "BadValidity";
    case TlsFailure::Kind::Other: return fmt::format("Other({})", proto::text::quote_text(f.text));
  }
  return {};
}

const std::string& NetError::text() const noexcept {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

const std::string& NetError::scheme_got() const noexcept {
  if (auto* s = std::get_if<Scheme>(&payload_)) return s->got;
  return kEmpty;
}

const std::string& NetError::scheme_want() const noexcept {
  if (auto* s = std::get_if<Scheme>(&payload_)) return s->want;
  return kEmpty;
}

// Answers 0 when the payload is no number, so a caller that must tell this from a stored 0 has to
// look at the kind.
std::uint64_t NetError::number() const noexcept {
  if (auto* n = std::get_if<std::uint64_t>(&payload_)) return *n;
  return 0;
}

std::string to_string(const NetError& e) {
  using K = NetError::Kind;
  switch (e.kind()) {
    case K::InvalidUrl: return "invalid URL: " + e.text();
    case K::Scheme:
      return fmt::format("scheme {} refused (expected {})", proto::text::quote_text(e.scheme_got()), e.scheme_want());
    // Dereferenced without a check: an error of this kind must carry a ResolveError, and one of
    // the next kind a TlsFailure.
    case K::Resolve: return to_string(*e.resolve_error());
    case K::Tls: return "TLS: " + to_string(*e.tls_failure());
    case K::TlsProvider: return "OpenSSL provider: " + e.text();
    case K::Connect: return "connect failed: " + e.text();
    case K::Timeout: return "timed out";
    case K::Status: return fmt::format("HTTP status {}", e.number());
    case K::TooLarge: return fmt::format("response larger than {} bytes", e.number());
    case K::Decode: return "decode: " + e.text();
    case K::WebSocket: return "websocket: " + e.text();
    case K::Config: return "configuration: " + e.text();
    case K::Http: return "HTTP: " + e.text();
  }
  return {};
}

std::string to_string(const PinMismatch& p) {
  return fmt::format("pin mismatch for {}: the certificate's key is not the pinned one", p.host);
}

std::string debug_text(const PinMismatch& p) {
  return fmt::format("PinMismatch {{ host: {} }}", proto::text::quote_text(p.host));
}

TlsFailure classify(const TlsError& e) {
  // A pin refusal goes before the verify code, whatever that says. It is reported as Other, so
  // pin_refused is what tells it from the rest of that kind.
  if (e.pin) {
    auto f = TlsFailure::other(to_string(*e.pin));
    f.pin_refused = true;
    return f;
  }
  switch (e.verify_code) {
    // The certificate check found no fault, so the failure lies elsewhere in TLS and its own text
    // is kept.
    case X509_V_OK: return TlsFailure::other(e.text);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return TlsFailure::bad_validity();
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return TlsFailure::unknown_issuer();
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsFailure::not_valid_for_name();
    default: return TlsFailure::other(e.text.empty() ? X509_verify_cert_error_string(e.verify_code) : e.text);
  }
}

Failure Failure::io(const error_code& ec) { return Failure(ec.message(), ec); }

Failure Failure::io(const error_code& ec, Failure inner) {
  // The outer failure takes the inner one's text but keeps its own code as payload. The text has
  // to be read before the move below empties `inner`.
  Failure f(inner.text(), ec);
  f.inner_ = std::make_shared<const Failure>(std::move(inner));
  return f;
}

Failure Failure::resolve(ResolveError e) {
  // Made before `e` is moved into the failure; the order matters here and in tls below.
  auto text = to_string(e);
  return Failure(std::move(text), std::move(e));
}

Failure Failure::tls(TlsError e) {
  auto text = e.pin ? to_string(*e.pin) : e.text;
  return Failure(std::move(text), std::move(e));
}

// Adds `cause` at the end of the chain, not right below this failure: with A caused by B, adding C
// gives A, B, C. B is copied, the copy gets C, and A is pointed at the copy, so another failure
// that shares the old B still sees it without C. The result refers to this same object, so it must
// be used or moved from while that lives.
Failure&& Failure::caused_by(Failure cause) && {
  if (!cause_) {
    cause_ = std::make_shared<const Failure>(std::move(cause));
  } else {
    // Copy-on-write down the chain: links are shared and never changed.
    auto below = std::move(Failure(*cause_)).caused_by(std::move(cause));
    cause_ = std::make_shared<const Failure>(std::move(below));
  }
  return std::move(*this);
}

namespace client {

namespace {

// Visits the failure and its causes in order; a socket failure's inner
// failure is visited before the next cause. Stops when `fn` answers true.
template <class Fn>
bool walk(const Failure* f, Fn&& fn) {
  for (; f; f = f->cause()) {
    if (fn(*f)) return true;
    if (f->inner() && walk(f->inner(), fn)) return true;
  }
  return false;
}

// TLS failures that arrive as plain error codes: OpenSSL's own errors.
bool is_tls_code(const error_code& ec) { return ec && ec.category() == boost::asio::error::get_ssl_category(); }

bool is_timeout_code(const error_code& ec) {
  // The first test takes Asio's own code; the second compares with the portable condition, which
  // also matches codes of other categories that map to it.
  return ec == boost::asio::error::timed_out || ec == boost::system::errc::timed_out;
}

}  // namespace

std::string error_chain_text(const Failure& f) {
  std::string out = f.text();
  // Follows causes only. An inner failure is left out because Failure::io has already taken its
  // text for the outer one, which would otherwise appear twice.
  for (auto* c = f.cause(); c; c = c->cause()) {
    out += ": ";
    out += c->text();
  }
  return out;
}

// Searches the whole chain once for each sort of cause, so the sort decides and not the depth: a
// ResolveError at the bottom wins over a TlsError at the top. A single pass would answer with
// whichever came first. Empty when no link is of these sorts.
std::optional<NetError> find_net_cause(const Failure& f) {
  std::optional<NetError> found;
  walk(&f, [&](const Failure& link) {
    if (auto* r = std::get_if<ResolveError>(&link.payload())) {
      found = NetError::resolve(*r);
      return true;
    }
    return false;
  });
  if (found) return found;
  // The verifier's own account of a refusal says more than the TLS layer's
  // error code that usually sits above it.
  walk(&f, [&](const Failure& link) {
    if (auto* t = std::get_if<TlsError>(&link.payload())) {
      found = NetError::tls(classify(*t));
      return true;
    }
    return false;
  });
  if (found) return found;
  walk(&f, [&](const Failure& link) {
    if (auto* ec = std::get_if<error_code>(&link.payload()); ec && is_tls_code(*ec)) {
      found = NetError::tls(TlsFailure::other(ec->message()));
      return true;
    }
    return false;
  });
  return found;
}

namespace {

// Looks at every link, inner failures included, for either the timed-out mark or a timeout code.
bool has_timeout(const Failure& f) {
  if (f.is_timed_out()) return true;
  return walk(&f, [](const Failure& link) {
    auto* ec = std::get_if<error_code>(&link.payload());
    return link.is_timed_out() || (ec && is_timeout_code(*ec));
  });
}

}  // namespace

NetError map_error(Failure f) {
  if (auto cause = find_net_cause(f)) return std::move(*cause);
  // Asked before the stage, so a connect that failed because of a timeout deep in its chain is
  // reported as a timeout and not as a connect error. The stage is that of the outermost failure
  // alone.
  if (has_timeout(f)) return NetError::timeout();
  switch (f.stage()) {
    case Failure::Stage::Connect: return NetError::connect(error_chain_text(f));
    case Failure::Stage::Body: return NetError::decode(error_chain_text(f));
    case Failure::Stage::Other: break;
  }
  return NetError::http(error_chain_text(f));
}

NetError map_io_error(Failure f) {
  if (auto cause = find_net_cause(f)) return std::move(*cause);
  // Unlike map_error, only the outermost failure is tested for a timeout, and its stage is not
  // used: a timeout code further down the chain ends up in the HTTP error's text.
  if (auto* ec = std::get_if<error_code>(&f.payload()); (ec && is_timeout_code(*ec)) || f.is_timed_out())
    return NetError::timeout();
  return NetError::http(error_chain_text(f));
}

}  // namespace client

}  // namespace net
