#pragma once
// Sealed values: XChaCha20-Poly1305 under the profile's storage key, bound to
// the table and row they are stored in so that a copied value does not open.
#include "base/secret.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace core::profile {

inline constexpr std::size_t kStorageKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceBytes + kSealTagBytes;
inline constexpr std::string_view kSealLabel = "vellum-profile-v1|";

// 32 fresh random bytes.
base::SecretBytes new_storage_key();

// "vellum-profile-v1|<table>|<row>"
std::vector<std::uint8_t> seal_associated_data(std::string_view table, std::string_view row);

// nonce (24) || ciphertext (n) || tag (16), with a fresh nonce.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t, kStorageKeyBytes> key, std::string_view table,
                               std::string_view row, std::span<const std::uint8_t> plaintext);

// The cipher step under a given nonce and associated data; seal() draws the
// nonce and forms the associated data. Exposed for known-answer tests.
std::vector<std::uint8_t> seal_with_nonce(std::span<const std::uint8_t, kStorageKeyBytes> key,
                                          std::span<const std::uint8_t, kSealNonceBytes> nonce,
                                          std::span<const std::uint8_t> associated_data,
                                          std::span<const std::uint8_t> plaintext);

// The plaintext, or absent for a short, damaged, foreign or misaddressed value.
std::optional<base::SecretBytes> unseal(std::span<const std::uint8_t, kStorageKeyBytes> key, std::string_view table,
                                        std::string_view row, std::span<const std::uint8_t> sealed);

}  // namespace core::profile
