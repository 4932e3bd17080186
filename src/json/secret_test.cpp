// The JSON forms of the wiping secret buffers.
#include "json/secret.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace st {

// Only `key` is declared with `json::defaulted()`, so input may leave it out. Field order matters:
// it sets the positions in the array form and the member order in the output.
struct Login {
  std::string handle;
  base::SecretString password;
  std::optional<base::SecretBytes> key;
  friend constexpr auto json_record(json::tag<Login>) {
    return json::record("Login", json::field("handle", &Login::handle), json::field("password", &Login::password),
                        json::field("key", &Login::key, json::defaulted()));
  }
};

// Each input is read from text, from a Content and from a Value, because text and trees go through
// separate `read` overloads of the codec.
TEST(SecretJson, ReadsOnEveryRoad) {
  struct Case {
    const char* in;
    const char* password;
  };
  const Case cases[] = {
      {R"({"handle":"a","password":"hunter2hunter2"})", "hunter2hunter2"},
      {R"({"handle":"a","password":"qu\"ote\\d \u00e9\n"})", "qu\"ote\\d \xc3\xa9\n"},
      {R"({"handle":"a","password":""})", ""},
      {R"(["a","pw"])", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto direct = json::from_json<Login>(c.in);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->password.view(), c.password);
    auto content = json::from_content<Login>(json::parse_content(c.in).value());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->password.view(), c.password);
    auto value = json::from_value<Login>(json::parse_value(c.in).value());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->password.view(), c.password);
  }
  auto bad = json::from_json<Login>(R"({"handle":"a","password":12})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().description(), "invalid type: integer `12`, expected a string");
}

TEST(SecretJson, ReadingFromATreeWipesItsString) {
  json::Value v = json::parse_value(R"({"handle":"a","password":"a long password, past any inline buffer"})").value();
  // `std::move` below is only a cast and the read works on the tree in place, so this reference
  // can still inspect the node afterwards.
  json::Value& pw = *v.find("password");
  Login out;
  json::Error e;
  ASSERT_TRUE(json::read(std::move(v), out, e));
  EXPECT_EQ(out.password.view(), "a long password, past any inline buffer");
  EXPECT_TRUE(pw.as_string().empty());

  // A Content keeps the text in memory of its own: zeroed there.
  json::Content c =
      json::parse_content(R"({"handle":"a","password":"a long password, past any inline buffer"})").value();
  // Taken before the read, since `as_string()` is empty afterwards and this view is then the way
  // to the old bytes. It needs `c` to stay alive.
  const std::string_view in_tree = c.find("password")->as_string();
  Login from_content;
  ASSERT_TRUE(json::read(std::move(c), from_content, e));
  EXPECT_EQ(from_content.password.view(), "a long password, past any inline buffer");
  EXPECT_TRUE(c.find("password")->as_string().empty());
  EXPECT_EQ(std::string_view(in_tree.data(), in_tree.size()), std::string(in_tree.size(), '\0'));
}

TEST(SecretJson, WritesTheTextAsItIs) {
  Login l{"a", base::SecretString("p\"w\n"), std::nullopt};
  // An empty optional is written as null, not left out.
  EXPECT_EQ(json::to_json(l), R"({"handle":"a","password":"p\"w\n","key":null})");
}

TEST(SecretJson, BytesAsBase64Url) {
  struct Case {
    const char* key;
    std::optional<std::string> bytes;  // none: refused
  };
  // `aGk` carries 18 bits for two bytes, so the last two must be zero: `k` is 36 (100100) and
  // passes, `l` is 37 (100101) and is refused. A lone `a` has six bits, too few for one byte.
  const Case cases[] = {
      {R"("aGk")", "hi"},
      {R"("-_8")", "\xfb\xff"},
      {R"("")", ""},
      {R"("+/8")", std::nullopt},   // the standard alphabet
      {R"("aGk=")", std::nullopt},  // padding
      {R"("aGl")", std::nullopt},   // unused bits set
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Members stand in declaration order without spaces, so the text written back can equal the
    // input.
    const std::string in = std::string(R"({"handle":"a","password":"p","key":)") + c.key + "}";
    auto direct = json::from_json<Login>(in);
    auto value = json::from_value<Login>(json::parse_value(in).value());
    if (!c.bytes) {
      ASSERT_FALSE(direct);
      EXPECT_EQ(direct.error().description(), "invalid value: a string, expected base64url text");
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().description(), "invalid value: a string, expected base64url text");
      continue;
    }
    ASSERT_TRUE(direct) << direct.error().message();
    // An empty string must give a key of zero bytes, not an absent one.
    ASSERT_TRUE(direct->key);
    EXPECT_EQ(direct->key->view(), *c.bytes);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->key->view(), *c.bytes);
    // And back.
    EXPECT_EQ(json::to_json(*direct), in);
  }
}

}  // namespace st
