/*
 * Derives Ed25519 device keys from 32-byte seeds, signs labelled messages with them for the
 * account wire types, and keeps seeds in Core or in the credential store. A proof builder joins
 * label and payload into bytes, signs them and encodes the signature as base64url. The pending key
 * is held in Core as a bare seed under device_key_mu. Stored and pending seeds both become full
 * keys again through from_seed, so nothing but the seed has to be kept.
 */
#include "core/account/device.hpp"

#include "base/base64.hpp"
#include "core/profile/folders.hpp"

#include <sodium.h>

#include <chrono>
#include <charconv>
#include <mutex>

namespace core::account {

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes> seed) {
  DeviceKey k;
  k.seed_ = base::SecretBytes(seed);
  k.sk_ = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
  // Writes both pk_ and sk_, so sk_ must have its full size by now. The same seed gives the same
  // pair each time.
  crypto_sign_seed_keypair(k.pk_.data(), k.sk_.data(), k.seed_.data());
  return k;
}

DeviceKey DeviceKey::generate() {
  base::SecretBytes seed(kSeedBytes);
  randombytes_buf(seed.data(), seed.size());
  return from_seed(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes));
}

DeviceKey DeviceKey::clone() const {
  DeviceKey k;
  // SecretBytes is cloned explicitly; the declared move operations leave DeviceKey without a copy
  // constructor.
  k.seed_ = seed_.clone();
  k.sk_ = sk_.clone();
  k.pk_ = pk_;
  return k;
}

std::array<std::uint8_t, 64> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  // The length output may be null because a detached Ed25519 signature is 64 bytes for a message
  // of any size.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

std::vector<std::uint8_t> domain_message(std::string_view label, std::string_view payload) {
  std::vector<std::uint8_t> m;
  m.reserve(label.size() + payload.size());
  m.insert(m.end(), label.begin(), label.end());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

std::vector<std::uint8_t> domain_message_with_number(std::string_view label, std::string_view payload,
                                                     std::int64_t number) {
  auto m = domain_message(label, payload);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;  // 24 characters hold every 64-bit number
  // to_chars writes no terminator, so end bounds the copy: 42 adds two bytes.
  m.insert(m.end(), digits, end);
  return m;
}

std::int64_t proof_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

wire::DeviceProof sign_with_device_key_at(const DeviceKey& key, std::string_view label, std::string_view payload,
                                          std::int64_t ts) {
  // The ts signed here is also the one returned, since a verifier needs it to rebuild the message.
  const auto sig = key.sign(domain_message_with_number(label, payload, ts));
  return wire::DeviceProof{ts, base::b64url_encode(sig)};
}

wire::DeviceProof sign_with_device_key(const DeviceKey& key, std::string_view label, std::string_view payload) {
  return sign_with_device_key_at(key, label, payload, proof_now());
}

wire::NewDevice new_device_proof(const DeviceKey& key, std::string_view payload) {
  wire::NewDevice d;
  d.device_key = base::b64url_encode(key.public_key());
  d.sig = base::b64url_encode(key.sign(domain_message(kNewDeviceLabel, payload)));
  return d;
}

wire::DeviceResume resume_proof(const DeviceKey& key, std::string_view payload) {
  return wire::DeviceResume{kResumeDeviceId, base::b64url_encode(key.sign(domain_message(kResumeLabel, payload)))};
}

// Without an '@' find gives npos and substr keeps the whole handle; "a@b@c" gives "a". The result
// points into the caller's text.
std::string_view user_name_of(std::string_view handle) { return handle.substr(0, handle.find('@')); }

std::expected<std::optional<DeviceKey>, CoreError> load_device_key(Core& core, std::string_view profile_id) {
  auto got = profile::keystore_get(*core.keystore, profile::keystore_name(profile_id, kDeviceKeyEntry));
  if (!got) return std::unexpected(std::move(got.error()));
  // The size test must come before the span below, whose fixed extent requires exactly 32 bytes.
  if (!*got || (*got)->size() != kSeedBytes) return std::optional<DeviceKey>();
  return DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes>((*got)->data(), kSeedBytes));
}

std::expected<void, CoreError> store_device_key(Core& core, std::string_view profile_id, const DeviceKey& key) {
  return profile::keystore_set(*core.keystore, profile::keystore_name(profile_id, kDeviceKeyEntry), key.seed());
}

DeviceKey pending_or_new_device_key(Core& core) {
  // Held through the check, the creation and the derivation, so concurrent callers share one seed
  // and a clear cannot wipe it mid-read.
  std::lock_guard lock(core.device_key_mu);
  if (!core.device_key) {
    base::SecretBytes seed(kSeedBytes);
    randombytes_buf(seed.data(), seed.size());
    core.device_key.emplace(std::move(seed));
  }
  return DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes>(core.device_key->data(), kSeedBytes));
}

std::optional<DeviceKey> pending_device_key(Core& core) {
  std::lock_guard lock(core.device_key_mu);
  if (!core.device_key) return std::nullopt;
  return DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes>(core.device_key->data(), kSeedBytes));
}

void clear_pending_device_key(Core& core) {
  // Keys already handed out keep working, as from_seed gave them their own copy of the seed.
  std::lock_guard lock(core.device_key_mu);
  core.device_key.reset();  // SecretBytes wipes as it goes
}

}  // namespace core::account
