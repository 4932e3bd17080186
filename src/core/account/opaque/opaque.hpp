#pragma once
// The client side of OPAQUE-3DH (ristretto255, SHA-512): registration start
// and finish, login start and finish.
//
// The finish steps run the key-stretching function; with Argon2id that is
// heavy, so callers run them on the blocking pool (base::run_blocking).
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/secret.hpp"
#include "core/account/opaque/error.hpp"
#include "core/account/opaque/protocol.hpp"
#include "core/account/opaque/random.hpp"
#include "core/account/opaque/suite.hpp"

namespace core::account::opaque {

// What a registration start keeps for its finish: the blind and the blinded
// element. Wiped when released; usable once.
class RegistrationState {
 public:
  RegistrationState() = default;
  RegistrationState(RegistrationState&&) noexcept = default;
  RegistrationState& operator=(RegistrationState&&) noexcept = default;
  bool empty() const noexcept { return blind_.empty(); }

 private:
  friend struct ClientSteps;
  base::SecretBytes blind_;
  base::SecretBytes blinded_;
};

// What a login start keeps: the blind, the ephemeral secret and KE1.
class LoginState {
 public:
  LoginState() = default;
  LoginState(LoginState&&) noexcept = default;
  LoginState& operator=(LoginState&&) noexcept = default;
  bool empty() const noexcept { return blind_.empty(); }

 private:
  friend struct ClientSteps;
  base::SecretBytes blind_;
  base::SecretBytes client_secret_;
  base::SecretBytes ke1_;
};

struct RegistrationStart {
  std::array<std::uint8_t, kRegistrationRequestSize> request;
  RegistrationState state;
};

struct RegistrationFinish {
  std::array<std::uint8_t, kRegistrationUploadSize> upload;
  base::SecretBytes export_key;
  Element server_public_key;
};

struct LoginStart {
  std::array<std::uint8_t, kKe1Size> ke1;
  LoginState state;
};

struct LoginFinish {
  std::array<std::uint8_t, kKe3Size> ke3;
  base::SecretBytes session_key;
  base::SecretBytes export_key;
  Element server_public_key;
};

std::expected<RegistrationStart, OpaqueError> registration_start(std::span<const std::uint8_t> password,
                                                                 Random& random = system_random());

// Consumes the state, whatever the outcome.
std::expected<RegistrationFinish, OpaqueError> registration_finish(RegistrationState state,
                                                                   std::span<const std::uint8_t> password,
                                                                   std::span<const std::uint8_t> response,
                                                                   const OpaqueIdentifiers& ids, const Ksf& ksf,
                                                                   Random& random = system_random());

std::expected<LoginStart, OpaqueError> login_start(std::span<const std::uint8_t> password,
                                                   Random& random = system_random());

// Consumes the state, whatever the outcome. The context is this system's
// own unless a caller (the public test vectors) names another.
std::expected<LoginFinish, OpaqueError> login_finish(LoginState state, std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> ke2, const OpaqueIdentifiers& ids,
                                                     const Ksf& ksf,
                                                     std::span<const std::uint8_t> context = as_bytes(kLoginContext));

}  // namespace core::account::opaque
