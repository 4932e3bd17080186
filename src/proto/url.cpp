/*
 * Parses URLs the way the WHATWG URL Standard describes and gives back their parts in normalised
 * form. parse() first cleans the input, then Parser::run() walks it through a state machine,
 * filling a Url whose path is one string of "/"-prefixed segments. Host text goes through
 * parse_host, which decides between IPv6, opaque, IPv4 and domain names. finish() joins the parts
 * into the href at the end, and the accessors read the stored parts. Whether the scheme is special
 * affects several steps: the role of the backslash, the need for a host, default ports and query
 * encoding.
 */
#include "proto/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "proto/text.hpp"

namespace proto::url {

namespace {

// ---- character classes --------------------------------------------------

constexpr bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr unsigned hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A percent-encode set as a table of the ASCII bytes it holds; every byte
// above 0x7E is in every set (they are the UTF-8 bytes of non-ASCII code points).
struct EncodeSet {
  bool in[128] = {};
  // The first test also keeps the index in range, as bytes from 0x80 up would lie past the table.
  constexpr bool has(unsigned char c) const { return c >= 0x7F || in[c]; }
};

// Each set starts as a copy of `from`, or empty, and gains the controls below 0x20. "%" is in none
// of the sets built here, so an escape already in the input, such as %41, is kept and not encoded
// twice.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* from = nullptr) {
  EncodeSet s;
  if (from) s = *from;
  for (int c = 0; c < 0x20; ++c) s.in[c] = true;
  for (char c : extra) s.in[static_cast<unsigned char>(c)] = true;
  return s;
}

constexpr EncodeSet kC0 = make_set("");
constexpr EncodeSet kFragment = make_set(" \"<>`", &kC0);
constexpr EncodeSet kQuery = make_set(" \"#<>", &kC0);
constexpr EncodeSet kSpecialQuery = make_set("'", &kQuery);
// The Standard's text has since added "^" to the path set; browsers, Node and
// the web-platform-tests data still leave it as it is.
constexpr EncodeSet kPath = make_set("?`{}", &kQuery);
constexpr EncodeSet kUserinfo = make_set("/:;=@[\\]^|", &kPath);

// Bytes that end a run in some parser state.
struct Stops {
  bool in[256] = {};
  constexpr bool has(unsigned char c) const { return in[c]; }
};

constexpr Stops make_stops(std::string_view s) {
  Stops t;
  for (char c : s) t.in[static_cast<unsigned char>(c)] = true;
  return t;
}

// For special URLs, where "\\" counts as "/", and for the others.
constexpr Stops kPathStops[2] = {make_stops("/?#"), make_stops("/?#\\")};
// As with the path stops, index 0 is for other schemes and index 1 for special ones, the order in
// which take_run picks them.
constexpr Stops kAuthorityStops[2] = {make_stops("@/?#"), make_stops("@/?#\\")};
constexpr Stops kHostStops[2] = {make_stops(":/?#[]"), make_stops(":/?#[]\\")};

void encode_byte(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (!set.has(c)) {
    out += static_cast<char>(c);
    return;
  }
  const char e[3] = {'%', kDigits[c >> 4], kDigits[c & 15]};
  out.append(e, 3);
}

// Runs of bytes that stay as they are are copied at once.
void encode(std::string& out, std::string_view s, const EncodeSet& set) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && !set.has(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s.data() + i, j - i);
    if (j < s.size()) encode_byte(out, static_cast<unsigned char>(s[j++]), set);
    i = j;
  }
}

constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the finished ASCII name. "%" is refused here but not in opaque hosts: one that
// remains after percent_decode was not a proper escape or was itself decoded from %25.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Both digits must lie inside the text, so a "%" too near the end stays as it is. Decoded
    // bytes are not looked at again: %2541 gives "%41", not "A".
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- schemes --------------------------------------------------------------

enum class Special : std::uint8_t { none, http, https, ws, wss, ftp, file };

Special special_of(std::string_view s) {
  if (s == "http") return Special::http;
  if (s == "https") return Special::https;
  if (s == "ws") return Special::ws;
  if (s == "wss") return Special::wss;
  if (s == "ftp") return Special::ftp;
  if (s == "file") return Special::file;
  return Special::none;
}

std::optional<std::uint16_t> default_port_of(Special s) {
  switch (s) {
    case Special::http: case Special::ws: return 80;
    case Special::https: case Special::wss: return 443;
    case Special::ftp: return 21;
    default: return std::nullopt;
  }
}

// ---- hosts ----------------------------------------------------------------

// The IPv4 number parser: a decimal, "0x" hexadecimal or "0" octal part.
// Gives false for a part that is not a number; `value` saturates above 2^32.
bool ipv4_number(std::string_view s, std::uint64_t& value) {
  if (s.empty()) return false;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // With no digits left after the prefix the loop does not run, so "0x" is accepted as 0.
  value = 0;
  for (unsigned char c : s) {
    unsigned d;
    if (radix == 16 ? !is_hex(c) : !is_digit(c)) return false;
    d = hex_value(c);
    // Catches 8 and 9 in an octal part, so "08" is not a number.
    if (d >= radix) return false;
    // Growth stops once the value passes 32 bits, which keeps it at most 0xFFFFFFFF * 16 + 15, far
    // inside 64 bits, and still not below the largest limit parse_ipv4 tests, 2^32.
    if (value <= 0xFFFFFFFFull) value = value * radix + d;
  }
  return true;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const auto dot = s.rfind('.');
  const auto last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  std::uint64_t v;
  return ipv4_number(last, v);
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view s) {
  std::uint64_t numbers[4];
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    // Tested before the write, as a fifth part would land past the array.
    if (count == 4) return std::unexpected(ParseError::invalid_ipv4);
    if (!ipv4_number(part, numbers[count])) return std::unexpected(ParseError::invalid_ipv4);
    ++count;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::invalid_ipv4);
  // The last number fills all the bytes the earlier ones leave. For "127.1" count is 2, the limit
  // 2^24, and the result 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::unexpected(ParseError::invalid_ipv4);
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// Takes the text between the brackets. `piece` is the next slot to fill and `compress` the slot
// after the "::", if one was seen. The gap that "::" stands for is opened up at the end, when the
// number of written pieces is known.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  const auto fail = std::unexpected(ParseError::invalid_ipv6);
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };
  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (c() != -1) {
    if (piece == 8) return fail;
    if (c() == ':') {
      if (compress) return fail;
      ++p;
      // A "::" takes one zero slot itself, so at most seven pieces can be written beside it.
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && c() != -1 && is_hex(static_cast<unsigned char>(c()))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(c()));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      unsigned seen = 0;
      while (c() != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c() == '.' && seen < 4) ++p;
          else return fail;
        }
        if (c() == -1 || !is_digit(static_cast<unsigned char>(c()))) return fail;
        while (c() != -1 && is_digit(static_cast<unsigned char>(c()))) {
          const int n = c() - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return fail;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return fail;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    }
    if (c() == ':') {
      ++p;
      if (c() == -1) return fail;
    } else if (c() != -1) {
      return fail;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Pieces written after "::" move to the end, last one first, swapping places with zeros. "::1"
    // leaves compress at 1 and piece at 2, so one swap takes a[1] to a[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return a;
}

std::string serialize_ipv4(std::uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 and asking for more means that a lone zero is written as 0, and that the first
  // of equally long runs wins.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece its own colon is already written, so one more makes "::"; at the
      // very start both are needed. ignore0 then skips the rest of the run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 15;
      if (d || started || shift == 0) {
        out += kDigits[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool has_alabel(std::string_view lowered) {
  for (std::size_t i = 0;;) {
    // `i` equals the size when the name ends in a dot; compare accepts that position and sees an
    // empty rest.
    if (lowered.compare(i, 4, "xn--") == 0) return true;
    const auto dot = lowered.find('.', i);
    if (dot == std::string_view::npos) return false;
    i = dot + 1;
  }
}

// The C string ends at the first NUL, so callers must have refused names that hold one. `out` is
// set only on success, and `hold` releases the library's buffer on return.
int idna_lookup(const std::string& in, std::string& out) {
  char* res = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), reinterpret_cast<uint8_t**>(&res),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&idn2_free)> hold(res, idn2_free);
  if (rc == IDN2_OK && res) out = res;
  return rc == IDN2_OK && res ? IDN2_OK : rc;
}

// libidn2 applies IDNA2008's hyphen and DNS length rules, which the URL
// Standard leaves out. When those are all that stopped a name, its labels
// are taken one by one, and labels of plain ASCII keep their text.
std::expected<std::string, ParseError> idna_by_label(std::string_view domain) {
  std::string out, label, ascii;
  // Ends the current label: plain ASCII without an "xn--" prefix is added in lower case, anything
  // else has to pass libidn2 by itself. Clearing `label` lets the next one start empty. Empty
  // labels add nothing, so "a..b" keeps both dots.
  const auto flush = [&]() -> bool {
    bool plain = true;
    for (unsigned char c : label) plain = plain && c < 0x80;
    if (plain) {
      for (char& c : label) c = lower(c);
      if (label.compare(0, 4, "xn--") != 0) {
        out += label;
        label.clear();
        return true;
      }
    }
    if (idna_lookup(label, ascii) != IDN2_OK) return false;
    out += ascii;
    label.clear();
    return true;
  };
  for (std::size_t pos = 0; pos < domain.size();) {
    const char32_t c = text::next_scalar(domain, pos);
    // The full stops that UTS #46 maps to ".".
    if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      if (!flush()) return std::unexpected(ParseError::invalid_domain);
      out += '.';
    } else {
      text::append_utf8(label, c);
    }
  }
  if (!flush()) return std::unexpected(ParseError::invalid_domain);
  return out;
}

// Domain to ASCII: UTS #46 non-transitional processing without the STD3 and
// DNS-length rules. An ASCII name without A-labels maps to its lower case,
// which is all that processing would do to it; the rest goes to libidn2.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = lower(domain[i]);
  }
  if (!ascii || has_alabel(out)) {
    if (!text::is_utf8(domain) || domain.find('\0') != std::string_view::npos)
      return std::unexpected(ParseError::invalid_domain);
    const int rc = idna_lookup(std::string(domain), out);
    // Just these four codes lead to the second attempt, label by label; other failures refuse the
    // name.
    if (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN) {
      auto labels = idna_by_label(domain);
      if (!labels) return labels;
      out = std::move(*labels);
    } else if (rc != IDN2_OK) {
      return std::unexpected(ParseError::invalid_domain);
    }
  }
  if (out.empty()) return std::unexpected(ParseError::invalid_domain);
  // Checked on the result and not on the input, since mapping can turn other characters into ASCII
  // ones: the full-width percent sign becomes "%".
  for (unsigned char c : out)
    if (is_forbidden_domain(c)) return std::unexpected(ParseError::forbidden_domain_code_point);
  return out;
}

std::expected<Host, ParseError> opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (is_forbidden_host(c)) return std::unexpected(ParseError::forbidden_host_code_point);
  Host h;
  h.kind = HostKind::opaque;
  encode(h.text, input, kC0);
  return h;
}

}  // namespace

std::string to_string(ParseError e) {
  switch (e) {
    case ParseError::relative_without_base: return "relative URL without a base";
    case ParseError::missing_host: return "missing host";
    case ParseError::invalid_port: return "invalid port";
    case ParseError::port_out_of_range: return "port out of range";
    case ParseError::unclosed_ipv6: return "unclosed IPv6 address";
    case ParseError::invalid_ipv6: return "invalid IPv6 address";
    case ParseError::invalid_ipv4: return "invalid IPv4 address";
    case ParseError::forbidden_host_code_point: return "forbidden character in host";
    case ParseError::forbidden_domain_code_point: return "forbidden character in domain";
    case ParseError::invalid_domain: return "invalid domain name";
  }
  return "invalid URL";
}

// parse_host stores IPv6 text with its brackets, "[::]" at the shortest, so two characters can be
// cut. The view points into this Host's text and must not outlive it.
std::string_view Host::bare() const {
  if (kind == HostKind::ipv6) return std::string_view(text).substr(1, text.size() - 2);
  return text;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) { return default_port_of(special_of(scheme)); }

// The order matters. Brackets mean IPv6 for any scheme, and opaque hosts leave before any
// decoding. A domain is percent-decoded, then mapped to ASCII, and only then tested for a number
// at its end, so "0x7F.1" and escaped spellings of it both become 127.0.0.1.
std::expected<Host, ParseError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(ParseError::unclosed_ipv6);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    Host h;
    h.kind = HostKind::ipv6;
    h.ipv6 = *a;
    h.text = serialize_ipv6(*a);
    return h;
  }
  if (opaque) return opaque_host(input);
  if (input.empty()) return std::unexpected(ParseError::missing_host);
  std::expected<std::string, ParseError> ascii =
      input.find('%') == std::string_view::npos ? domain_to_ascii(input) : domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  Host h;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    h.kind = HostKind::ipv4;
    h.ipv4 = *v4;
    h.text = serialize_ipv4(*v4);
    return h;
  }
  h.kind = HostKind::domain;
  h.text = std::move(*ascii);
  return h;
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host.text;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Url::is_special() const { return special_of(scheme_) != Special::none; }

std::optional<HostKind> Url::host_kind() const {
  if (!host_) return std::nullopt;
  return host_->kind;
}

// set_port leaves out a port that is the scheme's default, so an empty port_ is looked up here;
// schemes without a default give nothing.
std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string_view Url::hostname() const { return host_ ? std::string_view(host_->text) : std::string_view(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// An empty query gives an empty string here, while request_target still writes its "?".
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::request_target() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) out += "?" + *query_;
  return out;
}

Origin Url::origin() const {
  const auto s = special_of(scheme_);
  if (s == Special::none && scheme_ == "blob") {
    // A blob URL carries another URL in its path and takes that one's origin, but only for http
    // and https, which also limits the recursion to one step.
    auto inner = parse(path_);
    const auto is = inner ? special_of(inner->scheme_) : Special::none;
    if (is == Special::http || is == Special::https) return inner->origin();
    return {};
  }
  if (s == Special::none || s == Special::file || !host_) return {};
  Origin o;
  o.opaque = false;
  o.scheme = scheme_;
  o.host = *host_;
  // Empty for the scheme's default port, so under http the hosts "h" and "h:80" give the same
  // origin.
  o.port = port_;
  return o;
}

// ---- the basic URL parser --------------------------------------------------

class Parser {
 public:
  // Keeps only a view and a pointer: the input and the base must live until run() returns. `base`
  // may be null.
  Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  std::expected<Url, ParseError> run();

 private:
  enum class State : std::uint8_t {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // The end and positions before the start both read as -1, which no byte can equal since bytes
  // are widened unsigned. The index is signed because run() steps back as far as -1.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : -1;
  }
  std::string_view rest_from(std::ptrdiff_t i) const {
    return i < 0 || static_cast<std::size_t>(i) >= in_.size() ? std::string_view() : in_.substr(i);
  }
  bool special() const { return special_ != Special::none; }
  // Appends to `out` the run from `p` of bytes that `set` leaves alone and
  // that end nothing in the current state, and moves `p` to its last byte.
  // Gives false when the run is empty.
  bool take_run(std::ptrdiff_t& p, std::string& out, const Stops (&stops)[2], const EncodeSet* set = nullptr) const {
    const auto& stop = stops[special() ? 1 : 0];
    auto j = static_cast<std::size_t>(p);
    while (j < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[j]);
      if (stop.has(b) || (set && set->has(b))) break;
      ++j;
    }
    if (j == static_cast<std::size_t>(p)) return false;
    out.append(in_.data() + p, j - static_cast<std::size_t>(p));
    // Left on the last byte taken, because the loop in run() adds one.
    p = static_cast<std::ptrdiff_t>(j) - 1;
    return true;
  }

  // Path as "/"-prefixed segments.
  bool path_empty() const { return u_.path_.empty(); }
  bool path_size_is_one() const { return !u_.path_.empty() && u_.path_.find('/', 1) == std::string::npos; }
  // For "/C:/a" the second slash is at 3, giving the two characters "C:".
  std::string_view first_segment() const {
    if (u_.path_.empty()) return {};
    const auto end = u_.path_.find('/', 1);
    return std::string_view(u_.path_).substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  void push_segment(std::string_view s) {
    u_.path_ += '/';
    u_.path_ += s;
  }
  void shorten();
  // Needs a base. Path and query are left to the caller, which keeps or drops them by what
  // follows.
  void copy_authority_from_base() {
    u_.username_ = base_->username_;
    u_.password_ = base_->password_;
    u_.host_ = base_->host_;
    u_.port_ = base_->port_;
  }
  std::expected<void, ParseError> set_port(std::string_view digits);
  void finish();

  std::string_view in_;
  const Url* base_;
  Url u_;
  // Derived from u_.scheme_; each place that sets the scheme must set this too, as stops, ports
  // and the backslash depend on it.
  Special special_ = Special::none;
};

namespace {

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  // The drive letter must be a whole segment: "C:/x" qualifies, "C:x" does not.
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  // A dot may also be spelt %2e or %2E; the path encoder leaves "%" alone, so such a segment
  // arrives here as it was written.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  const auto dot = [](std::string_view t) { return t == "." || (t.size() == 3 && t[0] == '%' && t[1] == '2' && (t[2] | 0x20) == 'e'); };
  if (s == "..") return true;
  if (s.size() == 4) return (s[0] == '.' && dot(s.substr(1))) || (dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// Trims C0 controls and spaces at both ends, drops tabs and newlines, and
// reads ill-formed UTF-8 as U+FFFD. Gives a view of `in` when nothing changes.
std::string_view clean_input(std::string_view in, std::string& store) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // One pass collects both facts: the OR of the bytes stays below 0x80 for pure ASCII, which
  // spares the UTF-8 check, and `controls` tells whether anything has to be dropped from the
  // middle of the text.
  unsigned high = 0, controls = 0;
  for (unsigned char c : in) {
    high |= c;
    controls |= static_cast<unsigned>(c == '\t') | static_cast<unsigned>(c == '\n') | static_cast<unsigned>(c == '\r');
  }
  const bool utf8 = high < 0x80 || text::is_utf8(in);
  if (!controls && utf8) return in;
  store.reserve(in.size());
  if (utf8) {
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') store += c;
    // The returned view points into `store`, which must live as long as the view is used.
    return store;
  }
  for (std::size_t pos = 0; pos < in.size();) {
    const char32_t c = text::next_scalar(in, pos);
    if (c != '\t' && c != '\n' && c != '\r') text::append_utf8(store, c);
  }
  return store;
}

}  // namespace

// Removes the last segment: "/a/b" becomes "/a" and "/a" becomes empty. A file path that is just a
// drive letter stays, so ".." cannot climb above "/C:".
void Parser::shorten() {
  if (special_ == Special::file && path_size_is_one() && is_windows_drive_letter(first_segment(), true)) return;
  const auto slash = u_.path_.rfind('/');
  if (slash != std::string::npos) u_.path_.erase(slash);
}

// Expects digits only. The limit is tested after each one, so `v` cannot exceed 655359 and does
// not overflow, while leading zeros change nothing: "00080" is 80. A port equal to the scheme's
// default is stored as none.
std::expected<void, ParseError> Parser::set_port(std::string_view digits) {
  std::uint32_t v = 0;
  for (char d : digits) {
    v = v * 10 + static_cast<std::uint32_t>(d - '0');
    if (v > 65535) return std::unexpected(ParseError::port_out_of_range);
  }
  const auto def = default_port_of(special_);
  if (def && *def == v) u_.port_.reset();
  else u_.port_ = static_cast<std::uint16_t>(v);
  return {};
}

// Writes href_ from the finished parts, so it has to come after the last change to them. A host
// that is present but empty still writes "//", while an absent one does not. In the same way an
// empty query or fragment that is present keeps its "?" or "#".
void Parser::finish() {
  auto& h = u_.href_;
  h.reserve(u_.scheme_.size() + u_.path_.size() + (u_.host_ ? u_.host_->text.size() + 8 : 0) +
            (u_.query_ ? u_.query_->size() + 1 : 0) + (u_.fragment_ ? u_.fragment_->size() + 1 : 0) + 4);
  h = u_.scheme_;
  h += ':';
  if (u_.host_) {
    h += "//";
    if (u_.has_credentials()) {
      h += u_.username_;
      if (!u_.password_.empty()) {
        h += ':';
        h += u_.password_;
      }
      h += '@';
    }
    h += u_.host_->text;
    if (u_.port_) {
      h += ':';
      h += std::to_string(*u_.port_);
    }
  } else if (!u_.opaque_path_ && u_.path_.size() > 1 && u_.path_[1] == '/') {
    // A path whose first segment is empty would read back as a host.
    h += "/.";
  }
  h += u_.path_;
  if (u_.query_) {
    h += '?';
    h += *u_.query_;
  }
  if (u_.fragment_) {
    h += '#';
    h += *u_.fragment_;
  }
}

std::expected<Url, ParseError> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());
  // Each turn handles one position in one state. `--p` hands the same byte to the next state,
  // since the loop adds one again. The walk goes one step past the end, where `c` is -1, so that a
  // state can finish what it holds in `buffer`; the loop ends when a state leaves `p` there.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (c != -1 && is_alpha(static_cast<unsigned char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != -1 && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) || c == '+' ||
                        c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          u_.scheme_ = std::move(buffer);
          buffer.clear();
          special_ = special_of(u_.scheme_);
          if (special_ == Special::file) {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == u_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:a": what follows, up to a query or fragment,
            // is one opaque path.
            u_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // What was read is not a scheme, as in "a/b". Setting `p` to -1 makes the loop start
          // over from the first byte.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so just a fragment may
        // follow it; even empty input is refused.
        if (!base_ || (base_->opaque_path_ && c != '#')) return std::unexpected(ParseError::relative_without_base);
        if (base_->opaque_path_ && c == '#') {
          u_.scheme_ = base_->scheme_;
          special_ = special_of(u_.scheme_);
          u_.opaque_path_ = true;
          u_.path_ = base_->path_;
          u_.query_ = base_->query_;
          u_.fragment_.emplace();
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // "http:x" with an http base is a relative reference, whereas two slashes start a new
        // authority.
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          // The slash before this byte is already consumed; push_segment writes it back with the
          // first segment.
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        u_.scheme_ = base_->scheme_;
        special_ = special_of(u_.scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts from the base and takes away what the reference replaces. Empty input keeps
          // path and query; "?" swaps the query; a byte other than "?" or "#" drops the query and
          // the last segment, so "c" against "/a/b" gives "/a/c".
          copy_authority_from_base();
          u_.path_ = base_->path_;
          u_.query_ = base_->query_;
          if (c == '?') {
            u_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::fragment;
          } else if (c != -1) {
            u_.query_.reset();
            shorten();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the authority of the base but copies neither its path nor its
          // query, so the path starts afresh.
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          // Missing slashes are tolerated: both branches lead to the same state, this one with the
          // current byte still unread.
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials, so it is put back as %40. In
          // "a@b@h" the user name becomes "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first colon splits name from password; later ones are encoded as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? u_.password_ : u_.username_, b, kUserinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError::missing_host);
          // `buffer` holds the raw bytes since the last "@" or the start, so this lands just
          // before them and the host state reads them again. In "u@h/" the slash is at 3; 3 - 2 =
          // 1, and the loop moves on to "h" at 2.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          take_run(p, buffer, kAuthorityStops);
        }
        break;

      case State::host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError::missing_host);
          auto h = parse_host(buffer, !special());
          if (!h) return std::unexpected(h.error());
          u_.host_ = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::unexpected(ParseError::missing_host);
          auto h = parse_host(buffer, !special());
          if (!h) return std::unexpected(h.error());
          u_.host_ = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else if (!take_run(p, buffer, kHostStops)) {
          // An empty run means a bracket, or a colon inside brackets; these go into the buffer
          // too, for parse_host to judge.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (c != -1 && is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // A colon with no digits after it is accepted and means no port.
          if (!buffer.empty()) {
            if (auto r = set_port(buffer); !r) return std::unexpected(r.error());
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(ParseError::invalid_port);
        }
        break;

      case State::file:
        u_.scheme_ = "file";
        special_ = Special::file;
        // An empty host, not an absent one, so that finish() writes "//".
        u_.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          u_.host_ = base_->host_;
          u_.path_ = base_->path_;
          u_.query_ = base_->query_;
          if (c == '?') {
            u_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::fragment;
          } else if (c != -1) {
            u_.query_.reset();
            // A reference that names a drive replaces the base path entirely: "C|/y" keeps nothing
            // of "/D:/x". Others lose just the last segment.
            if (!starts_with_windows_drive_letter(rest_from(p))) shorten();
            else u_.path_.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            u_.host_ = base_->host_;
            // A path from the root keeps the drive of the base: "/x" against "/C:/d" gives
            // "/C:/x".
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_->path_.empty()) {
              const auto end = base_->path_.find('/', 1);
              const auto first = std::string_view(base_->path_).substr(1, end == std::string::npos ? end : end - 1);
              if (is_windows_drive_letter(first, true)) push_segment(first);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::path;  // the buffer becomes the first segment
          } else if (buffer.empty()) {
            u_.host_.emplace();
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::unexpected(h.error());
            // "localhost" is stored as an empty host, the same as if none were written.
            if (h->kind == HostKind::domain && h->text == "localhost") *h = Host{};
            u_.host_ = std::move(*h);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (p >= 0 && u_.path_.capacity() < in_.size() - static_cast<std::size_t>(p)) u_.path_.reserve(in_.size() - p);
        if (special()) {
          state = State::path;
          // Special URLs go on to the path state even at the end of input, where it adds an empty
          // segment and the path becomes "/". With other schemes the path may stay empty.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          u_.fragment_.emplace();
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A "." or ".." followed by a slash adds nothing, since the next segment brings its own
          // slash. As the last segment it leaves an empty one: "/a/b/.." ends as "/a/".
          if (is_double_dot(buffer)) {
            shorten();
            if (!slash) push_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash) push_segment("");
          } else {
            // In a file path the first segment can be a drive letter, and "C|" is stored as "C:",
            // the only form shorten() recognises.
            if (special_ == Special::file && path_empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
            push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u_.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            u_.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          // `buffer` collects encoded text: either a run of bytes that stay as they are or, when
          // that run is empty, the one byte that kPath holds.
          if (!take_run(p, buffer, kPathStops, &kPath)) encode_byte(buffer, static_cast<unsigned char>(c), kPath);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          u_.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          u_.fragment_.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // Just the space right before "?" or "#" is encoded: "a  ?q" gives "a %20?q". Otherwise
          // the stored path would end in a bare space.
          const int next = at(p + 1);
          if (next == '?' || next == '#') u_.path_ += "%20";
          else u_.path_ += ' ';
        } else if (c != -1) {
          encode_byte(u_.path_, static_cast<unsigned char>(c), kC0);
        }
        break;

      case State::query:
        // UTF-8 encodes code point by code point, so the query is encoded
        // as it is read, up to the fragment.
        if (c == '#') {
          u_.fragment_.emplace();
          state = State::fragment;
        } else if (c != -1) {
          // Takes everything up to "#" at once. `p` ends on the last byte taken, so the next turn
          // sees the "#" or the end.
          const auto hash = in_.find('#', static_cast<std::size_t>(p));
          const auto end = hash == std::string_view::npos ? in_.size() : hash;
          u_.query_->reserve(u_.query_->size() + end - static_cast<std::size_t>(p));
          encode(*u_.query_, in_.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                 special() ? kSpecialQuery : kQuery);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::fragment:
        if (c != -1) {
          u_.fragment_->reserve(u_.fragment_->size() + in_.size() - static_cast<std::size_t>(p));
          // Runs to the end of input: a further "#" belongs to the fragment and stays bare, as
          // kFragment does not hold it.
          encode(*u_.fragment_, in_.substr(static_cast<std::size_t>(p)), kFragment);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  finish();
  // u_ is a member and would be copied without the move; the parser is used up after this.
  return std::move(u_);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  // Must outlive run(), as `in` may point into it.
  std::string store;
  const auto in = clean_input(input, store);
  return Parser(in, base).run();
}

}  // namespace proto::url
