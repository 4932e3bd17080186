/*
 * Checks the suite's text form, its cost rules and the key stretching. The text tests go both
 * ways, from costs to text and back, and the rule table sends refused costs through checking,
 * parsing and making the function. The last test computes real hashes and compares them with those
 * of a Python child process, so it needs /usr/bin/python3 with the argon2 module.
 */
#include "core/account/opaque/suite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opaque_server/vectors.hpp"

namespace op = core::account::opaque;
using op::OpaqueSuite;

namespace {

const std::string kPrefix(op::kSuitePrefix);

std::string suite_text(const std::string& tail) { return kPrefix + tail; }

}  // namespace

TEST(OpaqueSuite, BuildSuiteText) {
  EXPECT_EQ(op::kSuitePrefix.size(), 64u);
  const std::string text = OpaqueSuite::build().to_text();
  // The expected text is spelled out instead of being built from kSuitePrefix, so an accidental
  // change to the prefix fails here.
  EXPECT_EQ(text, "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1");
  const auto parsed = OpaqueSuite::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (OpaqueSuite{65536, 3, 1}));
}

TEST(OpaqueSuite, ParseAcceptsValidTriples) {
  // The rows include the largest 32-bit memory and time costs and the smallest memory for one
  // lane. The two-lane row shows that parsing accepts what ksf refuses.
  const struct {
    std::string tail;
    OpaqueSuite suite;
  } cases[] = {
      {"-m8192-t1-p1", {8192, 1, 1}},
      {"-m65536-t3-p2", {65536, 3, 2}},
      {"-m4294967295-t4294967295-p1", {4294967295u, 4294967295u, 1}},
      {"-m8-t1-p1", {8, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const auto parsed = OpaqueSuite::parse(suite_text(c.tail));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.suite);
    EXPECT_EQ(parsed->to_text(), suite_text(c.tail));
  }
}

TEST(OpaqueSuite, ParseRefusesOtherForms) {
  const std::string v18 = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v18-m65536-t3-p1";
  // "-m0-t3-p1" belongs here and not with the cost rules: the number parser refuses a leading
  // zero, so check never sees the value.
  const std::string cases[] = {
      suite_text("-m065536-t3-p1"),       // leading zero
      suite_text("-m65536-t3-p+1"),       // sign
      suite_text("-m65536-t-p1"),         // empty number
      suite_text("-m4294967296-t3-p1"),   // over 32 bits
      suite_text("-m65536-p1-t3"),        // order
      suite_text("-m0-t3-p1"),            // zero
      suite_text("-m65536-t3-p1 "),       // trailing space
      suite_text("-m65536-t3"),           // missing part
      suite_text("-m"),
      suite_text("-M65536-t3-p1"),
      v18,                                // another Argon2 version
      kPrefix,
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto parsed = OpaqueSuite::parse(text);
    ASSERT_FALSE(parsed.has_value());
    // Comparing the whole text proves that the form was refused; a broken cost rule would give a
    // different message.
    EXPECT_EQ(parsed.error(), "unknown OPAQUE suite id '" + text + "'");
  }
}

TEST(OpaqueSuite, ParameterRules) {
  // The rows sit on the edges of the rules. With two lanes, 8 KiB fails because 8 < 16, and 16 KiB
  // just passes. The rows with about 16 million lanes use the largest memory cost, since with too
  // little the memory rule would answer before the lane rule.
  const struct {
    OpaqueSuite suite;
    const char* failure;  // nullptr: passes
  } cases[] = {
      {{8, 1, 1}, nullptr},
      {{7, 1, 1}, "memory cost is too small"},
      {{4, 1, 1}, "memory cost is too small"},
      {{8, 1, 2}, "memory cost is too small"},
      {{16, 1, 2}, nullptr},
      {{65536, 0, 1}, "time cost is too small"},
      {{65536, 1, 0}, "not enough lanes"},
      {{4294967295u, 1, 16777215}, nullptr},
      {{4294967295u, 1, 16777216}, "too many lanes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite.to_text());
    const auto ok = c.suite.check();
    if (c.failure == nullptr) {
      EXPECT_TRUE(ok.has_value());
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error(), c.failure);
      // Parsing applies the same rule and reports it as it is.
      const auto parsed = OpaqueSuite::parse(c.suite.to_text());
      // A zero cost prints as "0", which the parser refuses as an unknown suite before any cost
      // rule runs. Only triples without a zero can therefore be compared with the rule's own text.
      if (c.suite.m_cost > 0 && c.suite.t_cost > 0 && c.suite.p_cost > 0) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.failure);
      }
      const auto ksf = c.suite.ksf();
      ASSERT_FALSE(ksf.has_value());
      // ksf must carry the text of check unchanged inside its bad-parameters error.
      EXPECT_EQ(ksf.error(), op::OpaqueError::bad_parameters(c.failure));
    }
  }
}

TEST(OpaqueSuite, KsfRefusesSeveralLanes) {
  // This triple satisfies check, as 65536 is far above 8 * 2, so the refusal can only come from
  // the lane limit in ksf itself.
  const auto ksf = OpaqueSuite{65536, 3, 2}.ksf();
  ASSERT_FALSE(ksf.has_value());
  EXPECT_EQ(ksf.error().kind, op::OpaqueError::Kind::BadParameters);
}

// Argon2id with a zero salt and a 64-byte output, checked against Debian's
// argon2-cffi (the reference C implementation behind it).
TEST(OpaqueSuite, Argon2idMatchesIndependentImplementation) {
  std::vector<std::uint8_t> input(64);
  // Gives a repeatable, uneven input: 1, 8, 15 and so on, wrapping at 256, so that index 37 gives
  // 260 and is stored as 4.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The two suites differ in both memory and passes, so a cost that was ignored or converted
  // wrongly would show as a mismatch.
  for (const OpaqueSuite suite : {OpaqueSuite{65536, 3, 1}, OpaqueSuite{8192, 1, 1}}) {
    SCOPED_TRACE(suite.to_text());
    const auto ksf = suite.ksf();
    ASSERT_TRUE(ksf.has_value());
    const auto out = (*ksf)(input);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 64u);
    const std::string script =
        "import sys, argon2.low_level as a\n"
        "print(a.hash_secret_raw(bytes.fromhex(sys.argv[1]), bytes(16), time_cost=int(sys.argv[2]),\n"
        "      memory_cost=int(sys.argv[3]), parallelism=1, hash_len=64, type=a.Type.ID, version=19).hex())\n";
    std::string expected = opaque_server::capture_output({"/usr/bin/python3", "-c", script, opaque_server::to_hex(input),
                                                          std::to_string(suite.t_cost), std::to_string(suite.m_cost)});
    // Python's print ends the line with a newline that to_hex does not produce. The empty check
    // comes first because back() needs at least one character.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(opaque_server::to_hex({out->data(), out->data() + out->size()}), expected);
  }
}
