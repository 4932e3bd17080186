/*
 * Checks device keys from derivation through to the proofs and the two places a seed is held.
 * Signatures are first compared with published vectors; the proof test then rebuilds the expected
 * message and verifies against the public key, since a generated key has no fixed output. The
 * storage tests run on a CoreRig, whose in-memory keystore can be filled directly or told to fail,
 * so that entry sizes and backend errors can be staged.
 */
#include "core/account/device.hpp"

#include "base/base64.hpp"
#include "core/strings.hpp"
#include "core/profile/folders.hpp"
#include "core/testing/core_rig.hpp"
#include "json/record.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace core::account::brindle_case_core_account_device_test {

namespace {

using core::testing::CoreRig;
using Store = keystore::testing::MemoryStore;

// Two digits make one byte: "72" gives the single byte 0x72, and empty text gives an empty vector.
// The division drops an odd last digit.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

DeviceKey key_of(std::string_view seed_hex) {
  const auto seed = unhex(seed_hex);
  // The hex must be 64 digits long, as the span claims 32 bytes without asking the vector. The
  // vector dies on return, so this relies on from_seed copying.
  return DeviceKey::from_seed(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes));
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool verifies(const DeviceKey& key, std::string_view sig_b64, const std::vector<std::uint8_t>& message) {
  // The length is settled before decoding so that the output fills sig exactly; a wrong length
  // counts as a failed check.
  if (base::b64url_decoded_size(sig_b64.size()) != 64u) return false;
  std::array<std::uint8_t, 64> sig{};
  if (!base::b64url_decode_into(sig_b64, sig)) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.public_key().data()) == 0;
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(DeviceKey, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, pk, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto key = key_of(c.seed);
    EXPECT_EQ(hex_lower(key.public_key()), c.pk);
    EXPECT_EQ(hex_lower(key.sign(unhex(c.msg))), c.sig);
    // Signing through a clone shows that the secret half was copied too, which comparing public
    // keys would miss.
    EXPECT_EQ(hex_lower(key.clone().sign(unhex(c.msg))), c.sig);
  }
}

TEST(DeviceKey, Messages) {
  EXPECT_EQ(text(domain_message_with_number(kLoginLabel, "abc", 42)), "vellum-login-v1abc42");
  // 15 label bytes, 3 of payload and 2 digits.
  EXPECT_EQ(domain_message_with_number(kLoginLabel, "abc", 42).size(), 20u);
  EXPECT_EQ(text(domain_message_with_number("L", "p", -5)), "Lp-5");
  EXPECT_EQ(text(domain_message_with_number("L", "p", 0)), "Lp0");
  // The longest number: a sign and 19 digits, 20 characters in the 24-byte buffer.
  EXPECT_EQ(text(domain_message_with_number("L", "", INT64_MIN)), "L-9223372036854775808");
  EXPECT_EQ(text(domain_message(kResumeLabel, "reg-1")), "vellum-resume-v1reg-1");
  EXPECT_EQ(user_name_of("alice@example.org"), "alice");
  EXPECT_EQ(user_name_of("bob"), "bob");
}

TEST(DeviceKey, Proofs) {
  const auto key = DeviceKey::generate();
  const auto proof = sign_with_device_key_at(key, kDeviceDeleteLabel, "alice", 1'700'000'000);
  EXPECT_EQ(proof.ts, 1'700'000'000);
  // 64 bytes are 512 bits; at 6 bits a character that takes 86 characters, the last partly filled.
  ASSERT_EQ(proof.sig.size(), 86u);
  EXPECT_EQ(proof.sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(verifies(key, proof.sig, domain_message_with_number(kDeviceDeleteLabel, "alice", 1'700'000'000)));

  const auto now = sign_with_device_key(key, kLoginLabel, "alice");
  // Depends on the machine's clock being past this count of seconds.
  EXPECT_GT(now.ts, 1'700'000'000);
  // The time was taken inside the call, so the message is rebuilt from the returned ts.
  EXPECT_TRUE(verifies(key, now.sig, domain_message_with_number(kLoginLabel, "alice", now.ts)));

  const auto nd = new_device_proof(key, "login-9");
  EXPECT_EQ(nd.device_key, base::b64url_encode(key.public_key()));
  EXPECT_EQ(nd.device_key.size(), 43u);
  EXPECT_TRUE(verifies(key, nd.sig, domain_message(kNewDeviceLabel, "login-9")));
  // Comparing the whole text pins the field names, their order and the absence of other fields.
  EXPECT_EQ(json::to_json(nd), R"({"device_key":")" + nd.device_key + R"(","sig":")" + nd.sig + R"("})");

  const auto resume = resume_proof(key, "login-9");
  EXPECT_EQ(resume.device_id, 1u);
  EXPECT_TRUE(verifies(key, resume.sig, domain_message(kResumeLabel, "login-9")));
}

TEST(DeviceKey, LoadAndStore) {
  CoreRig rig;
  rig.open();
  const std::string id = "p-dev";
  const auto entry = profile::keystore_name(id, "device-key");
  struct Case {
    const char* name;
    std::optional<std::size_t> stored_len;
    bool found;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, false}, {"31 bytes", 31, false}, {"32 bytes", 32, true}, {"33 bytes", 33, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ks->remove(entry);
    std::vector<std::uint8_t> bytes;
    if (c.stored_len) {
      bytes.assign(*c.stored_len, 0x5a);
      // Written straight to the keystore because store_device_key could produce only the 32-byte
      // case.
      rig.ks->put(entry, bytes);
    }
    auto got = load_device_key(*rig.core, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(text(std::vector<std::uint8_t>((*got)->seed().begin(), (*got)->seed().end())), text(bytes));
    }
    EXPECT_EQ(rig.ks->contains(entry), c.stored_len.has_value()) << "a wrong-sized entry stays";
  }

  const auto key = DeviceKey::generate();
  ASSERT_TRUE(store_device_key(*rig.core, id, key));
  auto again = load_device_key(*rig.core, id);
  ASSERT_TRUE(again.has_value() && again->has_value());
  // Equal public keys show that the seed survived the round trip.
  EXPECT_EQ((*again)->public_key(), key.public_key());

  // A valid entry is still stored, so the error comes from the staged failure, which must not be
  // reported as a missing key.
  rig.ks->fail(Store::Op::Get, Store::backend_error(entry, "vault asleep"));
  auto failed = load_device_key(*rig.core, id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, CoreErrorCode::Internal);
  EXPECT_NE(failed.error().detail.value_or("").find("vault asleep"), std::string::npos);
  rig.ks->fail(Store::Op::Set, Store::backend_error(entry, "vault full"));
  auto refused = store_device_key(*rig.core, id, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, CoreErrorCode::Internal);
}

TEST(DeviceKey, PendingKey) {
  CoreRig rig;
  rig.open();
  EXPECT_FALSE(pending_device_key(*rig.core).has_value());
  EXPECT_FALSE(pending_device_key(*rig.core).has_value()) << "looking never makes one";
  const auto first = pending_or_new_device_key(*rig.core);
  // Each call derives its own DeviceKey, so sameness is judged by the public key.
  EXPECT_EQ(pending_or_new_device_key(*rig.core).public_key(), first.public_key());
  ASSERT_TRUE(pending_device_key(*rig.core).has_value());
  EXPECT_EQ(pending_device_key(*rig.core)->public_key(), first.public_key());
  clear_pending_device_key(*rig.core);
  EXPECT_FALSE(pending_device_key(*rig.core).has_value());
  // After the clear a new random seed is drawn; two equal 32-byte draws are too unlikely to
  // matter.
  EXPECT_NE(pending_or_new_device_key(*rig.core).public_key(), first.public_key());
}

}  // namespace
}  // namespace core::account
