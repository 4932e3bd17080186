// Content keeps its strings and containers in memory of its own: these check
// what that must not change (order, repeats, bytes, depth) and what it must
// get right (sub-trees leaving their tree, trees moved into others, copies).
#include "json/tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace {

// `depth` counts copies of `open`, not levels: 63 copies of `[{"k":` nest 126 containers, since
// each copy opens two.
std::string nested_text(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// A text that fails to parse is reported without stopping the test: the caller gets a default
// Content, and its own checks then run on that.
json::Content read_text(std::string_view text) {
  auto c = json::parse_content(text);
  EXPECT_TRUE(c) << text;
  return c ? std::move(*c) : json::Content();
}

TEST(ContentTree, DepthToTheLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit is tested from both sides: 127 containers parse, 128 don't, whether arrays or
  // objects. The last case mixes both kinds, 126 levels deep. Objects need an inner value, as a
  // key with nothing after its colon would fail for another reason.
  const Case cases[] = {
      {nested_text(127, "[", "]"), true},
      {nested_text(128, "[", "]"), false},
      {nested_text(127, "{\"a\":", "}", "1"), true},
      {nested_text(128, "{\"a\":", "}", "1"), false},
      {nested_text(63, "[{\"k\":", "}]", "\"deep\""), true},
  };
  for (const auto& c : cases) {
    auto tree = json::parse_content(c.text);
    // Must stop the test on a mismatch, because the lines below read either the error or the tree.
    // The message takes only the first 12 characters, as the texts run to hundreds.
    ASSERT_EQ(tree.has_value(), c.ok) << c.text.substr(0, 12);
    if (!c.ok) {
      EXPECT_EQ(tree.error().code, json::Code::recursion_limit_exceeded);
      continue;
    }
    EXPECT_EQ(json::to_json(*tree), c.text);
    json::Content copy = *tree;
    EXPECT_EQ(copy, *tree);
    // Every object here has at most one key, so sorting can't reorder anything and the text must
    // come back unchanged. `copy` is given away here, hence the comparison before it.
    EXPECT_EQ(json::to_json(json::to_content(json::to_sorted(std::move(copy)))), c.text);
  }
}

TEST(ContentTree, EmptyContainersAndStrings) {
  json::Content c = read_text(R"({"a":[],"b":{},"c":"","d":[[],{}]})");
  ASSERT_EQ(c.members().size(), 4u);
  EXPECT_TRUE(c.find("a")->is_array());
  EXPECT_TRUE(c.find("a")->as_array().empty());
  EXPECT_TRUE(c.find("b")->is_object());
  EXPECT_TRUE(c.find("b")->members().empty());
  EXPECT_TRUE(c.find("c")->is_string());
  EXPECT_EQ(c.find("c")->as_string(), "");
  // Containers read from text have no room to spare: they grow when added to.
  c.find("a")->push(1);
  c.find("a")->push("two");
  c.find("b")->set("k", nullptr);
  // Indexing reaches the element inside the tree, not a copy, so the first inner `[]` becomes
  // `[[]]` in `c` itself.
  c.find("d")->as_array()[0].push(json::Content::array());
  EXPECT_EQ(json::to_json(c), R"({"a":[1,"two"],"b":{"k":null},"c":"","d":[[[]],{}]})");
  EXPECT_EQ(json::to_json(json::Content::array()), "[]");
  EXPECT_EQ(json::to_json(json::Content::object()), "{}");
  EXPECT_EQ(json::Content(""), read_text(R"("")"));
}

TEST(ContentTree, RepeatedKeysInTextOrder) {
  // Five members, with "b" and "a" twice each and one empty key, which must stay distinct from a
  // missing one.
  json::Content c = read_text(R"({"b":1,"a":2,"b":[3],"":4,"a":5})");
  std::string keys;
  for (const auto& m : c.members()) keys += std::string(m.key) + ",";
  EXPECT_EQ(keys, "b,a,b,,a,");
  // Of repeated keys `find` gives the last: "a" holds 2 and then 5, so 5 comes back. "b" likewise
  // gives the array, not 1.
  EXPECT_EQ(c.find("a")->as_u64(), 5u);
  EXPECT_EQ(c.find("")->as_u64(), 4u);
  EXPECT_TRUE(c.find("b")->is_array());
  EXPECT_EQ(json::to_json(c), R"({"b":1,"a":2,"b":[3],"":4,"a":5})");
  // Sorting keeps one member for each key, the last, and puts the empty key first. It is given a
  // copy because `c` is still needed below.
  EXPECT_EQ(json::to_json(json::to_sorted(json::Content(c))), R"({"":4,"a":5,"b":[3]})");
  // `set` adds a member even though "b" is there twice already: five members become six, and
  // `find` sees the new one because it is last.
  c.set("b", "last");
  EXPECT_EQ(c.find("b")->as_string(), "last");
  EXPECT_EQ(c.members().size(), 6u);
}

TEST(ContentTree, StringBytes) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Strings with a zero byte are built with an explicit length, since a plain literal would end at
  // the zero. The surrogate pair must join into one code point: 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1F600, four bytes in UTF-8.
  const Case cases[] = {
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("caf\u00e9 na\u00efve")", "caf\xC3\xA9 na\xC3\xAFve"},
      {"\"caf\xC3\xA9 \xE2\x9C\x93\"", "caf\xC3\xA9 \xE2\x9C\x93"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("tab\tquote\"slash\/")", "tab\tquote\"slash/"},
  };
  for (const auto& c : cases) {
    // Each text is read once as an array element and once as a key, so both must decode to the
    // same bytes and keep their full length.
    json::Content v = read_text(std::string("[") + c.text + "]");
    ASSERT_EQ(v.as_array().size(), 1u);
    EXPECT_EQ(v.as_array()[0].as_string(), c.bytes) << c.text;
    EXPECT_EQ(json::Content(c.bytes).as_string(), c.bytes);
    json::Content keyed = read_text(std::string("{") + c.text + ":0}");
    EXPECT_EQ(keyed.members()[0].key, c.bytes) << c.text;
    EXPECT_EQ(json::to_sorted(std::move(keyed)).members()[0].key, c.bytes);
  }
}

TEST(ContentTree, SubTreesOutliveTheirTree) {
  json::Content kept;
  json::Content built;
  {
    // `root` ends with this block while `kept` and `built` live on, so the checks after it would
    // read freed memory if either still pointed into the tree.
    json::Content root = read_text(R"({"keep":{"s":"a string longer than sixteen bytes","l":[1,"x",{}]},"other":[true]})");
    kept = std::move(*root.find("keep"));            // assigned out: a copy
    json::Content second(std::move(root.members()[1].value));  // constructed out: a copy
    built = json::Content::object();
    built.set("second", std::move(second));  // a whole tree: moved in, not copied
    built.set("copy", *root.find("keep"));
  }
  EXPECT_EQ(json::to_json(kept), R"({"s":"a string longer than sixteen bytes","l":[1,"x",{}]})");
  EXPECT_EQ(json::to_json(built),
            R"({"second":[true],"copy":{"s":"a string longer than sixteen bytes","l":[1,"x",{}]}})");
  // A tree assigned into itself, either way round.
  json::Content t = read_text(R"([{"a":"x"},2])");
  // The source contains the element being replaced, so its value has to be taken before the
  // element changes: the inner copy still shows 2, not itself.
  t.as_array()[1] = t;
  EXPECT_EQ(json::to_json(t), R"([{"a":"x"},[{"a":"x"},2]])");
  // Here the source lies inside the tree being replaced. Its value must be out before the old tree
  // goes, and the same holds for the move from `find` below.
  t = t.as_array()[0];
  EXPECT_EQ(json::to_json(t), R"({"a":"x"})");
  t = std::move(*t.find("a"));
  EXPECT_EQ(t, json::Content("x"));
}

TEST(ContentTree, CopiesAreIndependent) {
  const json::Content original = read_text(R"({"list":[1,2],"name":"n"})");
  json::Content copy = original;
  copy.find("list")->push(3);
  copy.members()[1].value = json::Content("changed");
  EXPECT_EQ(json::to_json(original), R"({"list":[1,2],"name":"n"})");
  EXPECT_EQ(json::to_json(copy), R"({"list":[1,2,3],"name":"changed"})");
  // Assignment to an existing Content is checked apart from the copy construction above, as the
  // two are different operations.
  json::Content assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  EXPECT_NE(assigned, copy);
}

TEST(ContentTree, BuiltFromPieces) {
  json::Content list = json::Content::array();
  // Starting at 0 covers the empty string, and `-i - 1` is below zero even then, so 42 gives -43.
  // Halves are exact in binary, which is why 7.5 can be compared with ==.
  for (int i = 0; i < 100; ++i) {
    json::Content o = json::Content::object();
    o.set("i", i);
    o.set("s", std::string(static_cast<std::size_t>(i), 'x'));
    o.set("neg", -i - 1);
    o.set("f", i + 0.5);
    list.push(std::move(o));
  }
  ASSERT_EQ(list.as_array().size(), 100u);
  EXPECT_EQ(list.as_array()[99].find("s")->as_string().size(), 99u);
  EXPECT_EQ(list.as_array()[42].find("neg")->as_i64(), -43);
  EXPECT_EQ(list.as_array()[7].find("f")->as_f64(), 7.5);
  // Numbers set from a signed `int` must equal the same numbers read from text, or the round trip
  // would fail here.
  EXPECT_EQ(read_text(json::to_json(list)), list);
}

TEST(ContentTree, RoundTripsThroughValue) {
  // The two long integers are the ends of the unsigned and signed 64-bit ranges, which a detour
  // through double would round. `-0.0` must keep its sign.
  const char* texts[] = {
      "null", "true", "18446744073709551615", "-9223372036854775808", "-0.0", "1.5e300", R"("s")", "[]", "{}",
      R"({"z":[1,{"y":null,"x":[false,"\u00e9"]}],"a":{"":""}})",
  };
  for (const char* text : texts) {
    json::Content c = read_text(text);
    json::Value v = json::to_sorted(json::Content(c));
    EXPECT_EQ(v, json::parse_value(text).value()) << text;
    json::Content back = json::to_content(std::move(v));
    EXPECT_EQ(json::to_json(back), json::to_json(json::parse_value(text).value())) << text;
  }
}

}  // namespace
