/*
 * Checks the CRC-32 against fixed values and against zlib, over short slices and one long buffer,
 * then checks that continuing over pieces gives the same result as a single pass.
 */
#include "core/update/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

namespace core::update::zip::brindle_case_core_update_crc32_test {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes("")), 0u);
  EXPECT_EQ(crc32(bytes("a")), 0xE8B7BE43u);
  EXPECT_EQ(crc32(bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(9);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Lengths from 0 to 300 cover inputs with no full sixteen-byte step, exact multiples and each
  // size of remainder, at sixteen starting offsets.
  for (std::size_t start = 0; start < 16; ++start)
    for (std::size_t len = 0; len + start <= 300; ++len) {
      auto part = std::span(data).subspan(start, len);
      ASSERT_EQ(crc32(part), ::crc32(0, part.data(), static_cast<uInt>(part.size()))) << start << '+' << len;
    }
  EXPECT_EQ(crc32(data), ::crc32(0, data.data(), static_cast<uInt>(data.size())));
  // Continued over pieces.
  std::uint32_t c = 0;
  // Pieces of 37 bytes take two full steps and five single bytes; the last piece holds the
  // remaining 5 of 5000.
  for (std::size_t at = 0; at < data.size(); at += 37) c = crc32_update(c, std::span(data).subspan(at, std::min<std::size_t>(37, data.size() - at)));
  EXPECT_EQ(c, crc32(data));
}

}  // namespace
}  // namespace core::update::zip
