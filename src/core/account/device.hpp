#pragma once
// The profile's device key (an Ed25519 key whose 32-byte seed lives in the
// credential store under `device-key`), the key a login or registration is
// about to register, and the proofs signed with them.
//
// Every signed message is a label, then the payload, then (for the timed
// form) the timestamp in decimal digits, with no separators.
#include "base/secret.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/wire/account.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::account {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::string_view kDeviceKeyEntry = "device-key";

inline constexpr std::string_view kLoginLabel = "vellum-login-v1";        // timed, payload the user name
inline constexpr std::string_view kDeviceDeleteLabel = "vellum-devdel-v1";  // timed, payload the user name
inline constexpr std::string_view kNewDeviceLabel = "vellum-newdev-v1";     // plain, login_id or reg_session
inline constexpr std::string_view kResumeLabel = "vellum-resume-v1";        // plain, login_id or reg_session

// The account has one device slot: a resume proof always names device 1.
inline constexpr std::uint32_t kResumeDeviceId = 1;

// Keys and signatures travel as base64url without padding (base::b64url_encode):
// 43 characters for the public key, 86 for a signature.
class DeviceKey {
 public:
  // The key derived from a 32-byte seed (the seed is copied).
  static DeviceKey from_seed(std::span<const std::uint8_t, kSeedBytes> seed);
  // A new key from the system's generator.
  static DeviceKey generate();

  DeviceKey(DeviceKey&&) noexcept = default;
  DeviceKey& operator=(DeviceKey&&) noexcept = default;
  DeviceKey clone() const;

  std::span<const std::uint8_t> seed() const noexcept { return seed_.span(); }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return pk_; }
  // The 64-byte signature of `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceKey() = default;
  base::SecretBytes seed_;
  base::SecretBytes sk_;  // libsodium's 64-byte secret key: seed then public key
  std::array<std::uint8_t, 32> pk_{};
};

// Label, then payload.
std::vector<std::uint8_t> domain_message(std::string_view label, std::string_view payload);
// Label, payload, then the number in decimal ('-' first when negative).
std::vector<std::uint8_t> domain_message_with_number(std::string_view label, std::string_view payload,
                                                     std::int64_t number);

// Whole seconds since 1970 by the system clock; 0 for a clock before it.
std::int64_t proof_now();

// The timed proofs (login, device deletion): signed at `ts`, now by default.
wire::DeviceProof sign_with_device_key(const DeviceKey& key, std::string_view label, std::string_view payload);
wire::DeviceProof sign_with_device_key_at(const DeviceKey& key, std::string_view label, std::string_view payload,
                                          std::int64_t ts);
// The key being registered, signed under kNewDeviceLabel.
wire::NewDevice new_device_proof(const DeviceKey& key, std::string_view payload);
// Device 1 resumes, signed under kResumeLabel.
wire::DeviceResume resume_proof(const DeviceKey& key, std::string_view payload);

// The user name a handle proves: its text before the first '@'.
std::string_view user_name_of(std::string_view handle);

// The profile's stored key. None without an entry or for an entry that is not
// exactly 32 bytes (left in place); a credential-store failure is `internal`
// with its text. The bytes read are wiped in every case.
std::expected<std::optional<DeviceKey>, CoreError> load_device_key(Core& core, std::string_view profile_id);
// Replaces the profile's entry with the key's 32 seed bytes.
std::expected<void, CoreError> store_device_key(Core& core, std::string_view profile_id, const DeviceKey& key);

// The pending key (in memory only): the one held, or a new one that is kept
// until a completed login clears it. Every attempt between two completions
// gets the same key.
DeviceKey pending_or_new_device_key(Core& core);
// The pending key, if one is held; never makes one.
std::optional<DeviceKey> pending_device_key(Core& core);
// Wipes and forgets the pending key (after the registered key was stored).
void clear_pending_device_key(Core& core);

}  // namespace core::account
