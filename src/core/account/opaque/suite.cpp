/*
 * Turns a suite's text into three Argon2id costs and back, and makes the stretching function from
 * them. Parsing first settles the form and then applies the cost rules, so the error tells
 * unreadable text from refused costs. The rules run again when the function is made, because a
 * suite can also be filled in directly. That step is narrower than parsing: a suite with two lanes
 * can parse and still yield no function.
 */
#include "core/account/opaque/suite.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <optional>

#include "core/account/opaque/random.hpp"

namespace core::account::opaque {

namespace {

constexpr std::uint64_t kMaxLanes = (1u << 24) - 1;
constexpr std::size_t kStretchSize = 64;

// Decimal, non-empty, digits only, no leading zero, at most 2^32 - 1.
std::optional<std::uint32_t> parse_number(std::string_view s) {
  // This also refuses a plain "0". With one spelling per number, to_text gives back exactly the
  // text that was parsed.
  if (s.empty() || s.front() == '0') return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too large a value shows up in ec: 4294967296 does not fit in 32 bits.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<OpaqueSuite, std::string> OpaqueSuite::parse(std::string_view text) {
  auto unknown = [&] { return std::unexpected("unknown OPAQUE suite id '" + std::string(text) + "'"); };
  if (text.size() < kSuitePrefix.size() + 2 || !text.starts_with(kSuitePrefix) ||
      text.substr(kSuitePrefix.size(), 2) != "-m") {
    return unknown();
  }
  const std::string_view rest = text.substr(kSuitePrefix.size() + 2);
  // Swapped parts fail through these searches: in "-m65536-p1-t3" the text after "-t" is "3",
  // which holds no "-p".
  const auto t_at = rest.find("-t");
  if (t_at == std::string_view::npos) return unknown();
  const std::string_view memory = rest.substr(0, t_at);
  const std::string_view remainder = rest.substr(t_at + 2);
  const auto p_at = remainder.find("-p");
  if (p_at == std::string_view::npos) return unknown();
  const auto m = parse_number(memory);
  const auto t = parse_number(remainder.substr(0, p_at));
  const auto p = parse_number(remainder.substr(p_at + 2));
  if (!m || !t || !p) return unknown();
  const OpaqueSuite suite{*m, *t, *p};
  if (auto ok = suite.check(); !ok) return std::unexpected(ok.error());
  return suite;
}

std::string OpaqueSuite::to_text() const {
  return std::string(kSuitePrefix) + "-m" + std::to_string(m_cost) + "-t" + std::to_string(t_cost) + "-p" +
         std::to_string(p_cost);
}

std::expected<void, std::string> OpaqueSuite::check() const {
  if (m_cost < 8) return std::unexpected("memory cost is too small");
  // The product needs 64 bits: 536870912 lanes times 8 is 4294967296, which would wrap to 0 in 32
  // bits. This rule comes before the lane rules, so a huge lane count with little memory is
  // reported as a memory failure.
  if (std::uint64_t{m_cost} < 8 * std::uint64_t{p_cost}) return std::unexpected("memory cost is too small");
  if (t_cost < 1) return std::unexpected("time cost is too small");
  if (p_cost < 1) return std::unexpected("not enough lanes");
  if (p_cost > kMaxLanes) return std::unexpected("too many lanes");
  return {};
}

std::expected<Ksf, OpaqueError> OpaqueSuite::ksf() const {
  if (auto ok = check(); !ok) return std::unexpected(OpaqueError::bad_parameters(ok.error()));
  // libsodium computes Argon2id with a single lane.
  if (p_cost != 1) return std::unexpected(OpaqueError::bad_parameters("more than one lane is not supported"));
  ensure_sodium();
  const std::uint64_t ops = t_cost;
  // m_cost is in KiB and libsodium wants bytes: 65536 becomes 67108864.
  const std::size_t mem = std::size_t{m_cost} * 1024;
  // The costs are captured by value, so the function can outlive the suite it came from.
  return Ksf([ops, mem](std::span<const std::uint8_t> input) -> std::expected<base::SecretBytes, OpaqueError> {
    static constexpr std::array<std::uint8_t, crypto_pwhash_SALTBYTES> zero_salt{};
    base::SecretBytes out(kStretchSize);
    if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(input.data()), input.size(),
                      zero_salt.data(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return std::unexpected(OpaqueError::internal());  // out of memory
    }
    return out;
  });
}

}  // namespace core::account::opaque
