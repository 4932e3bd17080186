/*
 * Makes ULIDs and converts them to and from their 26-character text. A value is treated as one
 * 128-bit number in two 64-bit halves, which to_text takes apart five bits at a time from the
 * right and from_text rebuilds from the left. from_text relies on is_ulid having refused
 * everything digit_of cannot map.
 */
#include "proto/ulid.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>

namespace proto::ulid {

namespace {

__extension__ typedef unsigned __int128 u128;

int digit_of(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Ulid Ulid::generate() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: nothing safe can be made
  std::uint16_t rand_high;
  std::uint64_t rand_low;
  randombytes_buf(&rand_high, sizeof rand_high);
  randombytes_buf(&rand_low, sizeof rand_low);
  // The time fills the upper 48 bits and so decides the order of values from different
  // milliseconds.
  return Ulid(now_ms() << 16 | rand_high, rand_low);
}

std::string Ulid::to_text() const {
  u128 v = static_cast<u128>(high_) << 64 | low_;
  std::string out(kTextChars, '0');
  // The last 25 characters hold 5 bits each, the first one the top 3.
  for (std::size_t i = kTextChars; i-- > 0;) {
    out[i] = kAlphabet[static_cast<std::size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

bool is_ulid(std::string_view text) {
  // 26 characters carry 130 bits, two more than fit; a first character up to 7 keeps those two
  // zero, so from_text shifts nothing out.
  if (text.size() != kTextChars || text[0] < '0' || text[0] > '7') return false;
  for (char c : text) {
    if (digit_of(c) < 0) return false;
  }
  return true;
}

std::optional<Ulid> Ulid::from_text(std::string_view text) {
  if (!is_ulid(text)) return std::nullopt;
  u128 v = 0;
  for (char c : text) v = v << 5 | static_cast<u128>(digit_of(c));
  return Ulid(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
}

}  // namespace proto::ulid
