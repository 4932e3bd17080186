#pragma once
// The OPAQUE-3DH pieces that the client and a server compute alike: message
// sizes, key derivations, the cleartext credentials, the masking pad, the
// transcript preamble and the key schedule (ristretto255, SHA-512).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/account/opaque/primitives.hpp"

namespace core::account::opaque {

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = kElementSize;
inline constexpr std::size_t kMacSize = 64;
inline constexpr std::size_t kEnvelopeSize = kNonceSize + kMacSize;                               // 96
inline constexpr std::size_t kRegistrationRequestSize = kElementSize;                            // 32
inline constexpr std::size_t kRegistrationResponseSize = kElementSize + kPublicKeySize;          // 64
inline constexpr std::size_t kRegistrationUploadSize = kPublicKeySize + kHashSize + kEnvelopeSize;  // 192
inline constexpr std::size_t kMaskedResponseSize = kPublicKeySize + kEnvelopeSize;               // 128
inline constexpr std::size_t kCredentialResponseSize = kElementSize + kNonceSize + kMaskedResponseSize;  // 192
inline constexpr std::size_t kKe1Size = kElementSize + kNonceSize + kPublicKeySize;              // 96
inline constexpr std::size_t kKe2Size = kCredentialResponseSize + kNonceSize + kPublicKeySize + kMacSize;  // 320
inline constexpr std::size_t kKe3Size = kMacSize;                                                // 64

// The context that enters this system's key-exchange preamble.
inline constexpr std::string_view kLoginContext = "vellum-opaque-v1";

// Identities bound into the envelope and the key exchange. An absent one
// stands for the matching public key, as the protocol defines.
struct OpaqueIdentifiers {
  std::optional<std::string> client;
  std::optional<std::string> server;
};

// The identities as they enter the credentials and the preamble.
struct ResolvedIdentities {
  std::vector<std::uint8_t> client;
  std::vector<std::uint8_t> server;
};

// Fills in absent identities; nothing when one is empty or over 65535 bytes.
std::optional<ResolvedIdentities> resolve_identities(const OpaqueIdentifiers& ids, const Element& server_public_key,
                                                     const Element& client_public_key);

// CleartextCredentials: server public key and both identities, length-prefixed.
std::vector<std::uint8_t> cleartext_credentials(const Element& server_public_key, const ResolvedIdentities& ids);

// A fixed-size view of a secret buffer that holds at least N bytes.
template <std::size_t N>
std::span<std::uint8_t, N> fixed_span(base::SecretBytes& s) noexcept {
  return std::span<std::uint8_t, N>(s.data(), N);
}

// DeriveDiffieHellmanKeyPair from a 32-byte seed.
bool derive_dh_key_pair(Bytes seed, std::span<std::uint8_t, kScalarSize> sk, Element& pk) noexcept;

// The server's per-credential OPRF key, from its OPRF seed.
bool derive_oprf_key(Bytes oprf_seed, Bytes credential_identifier, std::span<std::uint8_t, kScalarSize> sk) noexcept;

// Pad that masks the server public key and the envelope in a credential response.
void credential_response_pad(Bytes masking_key, Bytes masking_nonce,
                             std::span<std::uint8_t, kMaskedResponseSize> out) noexcept;

// The transcript preamble of the 3DH exchange.
std::vector<std::uint8_t> preamble(Bytes context, const ResolvedIdentities& ids, Bytes ke1, Bytes credential_response,
                                   Bytes server_nonce, Bytes server_keyshare);

// The 3DH input keying material: sk1*pk1 || sk2*pk2 || sk3*pk3. Nothing
// when a product is the identity.
struct DhPair {
  Bytes secret;
  const Element& peer;
};
std::optional<base::SecretBytes> triple_dh(const DhPair& a, const DhPair& b, const DhPair& c);

// Keys of the 3DH schedule, from the three DH results and the preamble.
struct SessionKeys {
  base::SecretBytes server_mac_key;  // Km2
  base::SecretBytes client_mac_key;  // Km3
  base::SecretBytes session_key;
};
SessionKeys derive_session_keys(Bytes ikm, Bytes preamble);

// MAC tags of the exchange: the server's over H(preamble), the client's over
// H(preamble || server_mac).
void server_mac(const SessionKeys& keys, Bytes preamble, std::span<std::uint8_t, kMacSize> out) noexcept;
void client_mac(const SessionKeys& keys, Bytes preamble, Bytes server_mac,
                std::span<std::uint8_t, kMacSize> out) noexcept;

// Constant-time comparison of two MAC tags.
bool mac_equal(Bytes a, Bytes b) noexcept;

}  // namespace core::account::opaque
