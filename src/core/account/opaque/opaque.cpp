/*
 * Runs the client side of OPAQUE registration and login. Each start blinds the password and
 * returns a message along with a state; the matching finish takes that state, the password again
 * and the server's answer. Both finishes derive one randomized password from the OPRF result and
 * the stretch, and from it the masking key and the envelope keys, so the shared helpers must give
 * the same bytes at registration and at login. Checks that need no stretch come first, and no
 * result is handed out until all checks have passed.
 */
#include "core/account/opaque/opaque.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace core::account::opaque {

using base::SecretBytes;

std::string to_string(const OpaqueError& e) {
  switch (e.kind) {
    case OpaqueError::Kind::InvalidCredentials: return "invalid credentials";
    case OpaqueError::Kind::Malformed: return "malformed OPAQUE message";
    // The one kind whose text depends on the error, since it names the rule that broke.
    case OpaqueError::Kind::BadParameters: return "bad OPAQUE parameters: " + e.parameter_failure;
    case OpaqueError::Kind::ReflectedValue: return "OPAQUE reflected-value attack detected";
    case OpaqueError::Kind::Internal: return "OPAQUE internal error";
  }
  // Reached only if kind holds a value outside the enum; without it the function could end without
  // returning.
  return "OPAQUE internal error";
}

// The static is initialized once, even when several threads arrive together. sodium_init returns 1
// when the library was already set up, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness: nothing safe to do
    return true;
  }();
  (void)ready;
}

namespace {

class SystemRandom final : public Random {
 public:
  SystemRandom() { ensure_sodium(); }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
  // Yields a nonzero scalar below the group order; the blind has to be invertible for the OPRF to
  // be finalized.
  void scalar(std::span<std::uint8_t, 32> out) override { crypto_core_ristretto255_scalar_random(out.data()); }
};

Bytes slice(Bytes b, std::size_t at, std::size_t n) noexcept { return b.subspan(at, n); }

// The sizes are tested first because crypto_verify_32 reads exactly 32 bytes from each side. It
// compares in constant time and returns 0 for equal.
bool same_element(Bytes a, Bytes b) noexcept {
  return a.size() == kElementSize && b.size() == kElementSize && crypto_verify_32(a.data(), b.data()) == 0;
}

std::unexpected<OpaqueError> fail(OpaqueError e) { return std::unexpected(std::move(e)); }

// Finalize the OPRF, stretch, and extract the randomized password.
std::expected<SecretBytes, OpaqueError> randomized_password(Bytes password, const SecretBytes& blind,
                                                            const Element& evaluated, const Ksf& ksf) {
  SecretBytes oprf_output(kHashSize);
  if (!oprf::finalize(password, blind.span(), evaluated, fixed_span<kHashSize>(oprf_output))) {
    return fail(OpaqueError::internal());
  }
  // An unset stretch function is reported as an error instead of being called.
  if (!ksf) return fail(OpaqueError::internal());
  auto stretched = ksf(oprf_output.span());
  if (!stretched) return fail(stretched.error());
  SecretBytes rwd(kHashSize);
  // Both the OPRF output and its stretched form go in, in this order. Changing the order or
  // dropping one would change every key derived from the password and break existing
  // registrations.
  hkdf_extract({}, {oprf_output.span(), stretched->span()}, fixed_span<kHashSize>(rwd));
  return rwd;
}

// Uses no nonce, unlike the envelope keys, because login needs this key to uncover the nonce in
// the first place. Registration uploads the same key.
SecretBytes masking_key_of(const SecretBytes& rwd) {
  SecretBytes key(kHashSize);
  hkdf_expand(rwd.span(), {as_bytes("MaskingKey")}, key.span());
  return key;
}

// The envelope's keys and the client's long-term key pair.
struct EnvelopeKeys {
  SecretBytes auth_key{kHashSize};
  SecretBytes export_key{kHashSize};
  SecretBytes client_secret{kScalarSize};
  Element client_public{};
};

// Rebuilds all envelope keys from the randomized password and the nonce. The client's secret key
// is therefore never part of the upload: login derives it again from the nonce it receives. The
// labels keep the three outputs independent of each other.
std::expected<EnvelopeKeys, OpaqueError> envelope_keys(const SecretBytes& rwd, Bytes nonce) {
  EnvelopeKeys k;
  SecretBytes seed(kSeedSize);
  hkdf_expand(rwd.span(), {nonce, as_bytes("AuthKey")}, k.auth_key.span());
  hkdf_expand(rwd.span(), {nonce, as_bytes("ExportKey")}, k.export_key.span());
  hkdf_expand(rwd.span(), {nonce, as_bytes("PrivateKey")}, seed.span());
  if (!derive_dh_key_pair(seed.span(), fixed_span<kScalarSize>(k.client_secret), k.client_public)) {
    return fail(OpaqueError::internal());
  }
  return k;
}

// Besides returning the bytes that the envelope tag covers, this fills resolved, which login needs
// again for the transcript.
std::expected<std::vector<std::uint8_t>, OpaqueError> credentials_of(const OpaqueIdentifiers& ids,
                                                                     const Element& server_public,
                                                                     const Element& client_public,
                                                                     ResolvedIdentities& resolved) {
  auto r = resolve_identities(ids, server_public, client_public);
  if (!r) return fail(OpaqueError::internal());
  resolved = std::move(*r);
  return cleartext_credentials(server_public, resolved);
}

// Registration writes this tag and login recomputes it, so the nonce and credentials must go in as
// the same bytes in the same order.
void envelope_tag(const EnvelopeKeys& k, Bytes nonce, Bytes credentials, std::span<std::uint8_t, kMacSize> out) {
  hmac_sha512(k.auth_key.span(), {nonce, credentials}, out);
}

// A blind and its blinded element for the password.
std::expected<void, OpaqueError> blind_password(Bytes password, Random& random, SecretBytes& blind,
                                                SecretBytes& blinded) {
  blind = SecretBytes(kScalarSize);
  random.scalar(fixed_span<kScalarSize>(blind));
  Element e{};
  if (!oprf::blind(password, blind.span(), e)) return fail(OpaqueError::internal());
  // The callers copy the blinded element into their message and keep it for the later reflection
  // check.
  blinded = SecretBytes(e);
  return {};
}

}  // namespace

// Built on first use, so libsodium is ready before the first random byte is drawn.
Random& system_random() {
  static SystemRandom r;
  return r;
}

struct ClientSteps {
  static std::expected<RegistrationStart, OpaqueError> registration_start(Bytes password, Random& random) {
    RegistrationStart out{};
    if (auto ok = blind_password(password, random, out.state.blind_, out.state.blinded_); !ok) {
      return fail(ok.error());
    }
    // The blinded element is the whole request; the blind itself stays in the state.
    std::copy_n(out.state.blinded_.data(), kElementSize, out.request.begin());
    return out;
  }

  static std::expected<RegistrationFinish, OpaqueError> registration_finish(RegistrationState state, Bytes password,
                                                                            Bytes response,
                                                                            const OpaqueIdentifiers& ids,
                                                                            const Ksf& ksf, Random& random) {
    // A state that holds nothing cannot be finished, so it is refused before the response is
    // looked at.
    if (state.empty()) return fail(OpaqueError::internal());
    if (response.size() != kRegistrationResponseSize) return fail(OpaqueError::malformed());
    const auto evaluated = decode_element(slice(response, 0, kElementSize));
    const auto server_public = decode_element(slice(response, kElementSize, kPublicKeySize));
    if (!evaluated || !server_public) return fail(OpaqueError::malformed());
    // A server that sends our own element back has not applied its key. This is caught before the
    // stretch is paid for.
    if (same_element(*evaluated, state.blinded_.span())) return fail(OpaqueError::reflected_value());

    auto rwd = randomized_password(password, state.blind_, *evaluated, ksf);
    if (!rwd) return fail(rwd.error());
    std::array<std::uint8_t, kNonceSize> nonce{};
    // A fresh nonce for each registration gives new envelope keys even for an unchanged password.
    random.fill(nonce);
    const SecretBytes masking_key = masking_key_of(*rwd);
    auto keys = envelope_keys(*rwd, nonce);
    if (!keys) return fail(keys.error());
    ResolvedIdentities resolved;
    auto credentials = credentials_of(ids, *server_public, keys->client_public, resolved);
    if (!credentials) return fail(credentials.error());

    // The upload is the client's public key, the masking key, the nonce and the tag, without
    // separators. The server finds the parts by offset, so the order is fixed.
    RegistrationFinish out{};
    auto at = out.upload.begin();
    at = std::copy(keys->client_public.begin(), keys->client_public.end(), at);
    at = std::copy_n(masking_key.data(), kHashSize, at);
    at = std::copy(nonce.begin(), nonce.end(), at);
    // The tag is written straight into the upload. At this point exactly kMacSize bytes must be
    // left after the nonce.
    envelope_tag(*keys, nonce, *credentials, std::span<std::uint8_t, kMacSize>(&*at, kMacSize));
    out.export_key = std::move(keys->export_key);
    out.server_public_key = *server_public;
    return out;
  }

  static std::expected<LoginStart, OpaqueError> login_start(Bytes password, Random& random) {
    LoginStart out{};
    SecretBytes blinded;
    // The blinded element needs no place of its own in the state, because the stored KE1 begins
    // with it.
    if (auto ok = blind_password(password, random, out.state.blind_, blinded); !ok) return fail(ok.error());
    std::array<std::uint8_t, kNonceSize> nonce{};
    random.fill(nonce);
    SecretBytes seed(kSeedSize);
    random.fill(seed.span());
    out.state.client_secret_ = SecretBytes(kScalarSize);
    Element keyshare{};
    // This key pair belongs to this login alone, as its seed has just been drawn; the long-term
    // pair comes out of the envelope later.
    if (!derive_dh_key_pair(seed.span(), fixed_span<kScalarSize>(out.state.client_secret_), keyshare)) {
      return fail(OpaqueError::internal());
    }
    // KE1 is the blinded element, the client nonce and the key share. login_finish relies on the
    // element being first.
    auto at = std::copy_n(blinded.data(), kElementSize, out.ke1.begin());
    at = std::copy(nonce.begin(), nonce.end(), at);
    std::copy(keyshare.begin(), keyshare.end(), at);
    // The message is kept whole because the transcript must contain the exact bytes that were
    // sent.
    out.state.ke1_ = SecretBytes(out.ke1);
    return out;
  }

  static std::expected<LoginFinish, OpaqueError> login_finish(LoginState state, Bytes password, Bytes ke2,
                                                              const OpaqueIdentifiers& ids, const Ksf& ksf,
                                                              Bytes context) {
    // The transcript stores the context length in two bytes, so 65535 is the longest context it
    // can describe.
    if (state.empty() || context.size() > 65535) return fail(OpaqueError::internal());
    // KE2: evaluated element, masking nonce, masked response | server nonce,
    // server key share, server MAC.
    if (ke2.size() != kKe2Size) return fail(OpaqueError::malformed());
    // These slices are views into ke2, which must stay alive through the whole step. The
    // credential response spans the element, the masking nonce and the masked part, and goes into
    // the transcript as received.
    const Bytes credential_response = slice(ke2, 0, kCredentialResponseSize);
    const Bytes masking_nonce = slice(ke2, kElementSize, kNonceSize);
    const Bytes masked = slice(ke2, kElementSize + kNonceSize, kMaskedResponseSize);
    const Bytes server_nonce = slice(ke2, kCredentialResponseSize, kNonceSize);
    const Bytes server_mac_bytes = slice(ke2, kKe2Size - kMacSize, kMacSize);
    const auto evaluated = decode_element(slice(ke2, 0, kElementSize));
    const auto server_keyshare = decode_element(slice(ke2, kCredentialResponseSize + kNonceSize, kPublicKeySize));
    if (!evaluated || !server_keyshare) return fail(OpaqueError::malformed());
    // The first bytes of KE1 are our blinded element; getting it back means that the server did
    // not evaluate it.
    if (same_element(*evaluated, state.ke1_.span().first(kElementSize))) {
      return fail(OpaqueError::reflected_value());
    }

    auto rwd = randomized_password(password, state.blind_, *evaluated, ksf);
    if (!rwd) return fail(rwd.error());
    const SecretBytes masking_key = masking_key_of(*rwd);
    SecretBytes unmasked(kMaskedResponseSize);
    credential_response_pad(masking_key.span(), masking_nonce, fixed_span<kMaskedResponseSize>(unmasked));
    // XOR with the pad undoes the masking. With a wrong password the pad differs and this gives
    // meaningless bytes, which is noticed only at the envelope tag.
    for (std::size_t i = 0; i < kMaskedResponseSize; ++i) unmasked.data()[i] ^= masked[i];
    // Kept as raw bytes for now, because nothing has yet shown that the unmasking was right.
    Element server_public_raw{};
    std::copy_n(unmasked.data(), kPublicKeySize, server_public_raw.begin());
    const Bytes envelope_nonce = unmasked.span().subspan(kPublicKeySize, kNonceSize);
    const Bytes envelope_mac = unmasked.span().subspan(kPublicKeySize + kNonceSize, kMacSize);

    // Open the envelope: a wrong password shows here, before the key is used.
    auto keys = envelope_keys(*rwd, envelope_nonce);
    if (!keys) return fail(keys.error());
    ResolvedIdentities resolved;
    auto credentials = credentials_of(ids, server_public_raw, keys->client_public, resolved);
    if (!credentials) return fail(credentials.error());
    std::array<std::uint8_t, kMacSize> expected_tag{};
    envelope_tag(*keys, envelope_nonce, *credentials, expected_tag);
    // A wrong password ends here. The comparison covers the server's public key too, since it is
    // part of the credentials.
    if (!mac_equal(expected_tag, envelope_mac)) return fail(OpaqueError::invalid_credentials());
    // Decoded only after the tag matched. Done earlier, a wrong password would mostly show up as
    // Malformed instead of InvalidCredentials.
    const auto server_public = decode_element(server_public_raw);
    if (!server_public) return fail(OpaqueError::malformed());

    // 3DH: ephemeral-ephemeral, ephemeral-static, static-ephemeral.
    const auto ikm = triple_dh({state.client_secret_.span(), *server_keyshare},
                               {state.client_secret_.span(), *server_public},
                               {keys->client_secret.span(), *server_keyshare});
    if (!ikm) return fail(OpaqueError::internal());
    // Binds the context, both identities, KE1 and the server's part of the exchange, so that a
    // change to any of them alters the session keys and the MACs.
    const auto transcript = preamble(context, resolved, state.ke1_.span(), credential_response, server_nonce,
                                     *server_keyshare);
    SessionKeys session = derive_session_keys(ikm->span(), transcript);
    std::array<std::uint8_t, kMacSize> expected_server_mac{};
    server_mac(session, transcript, expected_server_mac);
    // Shows that the server reached the same keys. KE3 is computed only after this, so a server
    // that fails the check gets no client MAC.
    if (!mac_equal(expected_server_mac, server_mac_bytes)) return fail(OpaqueError::invalid_credentials());

    LoginFinish out{};
    // The client MAC also covers the server MAC, which has just been found equal to the expected
    // one.
    client_mac(session, transcript, expected_server_mac, out.ke3);
    out.session_key = std::move(session.session_key);
    out.export_key = std::move(keys->export_key);
    out.server_public_key = *server_public;
    return out;
  }
};

std::expected<RegistrationStart, OpaqueError> registration_start(std::span<const std::uint8_t> password,
                                                                 Random& random) {
  return ClientSteps::registration_start(password, random);
}

// The state is taken by value and moved on, so a caller that moves it in can finish each start
// once. A retry needs a new start.
std::expected<RegistrationFinish, OpaqueError> registration_finish(RegistrationState state,
                                                                   std::span<const std::uint8_t> password,
                                                                   std::span<const std::uint8_t> response,
                                                                   const OpaqueIdentifiers& ids, const Ksf& ksf,
                                                                   Random& random) {
  return ClientSteps::registration_finish(std::move(state), password, response, ids, ksf, random);
}

std::expected<LoginStart, OpaqueError> login_start(std::span<const std::uint8_t> password, Random& random) {
  return ClientSteps::login_start(password, random);
}

// The password, ids and context must match what the other side used; a difference shows up as
// InvalidCredentials from one of the two MAC checks.
std::expected<LoginFinish, OpaqueError> login_finish(LoginState state, std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> ke2, const OpaqueIdentifiers& ids,
                                                     const Ksf& ksf, std::span<const std::uint8_t> context) {
  return ClientSteps::login_finish(std::move(state), password, ke2, ids, ksf, context);
}

}  // namespace core::account::opaque
