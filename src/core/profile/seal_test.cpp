/*
 * Checks sealing against a published vector, against itself and against PyNaCl. The small helpers
 * turn bytes into hex and back, so that values can be compared as text and passed on a command
 * line. The tests share one fixed key, and the rest cover the stored length, a fresh nonce for
 * each seal, and refusal when the key, the address or a single bit differs.
 */
#include "core/profile/seal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace brindle_case_core_profile_seal_test {
namespace {

using namespace core::profile;

// Takes two digits at a time; an odd last digit is dropped, so "abc" gives the one byte 0xab.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// A view, not a copy: the string must live as long as the span is used.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns what the command printed on standard output, without the line end that print adds. A
// command that cannot be started or prints nothing gives an empty string, which the caller has to
// check.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Counts up from first, wrapping past 0xff: key_from(0x80) is 0x80 to 0x9f, and key_from(0x81)
// differs from it in every byte.
std::array<std::uint8_t, 32> key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const auto kKey = key_from(0x80);

// The AEAD example of draft-irtf-cfrg-xchacha, section A.3.1.
TEST(Seal, MatchesPublishedXChaChaVector) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto sealed = seal_with_nonce(kKey, std::span<const std::uint8_t, 24>(nonce.data(), 24), ad, bytes(plaintext));
  // The nonce stands unchanged in front; the cipher's output starts at byte 24, and its last 16
  // bytes are the tag.
  EXPECT_EQ(hex(std::span(sealed).first(24)), "404142434445464748494a4b4c4d4e4f5051525354555657");
  EXPECT_EQ(hex(std::span(sealed).subspan(24)),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c670"
            "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97"
            "68812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
}

TEST(Seal, AssociatedDataForm) {
  auto ad = seal_associated_data("meta", "binding");
  EXPECT_EQ(ad.size(), 30u);
  EXPECT_EQ(std::string(ad.begin(), ad.end()), "vellum-profile-v1|meta|binding");
}

TEST(Seal, RoundTripAndLength) {
  for (std::string_view plain : {std::string_view(""), std::string_view("x"), std::string_view("{\"gen\":3}")}) {
    auto s = seal(kKey, "meta", "store_generation", bytes(plain));
    // 24 bytes of nonce and 16 of tag, so the empty value seals to 40 bytes and must still open as
    // empty.
    EXPECT_EQ(s.size(), plain.size() + 40);
    auto back = unseal(kKey, "meta", "store_generation", s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->view(), plain);
  }
}

// Same key, address and text twice: only the nonce can make the two differ, and it must change the
// ciphertext as well.
TEST(Seal, FreshNonceEachTime) {
  auto a = seal(kKey, "meta", "binding", bytes("same"));
  auto b = seal(kKey, "meta", "binding", bytes("same"));
  EXPECT_NE(hex(std::span(a).first(24)), hex(std::span(b).first(24)));
  EXPECT_NE(hex(std::span(a).subspan(24)), hex(std::span(b).subspan(24)));
}

TEST(Seal, RefusesEveryMisaddressOrChange) {
  auto s = seal(kKey, "guild_index", "https://a.example|g1", bytes("{\"guild\":{}}"));
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> key;
    const char* table;
    const char* row;
  };
  // Each case changes one part of key, table and row and keeps the others, so a refusal can be put
  // down to that part.
  const Case cases[] = {
      {"other key", key_from(0x81), "guild_index", "https://a.example|g1"},
      {"other table", kKey, "meta", "https://a.example|g1"},
      {"other host", kKey, "guild_index", "https://b.example|g1"},
      {"other guild", kKey, "guild_index", "https://a.example|g2"},
  };
  for (const auto& c : cases) EXPECT_FALSE(unseal(c.key, c.table, c.row, s).has_value()) << c.what;
  // The text has 12 bytes, so the value has 52: flips at 0 to 23 hit the nonce, 24 to 35 the
  // ciphertext and 36 to 51 the tag.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto t = s;
    t[i] ^= 0x01;
    EXPECT_FALSE(unseal(kKey, "guild_index", "https://a.example|g1", t).has_value()) << "bit flipped at " << i;
  }
  // One byte less than nonce and tag need, so it is refused for its length before any decryption.
  std::vector<std::uint8_t> short_value(39, 0);
  EXPECT_FALSE(unseal(kKey, "meta", "binding", short_value).has_value());
}

// A value sealed by an independent implementation opens here, and ours opens there.
TEST(Seal, InteroperatesWithPyNaCl) {
  // The script takes the mode, the key and the data, the last two in hex. Sealing uses the nonce 0
  // to 23 and prints ciphertext and tag without it; the other mode splits the first 24 bytes off
  // as the nonce.
  const std::string py =
      "/usr/bin/python3 -c \"import sys,nacl.bindings as b;"
      "k=bytes.fromhex(sys.argv[2]);ad=b'vellum-profile-v1|meta|binding';"
      "m=sys.argv[1];d=bytes.fromhex(sys.argv[3]);"
      "print(b.crypto_aead_xchacha20poly1305_ietf_encrypt(d,ad,bytes(range(24)),k).hex() if m=='seal' else "
      "b.crypto_aead_xchacha20poly1305_ietf_decrypt(d[24:],ad,d[:24],k).hex())\" ";
  const std::string plain = "{\"instance_id\":\"i\",\"account_id\":\"a\",\"handle\":\"h@x\",\"origin\":\"https://x\"}";
  // Hex also keeps the quotes and braces of the JSON away from the shell.
  std::string theirs = run(py + "seal " + hex(kKey) + " " + hex(bytes(plain)));
  ASSERT_FALSE(theirs.empty()) << "python3-nacl missing";
  // Puts the script's nonce, bytes 0x00 to 0x17, back in front, since unseal expects it there.
  auto sealed = unhex("000102030405060708090a0b0c0d0e0f1011121314151617" + theirs);
  auto opened = unseal(kKey, "meta", "binding", sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), plain);

  auto ours = seal(kKey, "meta", "binding", bytes(plain));
  EXPECT_EQ(run(py + "open " + hex(kKey) + " " + hex(ours)), hex(bytes(plain)));
}

TEST(Seal, NewStorageKeyIsRandom) {
  auto a = new_storage_key();
  auto b = new_storage_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_FALSE(a.equals(b.span()));
}

}  // namespace
}  // namespace brindle_case_core_profile_seal_test
