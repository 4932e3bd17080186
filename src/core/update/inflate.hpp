#pragma once
// Raw DEFLATE (RFC 1951) into a buffer whose size is known in advance: the
// entries of an update package, whose central records declare it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace core::update::zip {

// Why a stream was refused. Every input gives the same one whichever
// decoder reads it (the table-driven one here, the bit-by-bit one the tests
// keep).
enum class InflateError : std::uint8_t {
  InputEndsEarly,
  StoredLengthCheck,
  MoreOutputThanDeclared,
  ReservedBlockType,
  TooManyCodes,
  RepeatWithNoPrevious,
  RepeatPastTable,
  NoEndOfBlock,
  OverSubscribed,
  CodeNotInTable,
  BadCode,
  BadLengthSymbol,
  BadDistanceSymbol,
  DistanceTooFarBack,
  OutputShorterThanDeclared,
};

// The fixed English text of each refusal ("input ends early", ...).
std::string_view to_string(InflateError e) noexcept;

// Decodes the stream into exactly `declared` bytes. The output is allocated
// once at that size and nothing is written past it, whatever the stream says;
// bytes after the final block are not looked at.
std::expected<std::vector<std::uint8_t>, InflateError> inflate(std::span<const std::uint8_t> in,
                                                               std::size_t declared);

// The same into a caller's buffer, which the stream must fill exactly. On a
// refusal the buffer holds whatever was decoded so far.
std::expected<void, InflateError> inflate_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace core::update::zip
