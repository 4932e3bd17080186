#pragma once
// The server half of OPAQUE-3DH (ristretto255, SHA-512), for tests and the
// test instance only: registration response, KE2 (with the fake-record path
// for unknown accounts) and the KE3 check.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/secret.hpp"
#include "core/account/opaque/error.hpp"
#include "core/account/opaque/protocol.hpp"
#include "core/account/opaque/random.hpp"

namespace opaque_server {

namespace op = core::account::opaque;
using op::Bytes;
using op::Element;
using op::OpaqueError;
using op::OpaqueIdentifiers;

struct ServerKeys {
  base::SecretBytes private_key;  // 32-byte scalar
  Element public_key{};
  base::SecretBytes oprf_seed;  // 64 bytes

  static ServerKeys generate(op::Random& random = op::system_random());
  // From stored values; fails for a non-canonical or zero key or a seed that is not 64 bytes.
  static std::expected<ServerKeys, OpaqueError> from(Bytes private_key, Bytes oprf_seed);
};

// What the server keeps of a registration.
struct Record {
  Element client_public_key{};
  base::SecretBytes masking_key;  // 64 bytes
  std::array<std::uint8_t, op::kEnvelopeSize> envelope{};

  // The client's upload, checked: exact size, a valid client key.
  static std::expected<Record, OpaqueError> decode(Bytes upload);
  // A record for an account that does not exist, so that the answer looks
  // like a real one: random client key and masking key, zero envelope.
  static Record fake(op::Random& random = op::system_random());
  static std::expected<Record, OpaqueError> fake_from(Bytes client_public_key, Bytes masking_key);
};

std::expected<std::array<std::uint8_t, op::kRegistrationResponseSize>, OpaqueError> registration_response(
    const ServerKeys& keys, Bytes request, Bytes credential_identifier);

// Kept between KE2 and KE3.
struct LoginState {
  base::SecretBytes expected_client_mac;
  base::SecretBytes session_key;
};

struct Ke2 {
  std::array<std::uint8_t, op::kKe2Size> ke2{};
  LoginState state;
};

std::expected<Ke2, OpaqueError> generate_ke2(const ServerKeys& keys, const Record& record,
                                             Bytes credential_identifier, Bytes ke1, const OpaqueIdentifiers& ids,
                                             Bytes context = op::as_bytes(op::kLoginContext),
                                             op::Random& random = op::system_random());

// The session key when the client's MAC verifies, else InvalidCredentials.
std::expected<base::SecretBytes, OpaqueError> finish(LoginState state, Bytes ke3);

}  // namespace opaque_server
