#pragma once
// Guild index values sealed by python3-nacl (libsodium's XChaCha20-Poly1305
// through another binding), so that our unsealing meets a cipher we did not
// write. Test code only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"

namespace core::guild::testing {

inline const char* kSealScript = R"PY(
import sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as enc
key, nonce, ad = (bytes.fromhex(a) for a in sys.argv[1:4])
plain = sys.stdin.buffer.read()
sys.stdout.write((nonce + enc(plain, ad, nonce, key)).hex())
)PY";

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// True when /usr/bin/python3 with python3-nacl is there; fails the test
// under CI when it is not.
inline bool have_python_nacl() {
  if (std::filesystem::exists("/usr/bin/python3") &&
      std::system("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0) {
    return true;
  }
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "/usr/bin/python3 with python3-nacl is needed (scripts/setup installs it)";
  return false;
}

// Seals `plain` for the guild_index row `row_key` under `key` with a fixed
// nonce; gives nonce || ciphertext || tag. `work` is a scratch folder.
inline std::vector<std::uint8_t> python_seal(const std::filesystem::path& work, std::span<const std::uint8_t> key,
                                             const std::string& row_key, const std::string& plain) {
  using profile::testing::quote;
  const auto script = work / "seal.py";
  if (!std::filesystem::exists(script)) profile::testing::write_file(script, kSealScript);
  std::vector<std::uint8_t> nonce(profile::kSealNonceBytes);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto ad = profile::seal_associated_data("guild_index", row_key);
  const auto in = work / "plain.json";
  profile::testing::write_file(in, plain);
  const std::string out = profile::testing::shell("/usr/bin/python3 " + quote(script.string()) + " " + hex(key) + " " +
                                                  hex(nonce) + " " + hex(ad) + " < " + quote(in.string()));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) bytes.push_back(std::stoi(out.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace core::guild::testing
