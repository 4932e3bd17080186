/*
 * Seals and opens values with libsodium. seal draws a nonce, forms the associated data and leaves
 * the cipher step to seal_with_nonce, while unseal rebuilds the same data from table and row. Both
 * sides share one layout and label, so changing either makes values already stored unreadable.
 */
#include "core/profile/seal.hpp"

#include <sodium.h>

#include <cstring>

namespace core::profile {

// The header writes these sizes as plain numbers and does not include sodium.h; a mismatch with
// the library stops the build here.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kStorageKeyBytes);

base::SecretBytes new_storage_key() {
  base::SecretBytes key(kStorageKeyBytes);
  randombytes_buf(key.data(), key.size());
  return key;
}

std::vector<std::uint8_t> seal_associated_data(std::string_view table, std::string_view row) {
  // For "meta" and "binding" this is 18 + 4 + 1 + 7 = 30 bytes.
  std::vector<std::uint8_t> ad(kSealLabel.size() + table.size() + 1 + row.size());
  auto* p = ad.data();
  auto put = [&p](std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(kSealLabel);
  put(table);
  put("|");
  put(row);
  return ad;
}

std::vector<std::uint8_t> seal_with_nonce(std::span<const std::uint8_t, kStorageKeyBytes> key,
                                          std::span<const std::uint8_t, kSealNonceBytes> nonce,
                                          std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kSealNonceBytes, &written, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
  return out;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t, kStorageKeyBytes> key, std::string_view table,
                               std::string_view row, std::span<const std::uint8_t> plaintext) {
  // At 24 bytes a random nonce is long enough that repeats need not be tracked.
  std::array<std::uint8_t, kSealNonceBytes> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return seal_with_nonce(key, nonce, seal_associated_data(table, row), plaintext);
}

std::optional<base::SecretBytes> unseal(std::span<const std::uint8_t, kStorageKeyBytes> key, std::string_view table,
                                        std::string_view row, std::span<const std::uint8_t> sealed) {
  // Also keeps the subtraction below from wrapping. Exactly 40 bytes is valid: an empty plaintext.
  if (sealed.size() < kSealOverhead) return std::nullopt;
  auto ad = seal_associated_data(table, row);
  base::SecretBytes plain(sealed.size() - kSealOverhead);
  unsigned long long written = 0;
  const std::uint8_t* body = sealed.data() + kSealNonceBytes;
  // The tag is checked over ciphertext and associated data; on a mismatch plain is dropped and
  // nothing is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body,
                                                 sealed.size() - kSealNonceBytes, ad.data(), ad.size(),
                                                 sealed.data(), key.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace core::profile
