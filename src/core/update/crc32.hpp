#pragma once
// CRC-32 of ZIP entries: the reflected polynomial 0xEDB88320, initial value
// all ones, final complement.
#include <cstdint>
#include <span>

namespace core::update::zip {

// The CRC-32 of the bytes; an empty span gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Continues a CRC-32 over more bytes: crc32_update(crc32(a), b) == crc32(a + b).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace core::update::zip
