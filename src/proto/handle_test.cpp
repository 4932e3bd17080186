/*
 * Checks which handles parse and, for refused ones, the exact error with its count, character or
 * nested name error. The refused cases also pin the order of the checks, since several inputs
 * break more than one rule.
 */
#include "proto/handle.hpp"

#include <gtest/gtest.h>

namespace proto::handle {
namespace {

using K = HandleErrorKind;
using name::NameError;
using name::NameErrorKind;

TEST(Handle, Accepted) {
  auto h = parse_handle("alice@example");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->str(), "alice@example");
  EXPECT_EQ(h->at_index(), 5u);
  EXPECT_EQ(user_part(*h), "alice");
  EXPECT_EQ(instance_part(*h), "example");
  for (const char* ok : {"a.b_c-d@chat.example.org", "00@x", "al.ice@xn--bcher-kva.example"})
    EXPECT_TRUE(parse_handle(ok)) << ok;
}

TEST(Handle, Refused) {
  // One at the upper limit and one just past it: 33 is refused in the table, 32 is accepted at the
  // end.
  const std::string u32(32, 'a'), u33(33, 'a');
  // HandleError is compared whole, so fields a case leaves out must be at their defaults.
  struct Case {
    std::string text;
    HandleError error;
  } cases[] = {
      {"alice", {K::AtSign}},
      {"a@b@example", {K::AtSign}},
      {"@@", {K::AtSign}},
      {"", {K::AtSign}},
      {"@example", {K::UserLength, 0}},
      {"a@example", {K::UserLength, 1}},
      {u33 + "@example", {K::UserLength, 33}},
      {"\xC3\xA9@example", {K::UserLength, 1}},  // one character, two bytes
      {"Alice@example", {K::UserChar, 0, U'A'}},
      {"al ice@example", {K::UserChar, 0, U' '}},
      {"al\xC3\xA9@example", {K::UserChar, 0, U'\u00E9'}},
      {".alice@example", {K::UserEdge}},
      {"alice_@example", {K::UserEdge}},
      {"-a@example", {K::UserEdge}},
      {"al..ice@example", {K::UserDots}},
      {"alice@Example", {K::Instance, 0, 0, NameError{NameErrorKind::Uppercase}}},
      {"alice@", {K::Instance, 0, 0, NameError{NameErrorKind::Empty}}},
      {"alice@1.2.3.4", {K::Instance, 0, 0, NameError{NameErrorKind::IpLiteral}}},
      // The user part is checked first.
      {"A@Example", {K::UserLength, 1}},
  };
  for (const auto& c : cases) {
    auto r = parse_handle(c.text);
    // Stops before error() is called on a handle that was wrongly accepted.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(parse_handle(u32 + "@example"));
}

// An at sign reaches check_user only when it is called directly, since parse_handle cuts the text
// there first; it is then refused like any other character outside the set.
TEST(Handle, CheckUserAlone) {
  EXPECT_TRUE(check_user("bob"));
  EXPECT_EQ(check_user("b").error(), (HandleError{K::UserLength, 1}));
  EXPECT_EQ(check_user("bob@x").error(), (HandleError{K::UserChar, 0, U'@'}));
  EXPECT_EQ(check_user("b..b").error(), (HandleError{K::UserDots}));
}

}  // namespace
}  // namespace proto::handle
