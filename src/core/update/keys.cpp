/*
 * Holds the release key bytes and label built into the program, and decodes raw 32-byte table
 * entries into VerifyingKey values, dropping those that fail, so the resulting list can be shorter
 * than the table or empty.
 */
#include "core/update/keys.hpp"

#include <sodium.h>

namespace core::update {

namespace {
// The release key's public half.
constexpr KeyBytes kBuiltin[] = {
    {0x53, 0x2b, 0x51, 0x59, 0x06, 0x6b, 0x86, 0xc7, 0xb9, 0x8d, 0xd6, 0x00, 0x16, 0x6c, 0x62, 0x90,
     0x5a, 0x11, 0x86, 0x7f, 0x6b, 0x5e, 0x42, 0x91, 0x95, 0x7b, 0x65, 0xbb, 0x50, 0xd3, 0xda, 0xf3},
};
// Shared with the release signer.
constexpr std::string_view kReleaseLabel = "brindle-release-v1";
static_assert(kReleaseLabel.size() == kReleaseLabelBytes);
}  // namespace

std::span<const KeyBytes> builtin_key_table() { return kBuiltin; }

std::string_view release_label() { return kReleaseLabel; }

std::optional<VerifyingKey> parse_update_key(const KeyBytes& bytes) {
  // Calling sodium_init again is harmless: it returns 1 when the library is already set up, so
  // just a negative result counts as failure.
  if (sodium_init() < 0) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  return VerifyingKey{bytes};
}

std::vector<VerifyingKey> trusted_keys(std::span<const KeyBytes> table) {
  std::vector<VerifyingKey> out;
  for (const auto& k : table)
    if (auto v = parse_update_key(k)) out.push_back(*v);
  return out;
}

}  // namespace core::update
