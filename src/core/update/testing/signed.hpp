/*
 * Makes signed update envelopes that tests can feed to the client's checks. manifest_text builds
 * the manifest's JSON, envelope signs it and wraps it with the signature, and key gives the
 * matching public key. The key pair comes from a constant seed, so equal input gives an equal
 * envelope on every run.
 */
#pragma once
// Signs update manifests for tests with a key of their own (libsodium's
// signer, not the client's checks), as the release signer does.
#include "core/update/keys.hpp"
#include "core/update/product.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace core::update::testing {

struct TestSigner {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  TestSigner() {
    // Must come before other libsodium calls. It returns 1 when already initialised, so only a
    // negative result is a failure and several signers can be made.
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  VerifyingKey key() const { return VerifyingKey{pk}; }

  // A JSON string literal of the text (quotes, backslashes and controls escaped).
  static std::string quote(std::string_view s) {
    std::string out = "\"";
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and fall into the control
    // branch; unsigned, it is copied unchanged.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  // Only `notes_en` is escaped; `version` and `sha256` go in as given.
  static std::string manifest_text(std::string_view version, std::uint64_t size, std::string_view sha256,
                                   std::string_view notes_en = "Fixes.") {
    return std::string(R"({"schema":1,"product":"brindle-)") + std::string(kPlatform) + R"(","version":")" +
           std::string(version) + R"(","file":"Brindle-)" + std::string(version) + "-" + std::string(kPlatform) +
           R"(.zip","size":)" + std::to_string(size) + R"(,"sha256":")" + std::string(sha256) +
           R"(","notes":{"fr":"Corrections.","en":)" + quote(notes_en) + "}}";
  }

  std::string envelope(std::string_view manifest) const {
    // The signature covers the label, a newline and the manifest's raw bytes, not the escaped form
    // put into the envelope.
    std::vector<std::uint8_t> msg(release_label().begin(), release_label().end());
    msg.push_back('\n');
    msg.insert(msg.end(), manifest.begin(), manifest.end());
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    return R"({"format":1,"manifest":)" + quote(manifest) + R"(,"signature":")" + base::b64url_encode(sig) + "\"}";
  }
};

}  // namespace core::update::testing
