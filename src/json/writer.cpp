#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// 0: as is; 1: short escape; 2: \u00XX.
constexpr auto make_escape_table() {
  struct T {
    std::uint8_t v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 2;
  t.v['\b'] = t.v['\f'] = t.v['\n'] = t.v['\r'] = t.v['\t'] = 1;
  t.v['"'] = t.v['\\'] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

// Whether any of the eight bytes of w is one kEscape escapes (below 0x20,
// '"' or '\\'): each test is exact about whether some byte matches.
constexpr bool any_escaped(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & high;
}
}  // namespace

void Writer::regrow(std::size_t n) {
  std::string bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + n));
  bigger.append(out_);
  // The whole old buffer, its terminator and an inline one included.
  explicit_bzero(out_.data(), out_.capacity() + 1);
  out_.swap(bigger);
}

void Writer::newline() {
  const std::size_t spaces = static_cast<std::size_t>(depth_) * 2;
  room(1 + spaces);
  out_ += '\n';
  out_.append(spaces, ' ');
}

void Writer::write_string(std::string_view s) {
  if (wiping_) {
    std::size_t n = 2;
    for (char ch : s) {
      std::uint8_t e = kEscape.v[static_cast<unsigned char>(ch)];
      n += e == 0 ? 1 : e == 1 ? 2 : 6;
    }
    room(n);
  }
  const char* p = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0;
  // Most texts (ids, names) need no escape at all: then they are put in
  // whole with their quotes, after a look at eight bytes at a time (the last
  // few padded with a byte that needs none).
  while (i + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (any_escaped(w)) break;
    i += 8;
  }
  if (i + 8 > size) {
    std::uint64_t w = 0x0101010101010101ULL * 'a';
    if (size > i) std::memcpy(&w, p + i, size - i);
    if (!any_escaped(w)) {
      // (A wiping writer has made its room above.)
      const std::size_t at = out_.size();
      const std::size_t end = at + size + 2;
      // (The size is the one asked, see string_filled.)
      out_.resize_and_overwrite(end, [&](char* d, std::size_t) {
        d[at] = '"';
        if (size > 0) std::memcpy(d + at + 1, p, size);
        d[end - 1] = '"';
        return end;
      });
      return;
    }
  }
  out_ += '"';
  std::size_t run = 0;
  while (i < size) {
    // Eight bytes at a time while none of them needs an escape: most texts
    // (ids, names) have none at all.
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (any_escaped(w)) break;
      i += 8;
    }
    const std::size_t stop = std::min(size, i + 8);
    for (; i < stop; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      std::uint8_t e = kEscape.v[c];
      if (e == 0) continue;
      out_.append(p + run, i - run);
      run = i + 1;
      if (e == 1) {
        char esc = c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : static_cast<char>(c);
        out_ += '\\';
        out_ += esc;
      } else {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(buf, 6);
      }
    }
  }
  out_.append(p + run, size - run);
  out_ += '"';
}

void Writer::number(std::uint64_t v) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::number(std::int64_t v) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  element();
  char buf[32];
  put(std::string_view(buf, format_double(v, buf)));
}

void Writer::decimal(std::uint64_t v) {
  element();
  char buf[24];
  buf[0] = '"';
  auto r = std::to_chars(buf + 1, buf + 22, v);
  *r.ptr++ = '"';
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::size_t format_double(double v, char* buf) {
  // Shortest round-trip digits in scientific form, then re-laid out.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  std::size_t epos = t.find('e');
  std::string_view mant = t.substr(0, epos);
  int exp = 0;
  std::from_chars(t.data() + epos + 1 + (t[epos + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  char digits[24] = {};
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // value = 0.d1d2... * 10^decpt
  int decpt = exp + 1;
  char* o = buf;
  if (neg) *o++ = '-';
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      *o++ = '0';
      *o++ = '.';
      for (int k = 0; k < -decpt; ++k) *o++ = '0';
      std::memcpy(o, digits, nd);
      o += nd;
    } else if (static_cast<std::size_t>(decpt) >= nd) {
      std::memcpy(o, digits, nd);
      o += nd;
      for (std::size_t k = nd; k < static_cast<std::size_t>(decpt); ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(decpt));
      o += decpt;
      *o++ = '.';
      std::memcpy(o, digits + decpt, nd - static_cast<std::size_t>(decpt));
      o += nd - static_cast<std::size_t>(decpt);
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    int e = decpt - 1;
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *o++ = '0';
    auto rr = std::to_chars(o, o + 8, e);
    o = rr.ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace json
