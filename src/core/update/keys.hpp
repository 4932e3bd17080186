#pragma once
// The update-signing keys the program trusts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core::update {

// A decoded Ed25519 public key.
struct VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;
};

using KeyBytes = std::array<std::uint8_t, 32>;

// The build's own table.
std::span<const KeyBytes> builtin_key_table();

// What the release signer puts before the manifest text (and a line feed),
// so that a signature made for anything else never reads as a release.
inline constexpr std::size_t kReleaseLabelBytes = 18;
std::string_view release_label();

// None when the bytes are not an Ed25519 public key (a point of the curve).
std::optional<VerifyingKey> parse_update_key(const KeyBytes& bytes);

// Every entry that decodes, in table order; the others are left out.
std::vector<VerifyingKey> trusted_keys(std::span<const KeyBytes> table);

}  // namespace core::update
