#pragma once
// Hashing, key derivation and prime-order group operations that OPAQUE is
// built from: SHA-512, HMAC-SHA512, HKDF-SHA512, expand_message_xmd with
// SHA-512, ristretto255 elements and scalars, and the OPRF over them
// (ristretto255-SHA512, base mode). Shared by the client and the test server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace core::account::opaque {

using Bytes = std::span<const std::uint8_t>;
using Element = std::array<std::uint8_t, 32>;  // a serialised group element

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kHashSize = 64;

inline Bytes as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Big-endian length prefix of two bytes.
inline std::array<std::uint8_t, 2> i2osp2(std::size_t n) noexcept {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

using Parts = std::initializer_list<Bytes>;

void sha512(Parts parts, std::span<std::uint8_t, kHashSize> out) noexcept;
void hmac_sha512(Bytes key, Parts parts, std::span<std::uint8_t, kHashSize> out) noexcept;

// HKDF-SHA512 (RFC 5869). An empty salt stands for 64 zero bytes.
void hkdf_extract(Bytes salt, Parts ikm, std::span<std::uint8_t, kHashSize> prk) noexcept;
// False when more than 255 blocks are asked for.
bool hkdf_expand(Bytes prk, Parts info, std::span<std::uint8_t> out) noexcept;

// expand_message_xmd with SHA-512 (RFC 9380 section 5.3.1). False for an
// output longer than 255 blocks or 65535 bytes, or a DST over 255 bytes.
bool expand_message_xmd(Parts msg, Bytes dst, std::span<std::uint8_t> out) noexcept;

// A group element from the wire: canonical encoding of a valid point, and
// never the identity element (whose only canonical encoding is all zeros).
std::optional<Element> decode_element(Bytes bytes) noexcept;

// A canonical scalar (below the group order).
bool is_canonical_scalar(Bytes scalar) noexcept;

// out = scalar * point; false when the result is the identity.
bool scalar_mult(Bytes scalar, const Element& point, Element& out) noexcept;
// out = scalar * generator; false when the scalar is zero.
bool scalar_mult_base(Bytes scalar, Element& out) noexcept;

// The OPRF ristretto255-SHA512 in base mode (RFC 9497).
namespace oprf {

// HashToGroup; false when the input maps to the identity.
bool hash_to_group(Parts input, Element& out) noexcept;
// HashToScalar with the given domain separation tag.
void hash_to_scalar(Parts input, Bytes dst, std::span<std::uint8_t, kScalarSize> out) noexcept;
// DeriveKeyPair(seed, info); false if no non-zero scalar came in 256 tries.
bool derive_key_pair(Bytes seed, Bytes info, std::span<std::uint8_t, kScalarSize> sk, Element& pk) noexcept;
// blinded = blind * HashToGroup(input).
bool blind(Bytes input, Bytes blind_scalar, Element& blinded) noexcept;
// evaluated = sk * blinded.
bool blind_evaluate(Bytes sk, const Element& blinded, Element& evaluated) noexcept;
// Finalize: unblind and hash with the input. False for an input over 65535
// bytes or a zero blind.
bool finalize(Bytes input, Bytes blind_scalar, const Element& evaluated,
              std::span<std::uint8_t, kHashSize> out) noexcept;

}  // namespace oprf
}  // namespace core::account::opaque
