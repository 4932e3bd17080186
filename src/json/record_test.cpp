/*
 * Decodes small declared records along three roads and checks that they agree, or differ exactly
 * where expected: straight from text, through a tree that keeps the order of the text, and through
 * a tree sorted by key. Most tests hand a table of cases to check(), which runs each text down
 * every road and compares one line of text per outcome, either the value encoded again or the
 * error message. Expected columns are written out by hand, so a change in where the reader stops
 * shows up as a failure. The later tests cover encoding, key order, error fields, buffered
 * payloads and the building of content trees. Each test stands alone and shares no state with the
 * others.
 */
#include "json/record.hpp"
#include "json/shared_text.hpp"
#include "json/test_enums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rt {

// Two required fields of different types, the plainest record here and the one most failure cases
// use. The order of the json::field calls sets both the order of the array form and the order of
// the members written.
struct AB {
  std::uint32_t a = 0;
  std::string b;
  friend constexpr auto json_record(json::tag<AB>) {
    return json::record("AB", json::field("a", &AB::a), json::field("b", &AB::b));
  }
};

// Its two numbers are marked decimal, so they travel as strings of digits and keep all 64 bits in
// consumers that hold numbers as doubles. Error texts show the declared name, ChannelOverride, and
// not the name of the struct.
struct Override {
  std::string role_id;
  std::uint64_t allow = 0;
  std::uint64_t deny = 0;
  friend constexpr auto json_record(json::tag<Override>) {
    return json::record("ChannelOverride", json::field("role_id", &Override::role_id),
                        json::field("allow", &Override::allow, json::decimal),
                        json::field("deny", &Override::deny, json::decimal));
  }
};

using json::test_enums::Kind;
using json::test_enums::Lang;

// An optional member needs no extra option to be absent from an object: `lang` then reads as empty
// and is written back as null.
struct Chan {
  Kind kind{};
  std::optional<Lang> lang;
  friend constexpr auto json_record(json::tag<Chan>) {
    return json::record("Chan", json::field("kind", &Chan::kind), json::field("lang", &Chan::lang));
  }
};

// Mixes the ways a field can be absent: `id` is required, `note` is optional through its type
// alone, and the other three are declared defaulted. Only the defaulted ones may be missing from
// the end of an array.
struct Opts {
  std::string id;
  std::optional<std::string> note;
  // The initial value 0 differs from the declared default 7 on purpose of the cases below: a
  // result of 7 shows that the default was applied and the member not merely left alone.
  std::uint32_t n = 0;
  std::optional<std::int64_t> at;
  std::vector<std::string> tags;
  friend constexpr auto json_record(json::tag<Opts>) {
    return json::record("Opts", json::field("id", &Opts::id), json::field("note", &Opts::note),
                        json::field("n", &Opts::n, json::defaulted(7u)),
                        json::field("at", &Opts::at, json::defaulted(), json::omit_if_none),
                        json::field("tags", &Opts::tags, json::defaulted()));
  }
};

// variant_record changes the wording of errors to "struct variant" followed by the declared name;
// the members are read as in an ordinary record.
struct Logout {
  bool all = false;
  friend constexpr auto json_record(json::tag<Logout>) {
    return json::variant_record("CoreRequest::AccountLogout", json::field("all", &Logout::all));
  }
};

// object_record turns off the array form, so a list is a type error instead of a list of fields.
struct Disp {
  std::uint64_t s = 0;
  friend constexpr auto json_record(json::tag<Disp>) {
    return json::object_record("Dispatch", json::field("s", &Disp::s));
  }
};

// Holds one member of each nested kind: a whole JSON value kept sorted, a map, and a list of
// records.
struct Env {
  std::string op;
  json::Value d;
  std::map<std::string, std::uint32_t> counts;
  std::vector<Override> overrides;
  friend constexpr auto json_record(json::tag<Env>) {
    return json::record("Env", json::field("op", &Env::op), json::field("d", &Env::d, json::defaulted()),
                        json::field("counts", &Env::counts, json::defaulted()),
                        json::field("overrides", &Env::overrides, json::defaulted()));
  }
};

// Required, nullable and omittable fields side by side, and enough of them for the declared order
// and the key order to differ clearly.
struct Guild {
  std::string id;
  std::string name;
  std::optional<std::string> icon_sha256;
  std::string description;
  std::string owner_id;
  std::optional<bool> is_default;
  std::optional<std::uint32_t> max_upload_mb;
  friend constexpr auto json_record(json::tag<Guild>) {
    return json::record("Guild", json::field("id", &Guild::id), json::field("name", &Guild::name),
                        json::field("icon_sha256", &Guild::icon_sha256), json::field("description", &Guild::description),
                        json::field("owner_id", &Guild::owner_id),
                        json::field("is_default", &Guild::is_default, json::defaulted(), json::omit_if_none),
                        json::field("max_upload_mb", &Guild::max_upload_mb, json::defaulted(), json::omit_if_none));
  }
};

// A key too long to be checked in place (read as a string every time).
struct Long {
  std::string a_rather_long_key;
  std::uint32_t b = 0;
  friend constexpr auto json_record(json::tag<Long>) {
    return json::record("Long", json::field("a_rather_long_key", &Long::a_rather_long_key), json::field("b", &Long::b));
  }
};

// `parent_id` has three states: absent, null and a string. Without omit_if_none on it, an absent
// one would be written as null and could not be told from a real null.
struct Patch {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> parent_id;
  friend constexpr auto json_record(json::tag<Patch>) {
    return json::record("ChannelPatch", json::field("name", &Patch::name),
                        json::field("parent_id", &Patch::parent_id, json::defaulted(), json::omit_if_none));
  }
};

// Collects the types whose tree form could drift from their text form: doubles, signed limits, an
// unsorted tree, shared text and a shared list.
struct Nums {
  double f = 0;
  std::int64_t i = 0;
  std::vector<double> fs;
  json::Content any;
  base::SharedText text;
  base::SharedList<AB, 2> shared;
  friend constexpr auto json_record(json::tag<Nums>) {
    return json::record("Nums", json::field("f", &Nums::f), json::field("i", &Nums::i), json::field("fs", &Nums::fs),
                        json::field("any", &Nums::any), json::field("text", &Nums::text),
                        json::field("shared", &Nums::shared));
  }
};

}  // namespace rt

namespace {

// One expected outcome per road; "=" means the direct text without its position.
struct Case {
  // Column numbers in the expected messages count from 1 in this text.
  std::string text;
  std::string direct;
  std::string content = "=";
  // Here "=" stands for whatever was expected of the content road, so when `content` is given
  // explicitly and this is not, both trees must give that same text.
  std::string value = "=";
};

// Searches from the end, so that a message that happens to quote " at line " inside a value loses
// only its real position. A text without a position is returned unchanged.
std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Success is shown by encoding the value again, so a case that expects "ok" checks the writer
// together with the reader.
template <class T>
std::string show(const std::expected<T, json::Error>& r) {
  return r ? "ok " + json::to_json(*r) : "err " + r.error().message();
}

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(show(json::from_json<T>(c.text)), c.direct) << "direct: " << c.text;
    // Decoding from a tree has no text to point into, so its message is expected to be the direct
    // one without the position.
    std::string content = c.content == "=" ? strip_position(c.direct) : c.content;
    std::string value = c.value == "=" ? content : c.value;
    // When the text itself is malformed, building the tree fails first, and that error does carry
    // a position. Such cases must therefore repeat the full message instead of using "=".
    auto tree = json::parse_content(c.text);
    EXPECT_EQ(tree ? show(json::from_content<T>(std::move(*tree))) : "err " + tree.error().message(), content)
        << "content: " << c.text;
    auto sorted = json::parse_value(c.text);
    EXPECT_EQ(sorted ? show(json::from_value<T>(std::move(*sorted))) : "err " + sorted.error().message(), value)
        << "value: " << c.text;
  }
}

// Keys may come in any order and unknown ones are skipped, but an array must hold the fields in
// declared order. A repeated key is refused directly and from content, while the sorted tree has
// already reduced it to its last value. An array that is too long differs as well: the text road
// stops at the extra element, and a tree knows its full length and reports it.
TEST(Record, ObjectAndArrayForms) {
  // Some cases sit on edges: 4294967295 is the last value that fits `a`, -0 counts as floating
  // point, and 1.0 and 1e2 are refused although they are whole. A column marks the last character
  // consumed: in ["x",1] the wrong string ends at its closing quote, column 4.
  check<rt::AB>({
      {R"({"a":1,"b":"x"})", R"(ok {"a":1,"b":"x"})"},
      {R"({"b":"x","a":1})", R"(ok {"a":1,"b":"x"})"},
      {R"( [1, "x"] )", R"(ok {"a":1,"b":"x"})"},
      {R"(["x",1])", R"(err invalid type: string "x", expected u32 at line 1 column 4)"},
      {R"([1])", "err invalid length 1, expected struct AB with 2 elements at line 1 column 2"},
      {R"([])", "err invalid length 0, expected struct AB with 2 elements at line 1 column 1"},
      {R"([1,"x",2])", "err trailing characters at line 1 column 8", "err invalid length 3, expected 2 elements in sequence"},
      {R"([1,"x",])", "err trailing comma at line 1 column 8", "err trailing comma at line 1 column 8"},
      {R"({"a":1,"a":1,"b":"x"})", "err duplicate field `a` at line 1 column 10", "=", R"(ok {"a":1,"b":"x"})"},
      {R"({"a":1,"b":"x","a":2})", "err duplicate field `a` at line 1 column 18", "=", R"(ok {"a":2,"b":"x"})"},
      {R"({"A":1,"b":"x"})", "err missing field `a` at line 1 column 15"},
      {R"({"b":"x"})", "err missing field `a` at line 1 column 9"},
      {R"({})", "err missing field `a` at line 1 column 2"},
      {R"({"\u0061":1,"b":"x"})", R"(ok {"a":1,"b":"x"})"},
      {R"({"c":{"deep":[1,2,{"e":null}]},"a":1,"c":5,"b":"x"})", R"(ok {"a":1,"b":"x"})"},
      // The first fault in text order; the sorted value visits keys in byte order.
      {R"({"b":5,"a":"x"})", "err invalid type: integer `5`, expected a string at line 1 column 6", "=",
       R"(err invalid type: string "x", expected u32)"},
      {R"("x")", R"(err invalid type: string "x", expected struct AB at line 1 column 3)"},
      {R"(null)", "err invalid type: null, expected struct AB at line 1 column 4"},
      {R"(5)", "err invalid type: integer `5`, expected struct AB at line 1 column 1"},
      {R"(true)", "err invalid type: boolean `true`, expected struct AB at line 1 column 4"},
      {R"({"a":4294967295,"b":""})", R"(ok {"a":4294967295,"b":""})"},
      {R"({"a":4294967296,"b":""})", "err invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":-1,"b":""})", "err invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":1.0,"b":""})", "err invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"a":1e2,"b":""})", "err invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
      {R"({"a":-0,"b":""})", "err invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"a":"1","b":""})", R"(err invalid type: string "1", expected u32 at line 1 column 8)"},
      {R"({"a":[1],"b":""})", "err invalid type: sequence, expected u32 at line 1 column 6"},
      {R"({"a":1,"b":null})", "err invalid type: null, expected a string at line 1 column 15"},
      {R"({"a":1,"b":0})", "err invalid type: integer `0`, expected a string at line 1 column 12"},
      {"{\"a\":1,\"b\":\"x\"} \t\r\n", R"(ok {"a":1,"b":"x"})"},
      {R"({"a":1,"b":"x"} x)", "err trailing characters at line 1 column 17", "err trailing characters at line 1 column 17"},
      {R"({"a":1,"b":"x"}{})", "err trailing characters at line 1 column 16", "err trailing characters at line 1 column 16"},
      {R"({"a":1,"b":"x",})", "err trailing comma at line 1 column 16", "err trailing comma at line 1 column 16"},
      {"{\"a\":1,\n\"b\":\"x\" \"c\"}", "err expected `,` or `}` at line 2 column 9",
       "err expected `,` or `}` at line 2 column 9"},
  });
}

TEST(Record, DecimalStrings) {
  // `deny` is the largest 64-bit number; the table also tries the next one, which must fail as too
  // large and not wrap round to 0.
  const std::string big = R"({"role_id":"r","allow":"0","deny":"18446744073709551615"})";
  check<rt::Override>({
      {big, "ok " + big},
      {R"(["r","1","2"])", R"(ok {"role_id":"r","allow":"1","deny":"2"})"},
      {R"(["r","1"])", "err invalid length 2, expected struct ChannelOverride with 3 elements at line 1 column 8"},
      {R"({"role_id":"r","allow":"1"})", "err missing field `deny` at line 1 column 27"},
      {R"({"role_id":"r","allow":"1","deny":"2","x":[]})", R"(ok {"role_id":"r","allow":"1","deny":"2"})"},
      {R"({"role_id":"r","allow":7,"deny":"2"})", "err invalid type: integer `7`, expected a string at line 1 column 24"},
      {R"({"role_id":"r","allow":"18446744073709551616","deny":"2"})",
       "err number too large to fit in target type at line 1 column 45"},
  });
  // The spellings a lenient number parser might accept: empty, leading zeros, signs, spaces, a
  // fraction, hexadecimal and an exponent. Each must fail with the same error on the text road and
  // on the sorted tree.
  for (const char* bad : {"", "00", "007", "012", "+1", "-1", "1.5", " 1", "1 ", "0x10", "1e3"}) {
    std::string text = std::string(R"({"role_id":"r","allow":")") + bad + R"(","deny":"0"})";
    auto r = json::from_json<rt::Override>(text);
    ASSERT_FALSE(r) << bad;
    // description() leaves the position out, so one expected text serves inputs of different
    // lengths. The tree error below has no position, and there message() gives the same text.
    EXPECT_EQ(r.error().description(), "expected a decimal u64 string") << bad;
    // The result of parse_value is dereferenced without a check because each of these texts is
    // well-formed JSON; what is wrong is the content of the string.
    auto v = json::from_value<rt::Override>(std::move(*json::parse_value(text)));
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "expected a decimal u64 string") << bad;
  }
}

// The two enumerations treat a name they do not know differently: Kind falls back to `unknown`,
// which is then written out, while Lang fails and lists the names it accepts. Both also take an
// object with the name as its single key and null as its value. For wrong shapes the text road
// reports a syntax error where the trees report a type or value error, so those cases spell out
// both.
TEST(Record, Enumerations) {
  check<rt::Chan>({
      {R"({"kind":"voice"})", R"(ok {"kind":"voice","lang":null})"},
      {R"({"kind":"Voice"})", R"(ok {"kind":"unknown","lang":null})"},
      {R"({"kind":""})", R"(ok {"kind":"unknown","lang":null})"},
      {R"({"kind":{"voice":null}})", R"(ok {"kind":"voice","lang":null})"},
      {R"({"kind":{ "voice" : null } })", R"(ok {"kind":"voice","lang":null})"},
      {R"({"kind":{"voice":1}})", "err invalid type: integer `1`, expected unit at line 1 column 18"},
      // An empty object as the member's value: accepted only when buffered.
      {R"({"kind":{"voice":{}}})", "err invalid type: map, expected unit at line 1 column 18",
       R"(ok {"kind":"voice","lang":null})"},
      {R"({"kind":{}})", "err expected value at line 1 column 10", "err invalid value: map, expected map with a single key"},
      {R"({"kind":{"voice":null,"text":null}})", "err expected value at line 1 column 22",
       "err invalid value: map, expected map with a single key"},
      {R"({"kind":{5:null}})", "err key must be a string at line 1 column 10", "err key must be a string at line 1 column 10"},
      {R"({"kind":5})", "err expected value at line 1 column 9", "err invalid type: integer `5`, expected string or map"},
      {R"({"kind":null})", "err expected value at line 1 column 9", "err invalid type: null, expected string or map"},
      {R"({"kind":"text","lang":"de"})",
       "err unknown variant `de`, expected one of `system`, `fr`, `en` at line 1 column 26"},
      {R"({"kind":"text","lang":"FR"})",
       "err unknown variant `FR`, expected one of `system`, `fr`, `en` at line 1 column 26"},
      {R"({"kind":"text","lang":{"fr":null}})", R"(ok {"kind":"text","lang":"fr"})"},
      {R"({"kind":"text","lang":{"fr":{}}})", "err invalid type: map, expected unit at line 1 column 29",
       R"(ok {"kind":"text","lang":"fr"})"},
      {R"({"kind":"text","lang":{"de":null}})",
       "err unknown variant `de`, expected one of `system`, `fr`, `en` at line 1 column 27",
       "err unknown variant `de`, expected one of `system`, `fr`, `en`"},
      {R"({"kind":"text","lang":null})", R"(ok {"kind":"text","lang":null})"},
      {R"(["category","en"])", R"(ok {"kind":"category","lang":"en"})"},
  });
}

// A default stands in for a missing member, not for a null one: `tags` given as null is a type
// error. In array form ["x"] is too short, because `note` is optional but not defaulted, whereas
// ["x",null] is enough and the remaining three take their defaults. A null `at` is accepted and
// then left out when written.
TEST(Record, OptionalAndDefaulted) {
  check<rt::Opts>({
      {R"({"id":"x"})", R"(ok {"id":"x","note":null,"n":7,"tags":[]})"},
      {R"({"id":"x","note":null})", R"(ok {"id":"x","note":null,"n":7,"tags":[]})"},
      {R"({"id":"x","note":0})", "err invalid type: integer `0`, expected a string at line 1 column 18"},
      {R"({"id":"x","note":nul})", "err expected ident at line 1 column 21", "err expected ident at line 1 column 21"},
      {R"({"id":"x","at":null,"n":0})", R"(ok {"id":"x","note":null,"n":0,"tags":[]})"},
      {R"({"id":"x","tags":null})", "err invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":"x","tags":["a",1]})", "err invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"(["x"])", "err invalid length 1, expected struct Opts with 5 elements at line 1 column 4"},
      {R"(["x",null])", R"(ok {"id":"x","note":null,"n":7,"tags":[]})"},
      {R"(["x","y",3,-5,["t"]])", R"(ok {"id":"x","note":"y","n":3,"at":-5,"tags":["t"]})"},
      {R"(["x","y",3,-5,["t"],0])", "err trailing characters at line 1 column 21",
       "err invalid length 6, expected 5 elements in sequence"},
  });
}

// Keys are matched with their case, so "All" is skipped as unknown and `all` is reported missing.
// With a single field the length messages must use the singular "1 element".
TEST(Record, VariantArguments) {
  check<rt::Logout>({
      {R"({"all":true,"extra":[1,[2]]})", R"(ok {"all":true})"},
      {R"({"All":true})", "err missing field `all` at line 1 column 12"},
      {R"({"all":"true"})", R"(err invalid type: string "true", expected a boolean at line 1 column 13)"},
      {R"({"all":null})", "err invalid type: null, expected a boolean at line 1 column 11"},
      {R"({"all":1})", "err invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"all":false,"all":true})", "err duplicate field `all` at line 1 column 18", "=", R"(ok {"all":true})"},
      {R"([true])", R"(ok {"all":true})"},
      {R"([])", "err invalid length 0, expected struct variant CoreRequest::AccountLogout with 1 element at line 1 column 1"},
      {R"([true,1])", "err trailing characters at line 1 column 7", "err invalid length 2, expected 1 element in sequence"},
  });
}

// The refused list is reported at column 1, its opening bracket: the type is rejected before any
// element is read. Unknown members are still skipped as in other records.
TEST(Record, ObjectOnly) {
  check<rt::Disp>({
      {R"({"s":5,"t":"x"})", R"(ok {"s":5})"},
      {R"([5])", "err invalid type: sequence, expected struct Dispatch at line 1 column 1"},
      {R"({"s":-1})", "err invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"t":"x"})", "err missing field `s` at line 1 column 9"},
  });
}

// Repeated keys are no error outside records. In both the generic value `d` and the map `counts`
// the last `b`, 3, wins, and both come out with their keys sorted. The override given as an array
// is written back as an object.
TEST(Record, GenericValuesMapsAndLists) {
  auto r = json::from_json<rt::Env>(
      R"({"op":"x","d":{"b":1,"a":[2,{"z":1,"y":2}],"b":3},"counts":{"b":2,"a":1,"b":3},"overrides":[["r","1","2"]]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_json(*r),
            R"({"op":"x","d":{"a":[2,{"y":2,"z":1}],"b":3},"counts":{"a":1,"b":3},"overrides":[{"role_id":"r","allow":"1","deny":"2"}]})");
  // The first override is complete and the second lacks `deny`. That is noticed when the second
  // object closes, so column 64 is its closing brace.
  auto bad = json::from_json<rt::Env>(R"({"op":"x","overrides":[["r","1","2"],{"role_id":"r","allow":"1"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `deny` at line 1 column 64");
  auto not_map = json::from_json<rt::Env>(R"({"op":"x","counts":[]})");
  EXPECT_EQ(not_map.error().message(), "invalid type: sequence, expected a map at line 1 column 20");
}

// A member the record does not declare is skipped, yet checked as reading it
// would be: the direct and the buffered roads accept exactly the same texts.
TEST(Record, SkippedMembersAreCheckedLikeReadOnes) {
  // Builds `n` openings, the inner text and `n` closings: nest(2, "[", "", "]") gives [[]].
  auto nest = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Goes far past the depth limit, so the failure comes at the first object that does not fit. The
  // member's start takes 5 characters and each level 5 more, which puts the brace of the 127th
  // nested object at 5 + 126 * 5 + 1 = 636.
  const std::string objects200 = nest(200, "{\"k\":", "1", "}");
  // Skipping must apply the same checks as reading. A number too large for a double fails, one too
  // small for it passes, and integers past the 64-bit range pass. With 127 nested lists the last
  // bracket that is opened stands at column 5 + 127 = 132. The positions are repeated for the
  // trees because parsing fails before there is a tree.
  check<rt::AB>({
      {R"({"x":1e400,"a":1,"b":""})", "err number out of range at line 1 column 10",
       "err number out of range at line 1 column 10", "err number out of range at line 1 column 10"},
      {R"({"a":1,"b":"","x":[-1e999]})", "err number out of range at line 1 column 25",
       "err number out of range at line 1 column 25", "err number out of range at line 1 column 25"},
      {R"({"x":[1e-400,18446744073709551616,-9223372036854775809],"a":1,"b":""})", R"(ok {"a":1,"b":""})"},
      // The record is one open container; 126 more fit, 127 do not.
      {R"({"x":)" + nest(126, "[", "", "]") + R"(,"a":1,"b":""})", R"(ok {"a":1,"b":""})"},
      {R"({"x":)" + nest(127, "[", "", "]") + R"(,"a":1,"b":""})",
       "err recursion limit exceeded at line 1 column 132", "err recursion limit exceeded at line 1 column 132",
       "err recursion limit exceeded at line 1 column 132"},
      {R"({"x":)" + objects200 + R"(,"a":1,"b":""})", "err recursion limit exceeded at line 1 column 636",
       "err recursion limit exceeded at line 1 column 636", "err recursion limit exceeded at line 1 column 636"},
  });
}

// A lone leading surrogate is named as such whether the string is read into
// a member or skipped, on every road.
TEST(Record, LoneSurrogateOnEveryRoad) {
  // The column is that of the character after the escape, where a second escape should have begun:
  // 19 when the string ends at once, 20 with an x in front. The last case supplies the trailing
  // half, and the pair becomes one character, U+10000, written as four bytes of UTF-8.
  check<rt::AB>({
      {R"({"a":1,"b":"\ud800"})", "err lone leading surrogate in hex escape at line 1 column 19",
       "err lone leading surrogate in hex escape at line 1 column 19",
       "err lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"a":1,"b":"x\ud800y"})", "err lone leading surrogate in hex escape at line 1 column 20",
       "err lone leading surrogate in hex escape at line 1 column 20",
       "err lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"x":"\ud800","a":1,"b":""})", "err lone leading surrogate in hex escape at line 1 column 13",
       "err lone leading surrogate in hex escape at line 1 column 13",
       "err lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"\ud800":1,"a":1,"b":""})", "err lone leading surrogate in hex escape at line 1 column 9",
       "err lone leading surrogate in hex escape at line 1 column 9",
       "err lone leading surrogate in hex escape at line 1 column 9"},
      {R"({"a":1,"b":"\ud800\udc00"})", "ok {\"a\":1,\"b\":\"\xF0\x90\x80\x80\"}"},
  });
}

TEST(Record, DepthCountsEveryContainer) {
  // The lists go into `d`, a declared member, so this counts depth while reading a value into a
  // tree; the earlier test counted it while skipping an unknown member.
  auto lists = [](int n) {
    std::string s = R"({"op":"x","d":)";
    for (int i = 0; i < n; ++i) s += "[";
    for (int i = 0; i < n; ++i) s += "]";
    return s + "}";
  };
  // 126 nested lists inside the record make 127 open containers; one more fails.
  EXPECT_TRUE(json::from_json<rt::Env>(lists(126)));
  EXPECT_EQ(json::from_json<rt::Env>(lists(127)).error().description(), "recursion limit exceeded");
}

TEST(Record, EncodingOmissionsAndOrder) {
  // Three optionals are empty here, but only two vanish from the output: `icon_sha256` is declared
  // without omit_if_none and must appear as null.
  rt::Guild g{.id = "g1", .name = "N", .icon_sha256 = std::nullopt, .description = "d", .owner_id = "o", .is_default = {}, .max_upload_mb = {}};
  EXPECT_EQ(json::to_json(g), R"({"id":"g1","name":"N","icon_sha256":null,"description":"d","owner_id":"o"})");
  g.is_default = true;
  g.max_upload_mb = 25;
  EXPECT_EQ(json::to_json(g),
            R"({"id":"g1","name":"N","icon_sha256":null,"description":"d","owner_id":"o","is_default":true,"max_upload_mb":25})");
  // The text above follows the declared order, whereas a Value holds its members sorted by key,
  // and so does the text written from it.
  json::Value v = json::to_value(g);
  std::string keys;
  for (const auto& m : v.members()) keys += m.key + " ";
  EXPECT_EQ(keys, "description icon_sha256 id is_default max_upload_mb name owner_id ");
  EXPECT_EQ(json::to_json(v),
            R"({"description":"d","icon_sha256":null,"id":"g1","is_default":true,"max_upload_mb":25,"name":"N","owner_id":"o"})");
  // Round trip through the decoder.
  auto back = json::from_json<rt::Guild>(json::to_json(g));
  ASSERT_TRUE(back);
  // Guild defines no equality operator, so the two values are compared through their encodings.
  EXPECT_EQ(json::to_json(*back), json::to_json(g));

  rt::Override o{.role_id = "r", .allow = 0, .deny = UINT64_MAX};
  EXPECT_EQ(json::to_json(o), R"({"role_id":"r","allow":"0","deny":"18446744073709551615"})");
  // The decimal form must survive in the tree as well: as_string() is the right accessor here
  // because the member is a string and not a number.
  EXPECT_EQ(json::to_value(o).find("deny")->as_string(), "18446744073709551615");

  EXPECT_EQ(json::to_json_indented(o), "{\n  \"role_id\": \"r\",\n  \"allow\": \"0\",\n  \"deny\": \"18446744073709551615\"\n}");
}

TEST(Record, ThreeStateMembers) {
  // Both members are empty, yet they are written differently: `name` has no omission option and
  // gives null, while an absent `parent_id` leaves no trace.
  EXPECT_EQ(json::to_json(rt::Patch{}), R"({"name":null})");
  // An engaged outer optional around an empty inner one is the explicit null, which omission must
  // not drop.
  EXPECT_EQ(json::to_json(rt::Patch{.name = "n", .parent_id = std::optional<std::string>{}}),
            R"({"name":"n","parent_id":null})");
  EXPECT_EQ(json::to_json(rt::Patch{.name = {}, .parent_id = std::optional<std::string>{"p"}}), R"({"name":null,"parent_id":"p"})");
  // None of these texts has a `name`; it is optional, so its absence is no error and the test can
  // look at `parent_id` alone.
  auto absent = json::from_json<rt::Patch>(R"({})");
  auto null = json::from_json<rt::Patch>(R"({"parent_id":null})");
  auto set = json::from_json<rt::Patch>(R"({"parent_id":"p"})");
  ASSERT_TRUE(absent && null && set);
  EXPECT_FALSE(absent->parent_id.has_value());
  // The outer level must be checked before the inner one is reached through ->, since
  // dereferencing an empty optional is undefined behaviour.
  ASSERT_TRUE(null->parent_id.has_value());
  EXPECT_FALSE(null->parent_id->has_value());
  EXPECT_EQ(**set->parent_id, "p");
}

// The key expected next is compared in place with the text; whatever differs
// from it by a byte, or is written with escapes, or stands too near the end
// of the text for the comparison, is read as a string and matched as before.
TEST(Record, KeysComparedInPlace) {
  const std::string ok = R"(ok {"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o"})";
  // After each matched field the next declared one is tried in place. The near misses `idx`,
  // `nam`, `name ` and `icon_sha256x` share a beginning with a real key or extend it, and must be
  // skipped without being taken for it. A repeated `id` fails directly at the end of the second
  // key; the sorted tree keeps one `id` and then finds `name` missing.
  check<rt::Guild>({
      {R"({"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o"})", ok},
      {R"({"i\u0064":"g","n\u0061me":"n","icon_sha256":null,"description":"","owner_id":"o"})", ok},
      {R"({"id":"g","idx":1,"i":2,"name":"n","nam":3,"name ":4,"Name":5,"icon_sha256":null,"description":"",)"
       R"("owner_id":"o"})",
       ok},
      {R"({"id":"g","name":"n","icon_sha256x":1,"icon_sha256":null,"description":"","owner_id":"o"})", ok},
      {R"({"name":"n","id":"g","description":"","icon_sha256":null,"owner_id":"o"})", ok},
      {R"({"id":"g","id":"h"})", "err duplicate field `id` at line 1 column 14", "=", R"(err missing field `name`)"},
      {R"({"id":"g","i\u0064":"h"})", "err duplicate field `id` at line 1 column 19", "=", R"(err missing field `name`)"},
      {R"({"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o","max_upload_mb":-1})",
       "err invalid value: integer `-1`, expected u32 at line 1 column 90"},
      {R"({"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o","is_default":true})",
       R"(ok {"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o","is_default":true})"},
  });
  // Here the long first key goes down the string road whether it is the expected key or not, and a
  // shortened version of it must still count as unknown.
  check<rt::Long>({
      {R"({"a_rather_long_key":"x","b":1})", R"(ok {"a_rather_long_key":"x","b":1})"},
      {R"({"b":1,"a_rather_long_ke":"y","a_rather_long_key":"x"})", R"(ok {"a_rather_long_key":"x","b":1})"},
  });
  // Every distance of the last keys from the end of the text.
  for (std::size_t pad = 0; pad < 24; ++pad) {
    // The spaces move the end of the text away from the last key one byte at a time, so the
    // comparison in place is tried with too little room, just enough and plenty.
    const std::string sp(pad, ' ');
    EXPECT_EQ(show(json::from_json<rt::Guild>(R"({"id":"g","name":"n","icon_sha256":null,"description":"","owner_id":"o")" +
                                              sp + "}")),
              ok)
        << pad;
    // The duplicate is reported as soon as the key is read, before the spaces and the colon, so
    // the column stays at 18 for every padding.
    EXPECT_EQ(show(json::from_json<rt::AB>(R"({"a":1,"b":"x","b")" + sp + ":1}")),
              "err duplicate field `b` at line 1 column 18")
        << pad;
    // The string is not closed, so the spaces belong to it and the end of the text moves with
    // them: 13 characters plus the padding.
    EXPECT_EQ(show(json::from_json<rt::AB>(R"({"a":1,"b":"x)" + sp)), "err EOF while parsing a string at line 1 column " +
                                                                          std::to_string(13 + pad))
        << pad;
  }
}

TEST(Record, BufferedFailureTakesReaderPosition) {
  // A payload buffered by a direct decoding, decoded once its type is known.
  json::Reader r(R"({"d":{"a":"x","b":""}, "t":"ab"})");
  // These steps do by hand what a decoder does on meeting a payload before the member that names
  // its type: open the object, take the key and the colon, then buffer the value.
  ASSERT_EQ(r.peek_ws(), '{');
  r.bump();
  bool first = true;
  std::string_view key;
  ASSERT_EQ(r.next_key(first, key), 1);
  ASSERT_TRUE(r.colon());
  json::Content payload;
  ASSERT_TRUE(json::read_content(r, payload));
  json::Error e;
  rt::AB out;
  // The tree no longer knows where it came from, so the error has no position at first.
  ASSERT_FALSE(json::read(std::move(payload), out, e));
  EXPECT_EQ(e.message(), R"(invalid type: string "x", expected u32)");
  // Adds the reader's current position, which is just past the buffered value. Column 21 is
  // therefore the closing brace of the payload and not the place of the wrong string inside it.
  r.locate(e);
  EXPECT_EQ(e.message(), R"(invalid type: string "x", expected u32 at line 1 column 21)");
}

// Callers can act on the fields of an error without parsing its message. The second `a` ends at
// column 10, and its key is stored apart from the text.
TEST(Record, StructuredFailure) {
  auto r = json::from_json<rt::AB>(R"({"a":1,"a":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, json::Code::duplicate_field);
  EXPECT_EQ(r.error().key, "a");
  EXPECT_TRUE(r.error().positioned);
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 10u);
  auto l = json::from_json<rt::AB>("[1]");
  EXPECT_EQ(l.error().code, json::Code::invalid_length);
  // `count` is the number of elements found, here 1, while the number needed is part of the
  // `expected` text.
  EXPECT_EQ(l.error().count, 1u);
  EXPECT_EQ(l.error().expected, "struct AB with 2 elements");
  EXPECT_EQ(json::to_string(l.error()), l.error().message());
}

// One bad element fails the whole list, and the two good records before it are not returned. The
// third object lacks `a`, which is noticed at its closing brace, column 39.
TEST(Record, ListOfRecordsFailsWhole) {
  auto r = json::from_json<std::vector<rt::AB>>(R"([{"a":1,"b":""},{"a":2,"b":""},{"b":""}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `a` at line 1 column 39");
  // An empty list is a success with no elements, not a missing value.
  auto empty = json::from_json<std::vector<rt::AB>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(json::from_json<std::vector<rt::AB>>("{}").error().message(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

}  // namespace

namespace {
// A long list answer whose first element is small and later ones large.
TEST(Record, LongListAnswer) {
  // The first element is 14 bytes long and the rest average about three times that, so an estimate
  // taken from it comes out near 9000 for 3000 elements. The list must still end up with its true
  // size.
  std::string text = R"([{"a":0,"b":""})";
  // Starts at 1 because element 0 is already in the text. The length of `b` runs from 0 to 49 and
  // starts over, so neighbouring elements differ in size.
  for (int i = 1; i < 3000; ++i) text += R"(,{"a":)" + std::to_string(i) + R"(,"b":")" + std::string(i % 50, 'x') + R"("})";
  text += "]";
  auto r = json::from_json<std::vector<rt::AB>>(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3000u);
  EXPECT_EQ((*r)[2999].a, 2999u);
  EXPECT_EQ((*r)[2999].b.size(), 2999u % 50);
  // Equality byte for byte is possible because the text was built in the writer's own form: no
  // spaces, and members in declared order.
  EXPECT_EQ(json::to_json(*r), text);
}
}  // namespace

namespace {

// A failure text quotes a bounded excerpt of what it found, however long the
// value, cut at a character boundary, on every road.
TEST(Record, FailureTextsQuoteABoundedExcerpt) {
  // 1 << 20 is 1048576, the byte count that the shortened messages must state.
  const std::string big(1 << 20, 'x');
  // 127 ASCII bytes then a two-byte character across the cut.
  const std::string accented = std::string(127, 'e') + "\xC3\xA9" + std::string(100, 'e');
  // Hides the outer Case inside this test: one description is enough here, as both roads must give
  // the same one.
  struct Case {
    std::string text;
    std::string description;
  };
  // The last case is exactly 128 bytes long and must be quoted whole, with no dots and no byte
  // count, which fixes the limit as inclusive.
  const Case cases[] = {
      {R"({"a":")" + big + R"(","b":""})",
       "invalid type: string \"" + std::string(128, 'x') + "\"... (1048576 bytes), expected u32"},
      {R"({"a":")" + accented + R"(","b":""})",
       "invalid type: string \"" + std::string(127, 'e') + "\"... (229 bytes), expected u32"},
      {R"({"a":")" + std::string(128, 'x') + R"(","b":""})",
       "invalid type: string \"" + std::string(128, 'x') + "\", expected u32"},
  };
  for (const auto& c : cases) {
    auto direct = json::from_json<rt::AB>(c.text);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().description(), c.description);
    auto tree = json::parse_content(c.text);
    ASSERT_TRUE(tree);
    auto buffered = json::from_content<rt::AB>(std::move(*tree));
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().description(), c.description);
  }

  // An unknown enumeration name passes through a different error, which must shorten its text in
  // the same way.
  auto variant = json::from_json<rt::Chan>(R"({"kind":"text","lang":")" + big + R"("})");
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().description(), "unknown variant `" + std::string(128, 'x') +
                                               "`... (1048576 bytes), expected one of `system`, `fr`, `en`");
  // The name stored in the error is cut as well, so a kept error does not hold on to a megabyte of
  // input.
  EXPECT_EQ(variant.error().key.size(), 128u);
}

}  // namespace

namespace {

// What content_of builds is what reading the text gives: the same members in
// the same order, numbers of the same classes, and the same text written back.
template <class T>
void expect_content_as_read(const T& v) {
  // The encoded text is the reference: it is parsed into one tree, and the other is built straight
  // from the value without going through text.
  const std::string text = json::to_json(v);
  auto read = json::parse_content(text);
  ASSERT_TRUE(read) << text;
  const json::Content built = json::content_of(v);
  EXPECT_EQ(built, *read) << text;
  // Equal trees alone would not show that the built one can be written, so it is encoded again and
  // compared with the first text.
  std::string back;
  json::Writer w(back);
  json::write_tree(w, built);
  EXPECT_EQ(back, text);
}

TEST(Record, ContentWrittenIsTheTextRead) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Has `b` before `a` and a repeated `z`, so the comparison fails if a step sorts the members or
  // drops a duplicate.
  auto any = json::parse_content(R"({"b":[1,-2,2.5,"x",null,true,{}],"a":{"z":[],"y":"q","z":0}})");
  ASSERT_TRUE(any);
  // The values sit on the edges of number formatting: negative zero, the smallest positive double,
  // both signed 64-bit limits and whole doubles such as 5.0. NaN and the infinities have no JSON
  // number form, so the built tree must hold the same replacement that the text does.
  const rt::Nums nums[] = {
      {},
      {.f = 5.0, .i = -7, .fs = {0.1, -0.0, 1e300, 5e-324, NAN, inf, -inf}, .any = *any, .text = base::SharedText("t\"\n"),
       .shared = base::SharedList<rt::AB, 2>(std::vector<rt::AB>{{1, "a"}, {2, ""}, {3, "c"}})},
      {.f = -1e-7, .i = std::numeric_limits<std::int64_t>::min(), .fs = {}, .any = json::Content("s"), .text = {},
       .shared = {}},
      {.f = 0, .i = std::numeric_limits<std::int64_t>::max(), .fs = {1}, .any = json::Content(), .text = {}, .shared = {}},
  };
  for (const auto& n : nums) expect_content_as_read(n);

  // The name mixes a two-byte character with a control character, which JSON allows in a string
  // only as an escape.
  expect_content_as_read(rt::Guild{.id = "g1", .name = "N\u00e9 \x01", .icon_sha256 = std::nullopt, .description = "",
                                   .owner_id = "o", .is_default = true, .max_upload_mb = {}});
  expect_content_as_read(rt::Override{.role_id = "r", .allow = 0, .deny = UINT64_MAX});
  expect_content_as_read(rt::Chan{.kind = rt::Kind::voice, .lang = std::nullopt});
  // The two patches cover the explicit null and the set value of the three-state member.
  expect_content_as_read(rt::Patch{.name = {}, .parent_id = std::optional<std::string>{}});
  expect_content_as_read(rt::Patch{.name = "n", .parent_id = std::optional<std::string>{"p"}});
  // `d` is a sorted tree placed inside an unsorted one, so its members must be carried over in
  // their sorted order.
  expect_content_as_read(rt::Env{.op = "op",
                                 .d = *json::parse_value(R"({"k":[{"x":1.5},[[]]],"a":-3})"),
                                 .counts = {{"one", 1}, {"two", 2}},
                                 .overrides = {{"r1", 1, 2}, {"r2", UINT64_MAX, 0}}});
  // An empty inner list, a short one and a single 5000-byte string check that sizes are handled
  // separately at each level.
  expect_content_as_read(std::vector<std::vector<std::string>>{{}, {"a", "b"}, {std::string(5000, 'x')}});
  // A lone string and a lone number check that a tree need not have a container at its top.
  expect_content_as_read(std::string("alone"));
  expect_content_as_read(std::int64_t{-1});
}

TEST(ContentWriter, LargeTreesAndWritersSideBySide) {
  // Past the first block and the stacks' first room, and a second writer
  // open while the first one is.
  std::vector<rt::Opts> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back({.id = std::to_string(i), .note = i % 2 ? std::optional<std::string>("n") : std::nullopt,
                    .n = static_cast<std::uint32_t>(i), .at = -i, .tags = {"t", std::to_string(i)}});
  // `outer` is left open with one element written while content_of builds a separate large tree,
  // so state shared between the two would damage one of them.
  json::ContentWriter outer;
  outer.begin_array();
  outer.string("first");
  const json::Content inner = json::content_of(many);
  // Adds the finished tree as the second element of the open array; the array must be closed
  // before take() hands over the result.
  json::write_tree(outer, inner);
  outer.end_array();
  const json::Content both = outer.take();
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(both.as_array()[0].as_string(), "first");
  // The large tree was built, then written through another writer; it must still equal what
  // parsing the encoded text gives.
  EXPECT_EQ(both.as_array()[1], *json::parse_content(json::to_json(many)));

  // A writer given up half-way frees what it built.
  json::ContentWriter dropped;
  // The object and the array inside it are left open and take() is not called, so the destructor
  // has to release a partial tree. No assertion follows: a leak would show only in a run with a
  // leak checker.
  dropped.begin_object();
  dropped.key("k");
  dropped.begin_array();
  dropped.string(std::string(4000, 'y'));
}

}  // namespace
