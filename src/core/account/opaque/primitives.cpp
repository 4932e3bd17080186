/*
 * Builds the OPRF and its hashing from libsodium's SHA-512, HMAC and ristretto255 calls. Inputs
 * come as lists of parts that are fed to the hash one after another, so callers need not join them
 * first. On the client path, blind hashes the input to a group element and multiplies it by the
 * blind; finalize later removes that blind from the evaluated element and hashes the result.
 * Functions that can refuse return false or nullopt, and the output must not be used then. Buffers
 * holding intermediate secrets are mostly wiped through Wiped on scope exit.
 */
#include "core/account/opaque/primitives.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace core::account::opaque {

using namespace std::literals;

namespace {

// "OPRFV1-" || I2OSP(mode 0, 1) || "-" || "ristretto255-SHA512"
constexpr std::string_view kContextString = "OPRFV1-\x00-ristretto255-SHA512"sv;

// Built once on first use and kept for the program's life, so spans made from it stay valid. The
// context holds a zero byte; going through the string_view keeps it, where a plain C string would
// end there.
const std::string& dst_hash_to_group() {
  static const std::string s = "HashToGroup-"s + std::string(kContextString);
  return s;
}
// Unlike the tag above, this one has no dash after its name. These bytes enter the hash, so any
// change gives different keys.
const std::string& dst_derive_key_pair() {
  static const std::string s = "DeriveKeyPair"s + std::string(kContextString);
  return s;
}

// libsodium declares its pointers non-null even for empty input.
const std::uint8_t* ptr(Bytes b) noexcept {
  // The length passed beside this pointer is still zero, so the byte is never read.
  static constexpr std::uint8_t none = 0;
  return b.data() != nullptr ? b.data() : &none;
}

// Wipes a local buffer when it goes out of scope.
template <class T>
struct Wiped {
  // sizeof on a reference gives the size of the object it refers to. T must therefore hold its
  // data inline, as arrays and hash states do; for a vector only the header would be cleared.
  T& v;
  ~Wiped() { sodium_memzero(&v, sizeof v); }
};

}  // namespace

// Parts are hashed as one joined string with no marks between them: {"ab", "c"} and {"a", "bc"}
// give the same digest. Callers that need the boundaries add length prefixes, as finalize does.
void sha512(Parts parts, std::span<std::uint8_t, kHashSize> out) noexcept {
  crypto_hash_sha512_state st;
  Wiped w{st};
  crypto_hash_sha512_init(&st);
  for (auto p : parts) crypto_hash_sha512_update(&st, ptr(p), p.size());
  crypto_hash_sha512_final(&st, out.data());
}

void hmac_sha512(Bytes key, Parts parts, std::span<std::uint8_t, kHashSize> out) noexcept {
  crypto_auth_hmacsha512_state st;
  // The state is derived from the key, so it is cleared along with the other secrets.
  Wiped w{st};
  crypto_auth_hmacsha512_init(&st, ptr(key), key.size());
  for (auto p : parts) crypto_auth_hmacsha512_update(&st, ptr(p), p.size());
  crypto_auth_hmacsha512_final(&st, out.data());
}

// The salt is the HMAC key and the input keying material is the message, not the other way round.
void hkdf_extract(Bytes salt, Parts ikm, std::span<std::uint8_t, kHashSize> prk) noexcept {
  // HMAC pads its key with zeros, so an empty salt is the same as HashLen zeros.
  hmac_sha512(salt, ikm, prk);
}

// Each block is HMAC(prk, previous block || info || counter), with the counter starting at 1. For
// 100 bytes, blocks is (100 + 63) / 64 = 2: the first gives 64 bytes and the second 36. An empty
// output needs no blocks and succeeds.
bool hkdf_expand(Bytes prk, Parts info, std::span<std::uint8_t> out) noexcept {
  const std::size_t blocks = (out.size() + kHashSize - 1) / kHashSize;
  // The counter is a single byte, so 255 blocks, or 16320 bytes, is the limit.
  if (blocks > 255) return false;
  std::array<std::uint8_t, kHashSize> t{};
  Wiped w{t};
  std::size_t done = 0;
  for (std::size_t i = 1; i <= blocks; ++i) {
    crypto_auth_hmacsha512_state st;
    Wiped ws{st};
    crypto_auth_hmacsha512_init(&st, ptr(prk), prk.size());
    // The first block has no predecessor, so t's initial zeros must stay out of the hash.
    if (i > 1) crypto_auth_hmacsha512_update(&st, t.data(), t.size());
    for (auto p : info) crypto_auth_hmacsha512_update(&st, ptr(p), p.size());
    const auto counter = static_cast<std::uint8_t>(i);
    crypto_auth_hmacsha512_update(&st, &counter, 1);
    crypto_auth_hmacsha512_final(&st, t.data());
    const std::size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

// Hashes the message once into b0, then derives 64-byte blocks from b0 and the tag until out is
// full.
bool expand_message_xmd(Parts msg, Bytes dst, std::span<std::uint8_t> out) noexcept {
  const std::size_t len = out.size();
  const std::size_t ell = (len + kHashSize - 1) / kHashSize;
  // The block limit is the tighter one: 16321 bytes would need 256 blocks. The tag limit exists
  // because its length is written as one byte.
  if (len == 0 || len > 65535 || ell > 255 || dst.size() > 255) return false;
  static constexpr std::array<std::uint8_t, 128> z_pad{};  // the hash's block size
  const auto l_i_b = i2osp2(len);
  const auto dst_len = static_cast<std::uint8_t>(dst.size());

  std::array<std::uint8_t, kHashSize> b0{}, bi{};
  Wiped w0{b0}, wi{bi};
  crypto_hash_sha512_state st;
  Wiped ws{st};

  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, z_pad.data(), z_pad.size());
  for (auto p : msg) crypto_hash_sha512_update(&st, ptr(p), p.size());
  const std::uint8_t zero = 0;
  // The requested length goes into b0, so a shorter output is not a prefix of a longer one.
  crypto_hash_sha512_update(&st, l_i_b.data(), l_i_b.size());
  crypto_hash_sha512_update(&st, &zero, 1);
  crypto_hash_sha512_update(&st, ptr(dst), dst.size());
  crypto_hash_sha512_update(&st, &dst_len, 1);
  crypto_hash_sha512_final(&st, b0.data());

  std::size_t done = 0;
  for (std::size_t i = 1; i <= ell; ++i) {
    // b_1 = H(b_0 || 1 || DST'), b_i = H((b_0 xor b_(i-1)) || i || DST')
    if (i > 1) {
      for (std::size_t k = 0; k < kHashSize; ++k) bi[k] ^= b0[k];
    } else {
      // Starting from b0 itself lets the first block share the hashing code below with the later
      // ones.
      bi = b0;
    }
    const auto counter = static_cast<std::uint8_t>(i);
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, bi.data(), bi.size());
    crypto_hash_sha512_update(&st, &counter, 1);
    crypto_hash_sha512_update(&st, ptr(dst), dst.size());
    crypto_hash_sha512_update(&st, &dst_len, 1);
    crypto_hash_sha512_final(&st, bi.data());
    const std::size_t n = std::min(kHashSize, len - done);
    std::copy_n(bi.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

std::optional<Element> decode_element(Bytes bytes) noexcept {
  // Must come first: the checks below read 32 bytes through a raw pointer.
  if (bytes.size() != kElementSize) return std::nullopt;
  // The identity is a valid point to libsodium; the protocol refuses it.
  if (sodium_is_zero(bytes.data(), bytes.size())) return std::nullopt;
  // libsodium 1.0.18 ignores bit 255 when it checks that the encoding is
  // canonical; an encoding with it set stands for a value above the prime.
  if ((bytes[31] & 0x80) != 0) return std::nullopt;
  if (crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) return std::nullopt;
  Element e;
  std::copy(bytes.begin(), bytes.end(), e.begin());
  return e;
}

// Reduces the scalar modulo the group order and checks that nothing changed. The order itself
// reduces to 0 and is refused, while one less stays as it is and passes. Zero passes too.
bool is_canonical_scalar(Bytes scalar) noexcept {
  if (scalar.size() != kScalarSize) return false;
  std::array<std::uint8_t, 64> wide{};
  std::array<std::uint8_t, kScalarSize> reduced{};
  // Scalars are little-endian, so the zero upper half leaves the value unchanged while filling the
  // 64 bytes that the reduction reads.
  std::copy(scalar.begin(), scalar.end(), wide.begin());
  crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());
  const bool same = sodium_memcmp(reduced.data(), scalar.data(), kScalarSize) == 0;
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(reduced.data(), reduced.size());
  return same;
}

bool scalar_mult(Bytes scalar, const Element& point, Element& out) noexcept {
  // libsodium takes a bare pointer and reads 32 bytes, so the length has to be checked here.
  if (scalar.size() != kScalarSize) return false;
  return crypto_scalarmult_ristretto255(out.data(), scalar.data(), point.data()) == 0;
}

bool scalar_mult_base(Bytes scalar, Element& out) noexcept {
  if (scalar.size() != kScalarSize) return false;
  return crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) == 0;
}

namespace oprf {

bool hash_to_group(Parts input, Element& out) noexcept {
  std::array<std::uint8_t, crypto_core_ristretto255_HASHBYTES> uniform{};
  Wiped w{uniform};
  if (!expand_message_xmd(input, as_bytes(dst_hash_to_group()), uniform)) return false;
  crypto_core_ristretto255_from_hash(out.data(), uniform.data());
  // The identity encodes as all zeros, and multiplying it by any blind would give the identity
  // again.
  return !sodium_is_zero(out.data(), out.size());
}

// Reducing 64 bytes instead of 32 keeps the result very close to uniform below the group order.
void hash_to_scalar(Parts input, Bytes dst, std::span<std::uint8_t, kScalarSize> out) noexcept {
  std::array<std::uint8_t, crypto_core_ristretto255_NONREDUCEDSCALARBYTES> uniform{};
  Wiped w{uniform};
  expand_message_xmd(input, dst, uniform);  // 64 bytes and a short DST: cannot fail
  crypto_core_ristretto255_scalar_reduce(out.data(), uniform.data());
}

// Hashes seed || length of info || info || counter to a scalar, and moves to the next counter only
// if that scalar is zero. The same seed and info always give the same pair.
bool derive_key_pair(Bytes seed, Bytes info, std::span<std::uint8_t, kScalarSize> sk, Element& pk) noexcept {
  if (info.size() > 65535) return false;
  const auto info_len = i2osp2(info.size());
  // The counter is wider than a byte so that it can reach 256 and end the loop; a uint8_t would
  // wrap to 0.
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const auto c = static_cast<std::uint8_t>(counter);
    hash_to_scalar({seed, info_len, info, Bytes(&c, 1)}, as_bytes(dst_derive_key_pair()), sk);
    if (!sodium_is_zero(sk.data(), sk.size())) return scalar_mult_base(sk, pk);
  }
  return false;
}

bool blind(Bytes input, Bytes blind_scalar, Element& blinded) noexcept {
  Element p;
  if (!hash_to_group({input}, p)) return false;
  const bool ok = scalar_mult(blind_scalar, p, blinded);
  // The point depends on the input alone, without the blind, so it is cleared once multiplied.
  sodium_memzero(p.data(), p.size());
  return ok;
}

bool blind_evaluate(Bytes sk, const Element& blinded, Element& evaluated) noexcept {
  return scalar_mult(sk, blinded, evaluated);
}

// With blinded = b * P and evaluated = k * b * P, multiplying by the inverse of b leaves k * P.
// The result therefore does not depend on which blind was used.
bool finalize(Bytes input, Bytes blind_scalar, const Element& evaluated,
              std::span<std::uint8_t, kHashSize> out) noexcept {
  // The length prefix has two bytes; 65536 would be written as 0, 0, the same as an empty input.
  if (input.size() > 65535 || blind_scalar.size() != kScalarSize) return false;
  std::array<std::uint8_t, kScalarSize> inverse{};
  Element unblinded{};
  Wiped wi{inverse}, wu{unblinded};
  // Zero has no inverse, and this is where a zero blind is refused.
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind_scalar.data()) != 0) return false;
  if (!scalar_mult(inverse, evaluated, unblinded)) return false;
  const auto input_len = i2osp2(input.size());
  const auto element_len = i2osp2(kElementSize);
  // The order and both length prefixes are part of the protocol; the other side's values match
  // only if these bytes do.
  sha512({input_len, input, element_len, unblinded, as_bytes("Finalize")}, out);
  return true;
}

}  // namespace oprf
}  // namespace core::account::opaque
