/*
 * Checks the hashing, group and OPRF primitives against independent implementations and at their
 * limits. Expansion is compared with a short Python script and HKDF with the openssl command, so
 * both programs must exist at the fixed paths used here. The group tests feed in encodings and
 * scalars that sit right at the edge of being valid. The OPRF test checks a property instead of
 * fixed bytes: different blinds must lead to one output.
 */
#include "core/account/opaque/primitives.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "opaque_server/support.hpp"
#include "opaque_server/vectors.hpp"

namespace op = core::account::opaque;
using opaque_server::capture_output;
using opaque_server::to_hex;

namespace {

// Repeatable filler that wraps modulo 256; pattern(3, 7) gives 7, 38, 69.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return v;
}

// Brings tool output into the form to_hex is compared in: "AB:CD" and a newline become "abcd".
std::string trimmed(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ':' || c == '\n' || c == ' '; }), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// RFC 9380's expand_message_xmd written out in Python, as an independent check.
constexpr const char* kXmd = R"(import hashlib, sys
msg, dst, n = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
dp = dst + bytes([len(dst)])
b0 = hashlib.sha512(bytes(128) + msg + n.to_bytes(2, "big") + b"\0" + dp).digest()
b = [hashlib.sha512(b0 + b"\1" + dp).digest()]
for i in range(2, (n + 63) // 64 + 1):
    b.append(hashlib.sha512(bytes(x ^ y for x, y in zip(b0, b[-1])) + bytes([i]) + dp).digest())
print(b"".join(b)[:n].hex())
)";

// Runs one HKDF stage, chosen by mode, so that extract and expand can be checked apart. The key is
// the input keying material for EXTRACT_ONLY and the prk for EXPAND_ONLY.
std::string openssl_hkdf(const std::string& mode, const std::vector<std::uint8_t>& key,
                         const std::vector<std::uint8_t>& salt, const std::vector<std::uint8_t>& info, std::size_t n) {
  std::vector<std::string> args = {"/usr/bin/openssl", "kdf", "-keylen", std::to_string(n), "-kdfopt", "digest:SHA512",
                                   "-kdfopt", "mode:" + mode, "-kdfopt", "hexkey:" + to_hex(key)};
  // An empty salt or info is left out of the command entirely, so no option is passed with an
  // empty value.
  if (!salt.empty()) args.insert(args.end(), {"-kdfopt", "hexsalt:" + to_hex(salt)});
  if (!info.empty()) args.insert(args.end(), {"-kdfopt", "hexinfo:" + to_hex(info)});
  // The algorithm name comes after all the options.
  args.push_back("HKDF");
  return trimmed(capture_output(args));
}

}  // namespace

TEST(ExpandMessageXmd, MatchesIndependentImplementation) {
  const auto dst = op::as_bytes("QUUX-V01-CS02-with-expander-SHA512-256");
  // Covers an empty message, one shorter than a hash block and one spanning several 128-byte
  // blocks.
  const std::vector<std::uint8_t> msgs[] = {{}, pattern(3, 7), pattern(300, 1)};
  for (const auto& msg : msgs) {
    // The sizes sit around block edges: 64 fills one block, 65 is the first to need a second, and
    // 16320 is 255 * 64, the largest allowed.
    for (std::size_t n : {1u, 32u, 64u, 65u, 128u, 200u, 16320u}) {
      SCOPED_TRACE(std::to_string(msg.size()) + " bytes in, " + std::to_string(n) + " out");
      std::vector<std::uint8_t> out(n);
      ASSERT_TRUE(op::expand_message_xmd({msg}, dst, out));
      const auto expected = trimmed(capture_output(
          {"/usr/bin/python3", "-c", kXmd, to_hex(msg), to_hex({dst.begin(), dst.end()}), std::to_string(n)}));
      EXPECT_EQ(to_hex(out), expected);
    }
  }
}

// Part boundaries must not affect the result; the pieces are 10, 50 and 40 bytes of the same 100.
TEST(ExpandMessageXmd, SplitMessageEqualsWhole) {
  const auto whole = pattern(100, 9);
  std::vector<std::uint8_t> a(64), b(64);
  const op::Bytes all(whole);
  ASSERT_TRUE(op::expand_message_xmd({all}, op::as_bytes("DST"), a));
  ASSERT_TRUE(op::expand_message_xmd({all.first(10), all.subspan(10, 50), all.subspan(60)}, op::as_bytes("DST"), b));
  EXPECT_EQ(a, b);
}

TEST(ExpandMessageXmd, RefusesOutOfRange) {
  // One byte over 255 * 64, which would need block number 256.
  std::vector<std::uint8_t> too_long(16321), empty;
  // The tag's length must fit in one byte, so 256 is the first length refused.
  const std::string long_dst(256, 'd');
  std::vector<std::uint8_t> ok(32);
  EXPECT_FALSE(op::expand_message_xmd({}, op::as_bytes("DST"), too_long));
  EXPECT_FALSE(op::expand_message_xmd({}, op::as_bytes("DST"), empty));
  EXPECT_FALSE(op::expand_message_xmd({}, op::as_bytes(long_dst), ok));
}

// Extract is checked with and without a salt, then expand is checked on its own with the key left
// in prk.
TEST(Hkdf, MatchesOpenSsl) {
  const auto ikm = pattern(40, 3), salt = pattern(20, 5), info = pattern(17, 11);
  std::array<std::uint8_t, 64> prk{};
  op::hkdf_extract(salt, {ikm}, prk);
  EXPECT_EQ(to_hex({prk.begin(), prk.end()}), openssl_hkdf("EXTRACT_ONLY", ikm, salt, {}, 64));
  op::hkdf_extract({}, {ikm}, prk);  // no salt: 64 zero bytes
  EXPECT_EQ(to_hex({prk.begin(), prk.end()}), openssl_hkdf("EXTRACT_ONLY", ikm, {}, {}, 64));

  // prk now holds the unsalted result. 100 bytes covers a cut-off last block, and 16320 the full
  // 255 blocks.
  for (std::size_t n : {1u, 64u, 100u, 16320u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> out(n);
    ASSERT_TRUE(op::hkdf_expand(prk, {info}, out));
    EXPECT_EQ(to_hex(out), openssl_hkdf("EXPAND_ONLY", {prk.begin(), prk.end()}, {}, info, n));
  }
  // The prk and info are the same as above, so only the length can cause the refusal.
  std::vector<std::uint8_t> too_long(16321);
  EXPECT_FALSE(op::hkdf_expand(prk, {info}, too_long));
}

// Most cases are small changes to one valid encoding, so each refusal comes from the property its
// name gives.
TEST(Ristretto, DecodeElementIsStrict) {
  const op::Element generator = opaque_server::generator();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Copies the generator, so everything but the top bit of the last byte stays valid.
  std::vector<std::uint8_t> high_bit(generator.begin(), generator.end());
  high_bit[31] |= 0x80;  // not a canonical encoding
  std::vector<std::uint8_t> odd(generator.begin(), generator.end());
  odd[0] |= 1;  // a negative field element: refused by ristretto's decoding
  const Case cases[] = {
      {"generator", {generator.begin(), generator.end()}, true},
      {"identity", std::vector<std::uint8_t>(32, 0), false},
      {"all ones", std::vector<std::uint8_t>(32, 0xff), false},
      {"high bit", high_bit, false},
      {"negative", odd, false},
      {"short", {generator.begin(), generator.end() - 1}, false},
      {"long", std::vector<std::uint8_t>(33, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op::decode_element(c.bytes).has_value(), c.ok);
  }
}

TEST(Ristretto, CanonicalScalar) {
  // The group order L, little-endian, and L - 1.
  std::vector<std::uint8_t> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The order itself is the smallest value that is not canonical, as it reduces to 0.
  EXPECT_FALSE(op::is_canonical_scalar(order));
  // The low byte goes from 0xed to 0xec without a borrow, so this one step gives L - 1, the
  // largest canonical scalar.
  order[0] -= 1;
  EXPECT_TRUE(op::is_canonical_scalar(order));
  // The value would be small enough; the missing byte alone makes it fail.
  EXPECT_FALSE(op::is_canonical_scalar(std::vector<std::uint8_t>(31, 1)));
}

TEST(Oprf, FinalizeUndoesTheBlind) {
  // Unblinding must give the same output for any blind.
  const auto input = op::as_bytes("input");
  std::array<std::uint8_t, 32> sk{}, b1{}, b2{};
  // libsodium's random scalars are non-zero and below the group order, so none of the steps below
  // should refuse them.
  crypto_core_ristretto255_scalar_random(sk.data());
  crypto_core_ristretto255_scalar_random(b1.data());
  crypto_core_ristretto255_scalar_random(b2.data());
  std::array<std::uint8_t, 64> out1{}, out2{};
  // The pairs hold pointers because an initializer list copies its elements; the results still
  // land in out1 and out2.
  for (auto [blind, out] : {std::pair{&b1, &out1}, std::pair{&b2, &out2}}) {
    op::Element blinded{}, evaluated{};
    ASSERT_TRUE(op::oprf::blind(input, *blind, blinded));
    // Plays the server: the same sk serves both rounds, so only the blind differs.
    ASSERT_TRUE(op::oprf::blind_evaluate(sk, blinded, evaluated));
    ASSERT_TRUE(op::oprf::finalize(input, *blind, evaluated, *out));
  }
  EXPECT_EQ(out1, out2);
  const std::array<std::uint8_t, 32> zero{};
  op::Element any{};
  // The all-zero element does not matter here, because inverting the zero blind fails before the
  // element is used.
  EXPECT_FALSE(op::oprf::finalize(input, zero, any, out1));
}
