/*
 * Computes a CRC-32 with sixteen lookup tables built at compile time. Input is taken sixteen bytes
 * a step, and what remains goes byte by byte through the first table.
 */
#include "core/update/crc32.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace core::update::zip {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;
// Sixteen bytes a step: each table gives a byte's share of the CRC as if it
// stood that many bytes before the end of the step.
constexpr std::size_t kSlices = 16;

using CrcTables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr CrcTables make_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPolynomial & (0u - (c & 1u)));
    t[0][i] = c;
  }
  // Each table extends the previous one by a zero byte: t[1][i] is the share of i with one byte
  // after it.
  for (std::size_t s = 1; s < kSlices; ++s)
    for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kTables = make_tables();

inline std::uint32_t crc_load32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian machines only, as the build targets
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  // Undoes the final complement of the earlier call, which makes chaining work; an empty span
  // returns `crc` unchanged.
  std::uint32_t c = ~crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = kTables;
  while (n >= kSlices) {
    // The running CRC overlaps only the first four bytes. The first byte has fifteen after it,
    // hence t[15].
    std::uint32_t a = crc_load32(p) ^ c;
    std::uint32_t b = crc_load32(p + 4);
    std::uint32_t d = crc_load32(p + 8);
    std::uint32_t e = crc_load32(p + 12);
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    p += kSlices;
    n -= kSlices;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return crc32_update(0, bytes); }

}  // namespace core::update::zip
