#pragma once
// The plain DEFLATE decoder: one bit at a time over canonical code tables,
// every step checked as it comes. Too slow to ship; the tests hold the fast
// decoder to its answers, byte for byte and refusal for refusal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/update/inflate.hpp"

namespace core::update::zip::reference {

struct Huffman {
  // count[n]: symbols whose code is n bits long (count[0]: those without a code).
  std::array<std::uint16_t, 16> count{};
  // The coded symbols by code length, then by value: RFC 1951's canonical order.
  std::vector<std::uint16_t> symbol;

  // Refuses an over-subscribed set of lengths (each 0 to 15); an incomplete
  // one is kept and a pattern it lacks is found while decoding.
  static std::expected<Huffman, InflateError> build(std::span<const std::uint8_t> lengths);
};

// Reads bits first bit lowest, a byte only when more bits are needed.
struct BitReader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  std::uint32_t bitbuf = 0;
  unsigned bitcnt = 0;
};

// Everything decoded so far for the entry: the only history a distance
// reaches into. It never grows past the declared size.
struct Output {
  std::vector<std::uint8_t> bytes;
  std::size_t declared = 0;
};

// Decodes one block's symbols up to its end-of-block code.
std::expected<void, InflateError> inflate_codes(BitReader& bits, Output& out,
                                                const Huffman& litlen, const Huffman& dist);

std::expected<std::vector<std::uint8_t>, InflateError> inflate(std::span<const std::uint8_t> in,
                                                               std::size_t declared);

}  // namespace core::update::zip::reference
