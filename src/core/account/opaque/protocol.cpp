/*
 * Builds the byte strings and keys on which both ends of an OPAQUE-3DH login must agree bit for
 * bit. The two identities are resolved first, because the cleartext credentials and the preamble
 * both take them. The preamble and the joined Diffie-Hellman results then feed the key schedule,
 * and the MAC functions use its keys over hashes of that same preamble. No state is kept between
 * calls, so a caller must pass identical preamble bytes to each step.
 */
#include "core/account/opaque/protocol.hpp"

#include <sodium.h>

#include <algorithm>

namespace core::account::opaque {

namespace {

void append(std::vector<std::uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

// The length prefix keeps neighbouring variable-length fields apart: "ab" then "c" and "a" then
// "bc" would otherwise append the same bytes.
void append_prefixed(std::vector<std::uint8_t>& out, Bytes b) {
  append(out, i2osp2(b.size()));
  append(out, b);
}

Bytes bytes_of(const std::string& s) { return as_bytes(s); }

// Expand-Label(secret, label, context, length) with the "OPAQUE-" prefix.
void expand_label(Bytes secret, std::string_view label, Bytes context, std::span<std::uint8_t> out) {
  const std::string full = "OPAQUE-" + std::string(label);
  const auto length = i2osp2(out.size());
  // The label length is sent in one byte, so prefix and label together must stay within 255 bytes.
  // The longest label used here, "HandshakeSecret", gives 7 + 15 = 22.
  const auto label_len = static_cast<std::uint8_t>(full.size());
  const auto context_len = static_cast<std::uint8_t>(context.size());
  hkdf_expand(secret, {length, Bytes(&label_len, 1), as_bytes(full), Bytes(&context_len, 1), context}, out);
}

}  // namespace

std::optional<ResolvedIdentities> resolve_identities(const OpaqueIdentifiers& ids, const Element& server_public_key,
                                                     const Element& client_public_key) {
  auto pick = [](const std::optional<std::string>& id, const Element& fallback) -> std::optional<std::vector<std::uint8_t>> {
    if (!id) return std::vector<std::uint8_t>(fallback.begin(), fallback.end());
    // A present but empty identity is refused, not treated as absent; only a missing one falls
    // back to the public key. 65535 is the largest length a two-byte prefix can hold.
    if (id->empty() || id->size() > 65535) return std::nullopt;
    const Bytes b = bytes_of(*id);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  auto client = pick(ids.client, client_public_key);
  auto server = pick(ids.server, server_public_key);
  if (!client || !server) return std::nullopt;
  return ResolvedIdentities{std::move(*client), std::move(*server)};
}

std::vector<std::uint8_t> cleartext_credentials(const Element& server_public_key, const ResolvedIdentities& ids) {
  std::vector<std::uint8_t> out;
  out.reserve(kPublicKeySize + 4 + ids.server.size() + ids.client.size());
  append(out, server_public_key);
  append_prefixed(out, ids.server);
  append_prefixed(out, ids.client);
  return out;
}

bool derive_dh_key_pair(Bytes seed, std::span<std::uint8_t, kScalarSize> sk, Element& pk) noexcept {
  return oprf::derive_key_pair(seed, as_bytes("OPAQUE-DeriveDiffieHellmanKeyPair"), sk, pk);
}

bool derive_oprf_key(Bytes oprf_seed, Bytes credential_identifier, std::span<std::uint8_t, kScalarSize> sk) noexcept {
  std::array<std::uint8_t, kSeedSize> seed{};
  Element pk{};
  // The key depends only on the seed and the credential identifier, so the same pair gives the
  // same key again and it need not be stored per credential.
  hkdf_expand(oprf_seed, {credential_identifier, as_bytes("OprfKey")}, seed);
  const bool ok = oprf::derive_key_pair(seed, as_bytes("OPAQUE-DeriveKeyPair"), sk, pk);
  // This seed alone determines the private key, so it is wiped whether or not the derivation
  // worked.
  sodium_memzero(seed.data(), seed.size());
  return ok;
}

void credential_response_pad(Bytes masking_key, Bytes masking_nonce,
                             std::span<std::uint8_t, kMaskedResponseSize> out) noexcept {
  hkdf_expand(masking_key, {masking_nonce, as_bytes("CredentialResponsePad")}, out);
}

std::vector<std::uint8_t> preamble(Bytes context, const ResolvedIdentities& ids, Bytes ke1, Bytes credential_response,
                                   Bytes server_nonce, Bytes server_keyshare) {
  std::vector<std::uint8_t> out;
  // 9 is the length of "OPAQUEv1-" and 6 covers the three two-byte prefixes below.
  out.reserve(9 + 6 + context.size() + ids.client.size() + ids.server.size() + ke1.size() +
              credential_response.size() + server_nonce.size() + server_keyshare.size());
  append(out, as_bytes("OPAQUEv1-"));
  append_prefixed(out, context);
  append_prefixed(out, ids.client);
  // The message parts carry no length prefix, since the protocol fixes their sizes. The order is
  // part of the hash input: moving ke1 behind the server identity would change every key and tag.
  append(out, ke1);
  append_prefixed(out, ids.server);
  append(out, credential_response);
  append(out, server_nonce);
  append(out, server_keyshare);
  return out;
}

std::optional<base::SecretBytes> triple_dh(const DhPair& a, const DhPair& b, const DhPair& c) {
  base::SecretBytes ikm(3 * kElementSize);
  Element product{};
  std::size_t at = 0;
  bool ok = true;
  // The products land at offsets 0, 32 and 64, so both ends must list their pairs in the same
  // order. After a failure the remaining multiplications are skipped and the buffer is dropped
  // below.
  for (const DhPair* p : {&a, &b, &c}) {
    ok = ok && scalar_mult(p->secret, p->peer, product);
    std::copy(product.begin(), product.end(), ikm.data() + at);
    at += kElementSize;
  }
  sodium_memzero(product.data(), product.size());
  if (!ok) return std::nullopt;
  return ikm;
}

SessionKeys derive_session_keys(Bytes ikm, Bytes preamble_bytes) {
  std::array<std::uint8_t, kHashSize> transcript{};
  sha512({preamble_bytes}, transcript);
  base::SecretBytes prk(kHashSize), handshake(kHashSize);
  hkdf_extract({}, {ikm}, std::span<std::uint8_t, kHashSize>(prk.data(), kHashSize));
  SessionKeys keys{base::SecretBytes(kHashSize), base::SecretBytes(kHashSize), base::SecretBytes(kHashSize)};
  // The handshake secret and the session key take the transcript hash as context. The MAC keys
  // below use an empty one, because the handshake secret they come from already depends on the
  // transcript.
  expand_label(prk.span(), "HandshakeSecret", transcript, handshake.span());
  expand_label(prk.span(), "SessionKey", transcript, keys.session_key.span());
  expand_label(handshake.span(), "ServerMAC", {}, keys.server_mac_key.span());
  expand_label(handshake.span(), "ClientMAC", {}, keys.client_mac_key.span());
  return keys;
}

void server_mac(const SessionKeys& keys, Bytes preamble_bytes, std::span<std::uint8_t, kMacSize> out) noexcept {
  std::array<std::uint8_t, kHashSize> transcript{};
  sha512({preamble_bytes}, transcript);
  hmac_sha512(keys.server_mac_key.span(), {transcript}, out);
}

void client_mac(const SessionKeys& keys, Bytes preamble_bytes, Bytes server_mac_bytes,
                std::span<std::uint8_t, kMacSize> out) noexcept {
  std::array<std::uint8_t, kHashSize> transcript{};
  // Hashing the server's tag after the preamble makes the client's tag cover the server's answer
  // as well.
  sha512({preamble_bytes, server_mac_bytes}, transcript);
  hmac_sha512(keys.client_mac_key.span(), {transcript}, out);
}

bool mac_equal(Bytes a, Bytes b) noexcept {
  // crypto_verify_64 reads exactly 64 bytes from each side, so other lengths must be turned away
  // first.
  if (a.size() != kMacSize || b.size() != kMacSize) return false;
  return crypto_verify_64(a.data(), b.data()) == 0;
}

}  // namespace core::account::opaque
