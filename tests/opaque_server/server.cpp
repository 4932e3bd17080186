/*
 * Answers the client's OPAQUE messages from long-term server keys and a stored record.
 * Registration takes a request, then an upload to decode; login gives KE2 and a state that
 * finish() checks against KE3. The credential identifier must be the same at registration and at
 * login, since the OPRF key is derived from it. Client bytes that do not parse give malformed; bad
 * stored values and failed derivations give internal.
 */
#include "opaque_server/server.hpp"

#include <algorithm>

namespace opaque_server {

using base::SecretBytes;
using namespace core::account::opaque;

namespace {

std::unexpected<OpaqueError> fail(OpaqueError e) { return std::unexpected(std::move(e)); }

}  // namespace

ServerKeys ServerKeys::generate(Random& random) {
  ServerKeys k{SecretBytes(kScalarSize), {}, SecretBytes(kHashSize)};
  SecretBytes seed(kSeedSize);
  random.fill(seed.span());
  derive_dh_key_pair(seed.span(), fixed_span<kScalarSize>(k.private_key), k.public_key);
  random.fill(k.oprf_seed.span());
  return k;
}

std::expected<ServerKeys, OpaqueError> ServerKeys::from(Bytes private_key, Bytes oprf_seed) {
  if (oprf_seed.size() != kHashSize || !is_canonical_scalar(private_key)) return fail(OpaqueError::internal());
  ServerKeys k{SecretBytes(private_key), {}, SecretBytes(oprf_seed)};
  // The public key is computed from the private one, not taken from storage, so the pair cannot
  // disagree.
  if (!scalar_mult_base(k.private_key.span(), k.public_key)) return fail(OpaqueError::internal());
  return k;
}

std::expected<Record, OpaqueError> Record::decode(Bytes upload) {
  // The exact size keeps the slices below in range: 32 bytes of client key, 64 of masking key and
  // 96 of envelope, 192 in all.
  if (upload.size() != kRegistrationUploadSize) return fail(OpaqueError::malformed());
  const auto client_key = decode_element(upload.first(kPublicKeySize));
  if (!client_key) return fail(OpaqueError::malformed());
  Record r{*client_key, SecretBytes(upload.subspan(kPublicKeySize, kHashSize)), {}};
  std::copy_n(upload.begin() + kPublicKeySize + kHashSize, kEnvelopeSize, r.envelope.begin());
  return r;
}

Record Record::fake(Random& random) {
  SecretBytes seed(kSeedSize), secret(kScalarSize);
  random.fill(seed.span());
  Record r{{}, SecretBytes(kHashSize), {}};
  // The secret half is dropped on return; the record needs just a valid public key for the third
  // Diffie-Hellman step in generate_ke2().
  derive_dh_key_pair(seed.span(), fixed_span<kScalarSize>(secret), r.client_public_key);
  random.fill(r.masking_key.span());
  return r;
}

std::expected<Record, OpaqueError> Record::fake_from(Bytes client_public_key, Bytes masking_key) {
  const auto client_key = decode_element(client_public_key);
  if (!client_key || masking_key.size() != kHashSize) return fail(OpaqueError::internal());
  return Record{*client_key, SecretBytes(masking_key), {}};
}

std::expected<std::array<std::uint8_t, kRegistrationResponseSize>, OpaqueError> registration_response(
    const ServerKeys& keys, Bytes request, Bytes credential_identifier) {
  if (request.size() != kRegistrationRequestSize) return fail(OpaqueError::malformed());
  const auto blinded = decode_element(request);
  if (!blinded) return fail(OpaqueError::malformed());
  SecretBytes oprf_key(kScalarSize);
  Element evaluated{};
  if (!derive_oprf_key(keys.oprf_seed.span(), credential_identifier, fixed_span<kScalarSize>(oprf_key)) ||
      !oprf::blind_evaluate(oprf_key.span(), *blinded, evaluated)) {
    return fail(OpaqueError::internal());
  }
  // Evaluated element at 0, server public key at 32, 64 bytes in all.
  std::array<std::uint8_t, kRegistrationResponseSize> out{};
  std::copy(evaluated.begin(), evaluated.end(), out.begin());
  std::copy(keys.public_key.begin(), keys.public_key.end(), out.begin() + kElementSize);
  return out;
}

std::expected<Ke2, OpaqueError> generate_ke2(const ServerKeys& keys, const Record& record,
                                             Bytes credential_identifier, Bytes ke1, const OpaqueIdentifiers& ids,
                                             Bytes context, Random& random) {
  if (ke1.size() != kKe1Size) return fail(OpaqueError::malformed());
  const auto blinded = decode_element(ke1.first(kElementSize));
  const auto client_keyshare = decode_element(ke1.subspan(kElementSize + kNonceSize, kPublicKeySize));
  if (!blinded || !client_keyshare) return fail(OpaqueError::malformed());
  // OPAQUE writes the context's length into the transcript as two bytes, so 65535 is the largest
  // that fits.
  if (context.size() > 65535) return fail(OpaqueError::internal());

  Ke2 out{};
  auto& ke2 = out.ke2;

  // Credential response: evaluated element, masking nonce, masked key and envelope.
  SecretBytes oprf_key(kScalarSize);
  Element evaluated{};
  if (!derive_oprf_key(keys.oprf_seed.span(), credential_identifier, fixed_span<kScalarSize>(oprf_key)) ||
      !oprf::blind_evaluate(oprf_key.span(), *blinded, evaluated)) {
    return fail(OpaqueError::internal());
  }
  std::copy(evaluated.begin(), evaluated.end(), ke2.begin());
  const auto masking_nonce = std::span(ke2).subspan(kElementSize, kNonceSize);
  // Random values are drawn in a fixed order: masking nonce, server nonce, key share seed. Callers
  // that script them depend on it.
  random.fill(masking_nonce);
  const auto masked = std::span(ke2).subspan(kElementSize + kNonceSize, kMaskedResponseSize);
  // The pad is written into the message and the plain values are XORed over it: the server key in
  // bytes 0 to 31 of the masked part, the envelope in 32 to 127. A fake record's zero envelope
  // leaves the bare pad there, which looks as random as a masked real one.
  credential_response_pad(record.masking_key.span(), masking_nonce,
                          std::span<std::uint8_t, kMaskedResponseSize>(masked.data(), kMaskedResponseSize));
  for (std::size_t i = 0; i < kPublicKeySize; ++i) masked[i] ^= keys.public_key[i];
  for (std::size_t i = 0; i < kEnvelopeSize; ++i) masked[kPublicKeySize + i] ^= record.envelope[i];

  // Server nonce and key share.
  const auto server_nonce = std::span(ke2).subspan(kCredentialResponseSize, kNonceSize);
  random.fill(server_nonce);
  SecretBytes seed(kSeedSize), keyshare_secret(kScalarSize);
  random.fill(seed.span());
  Element server_keyshare{};
  if (!derive_dh_key_pair(seed.span(), fixed_span<kScalarSize>(keyshare_secret), server_keyshare)) {
    return fail(OpaqueError::internal());
  }
  std::copy(server_keyshare.begin(), server_keyshare.end(), ke2.begin() + kCredentialResponseSize + kNonceSize);

  auto resolved = resolve_identities(ids, keys.public_key, record.client_public_key);
  if (!resolved) return fail(OpaqueError::internal());
  // The client must combine the same three secrets in the same order: both key shares, then the
  // server's long-term key with the client's share, then the server's share with the client's
  // long-term key.
  const auto ikm = triple_dh({keyshare_secret.span(), *client_keyshare}, {keys.private_key.span(), *client_keyshare},
                             {keyshare_secret.span(), record.client_public_key});
  if (!ikm) return fail(OpaqueError::internal());
  // The transcript takes the credential response, nonce and key share already placed in KE2, but
  // not the MAC, which is computed from it.
  const auto transcript = preamble(context, *resolved, ke1, std::span(ke2).first(kCredentialResponseSize),
                                   server_nonce, server_keyshare);
  SessionKeys session = derive_session_keys(ikm->span(), transcript);
  const auto mac = std::span(ke2).subspan(kKe2Size - kMacSize, kMacSize);
  server_mac(session, transcript, std::span<std::uint8_t, kMacSize>(mac.data(), kMacSize));
  out.state.expected_client_mac = SecretBytes(kMacSize);
  // The client's MAC also covers the server's, so server_mac() has to fill the last 64 bytes
  // first.
  client_mac(session, transcript, mac, fixed_span<kMacSize>(out.state.expected_client_mac));
  out.state.session_key = std::move(session.session_key);
  return out;
}

std::expected<SecretBytes, OpaqueError> finish(LoginState state, Bytes ke3) {
  // A state without a full-size expected MAC is the caller's error, not the client's, hence
  // internal rather than malformed.
  if (state.expected_client_mac.size() != kMacSize) return fail(OpaqueError::internal());
  if (ke3.size() != kKe3Size) return fail(OpaqueError::malformed());
  if (!mac_equal(state.expected_client_mac.span(), ke3)) return fail(OpaqueError::invalid_credentials());
  return std::move(state.session_key);
}

}  // namespace opaque_server
