// Reading internally tagged unions on every road: straight from text, from a
// Content (text order, repeats kept), from a Value and in the reader's sorted
// mode (key order, the last repeat winning).
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/tagged.hpp"
#include "json/record.hpp"

namespace tagged_test {

struct Session {
  std::string token;
  std::uint32_t device = 0;
  friend constexpr auto json_record(json::tag<Session>) {
    return json::variant_record("Answer::Session", json::field("token", &Session::token),
                                json::field("device", &Session::device, json::defaulted()));
  }
};
struct Reauth {
  std::string login_id;
  friend constexpr auto json_record(json::tag<Reauth>) {
    return json::variant_record("Answer::Reauthenticated", json::field("login_id", &Reauth::login_id));
  }
};
struct Unknown {};

// With a catch-all, as answers of instances have.
using Answer = std::variant<Session, Reauth, Unknown>;
constexpr auto json_union(json::tag<Answer>) {
  return json::tagged("kind", {"session", "reauthenticated", "unknown"}).named("Answer").other(2);
}

struct Ping {};
struct Say {
  std::string text;
  friend constexpr auto json_record(json::tag<Say>) {
    return json::variant_record("Frame::Say", json::field("text", &Say::text));
  }
};
// Without a catch-all, deriving from the variant as a request type may.
struct Frame : std::variant<Ping, Say> {
  using variant::variant;
};
constexpr auto json_union(json::tag<Frame>) { return json::tagged("op", {"ping", "say"}).named("Frame"); }

std::string show(const Answer& a) {
  if (auto* s = std::get_if<Session>(&a)) return "session " + s->token + " " + std::to_string(s->device);
  if (auto* r = std::get_if<Reauth>(&a)) return "reauth " + r->login_id;
  return "unknown";
}
std::string show(const Frame& f) {
  if (auto* s = std::get_if<Say>(&f)) return "say " + s->text;
  return "ping";
}

enum Road { text, content, value, sorted };

template <class T>
std::string decode(std::string_view in, Road road) {
  std::expected<T, json::Error> r;
  switch (road) {
    case text: r = json::from_json<T>(in); break;
    case content: r = json::from_content<T>(json::parse_content(in).value()); break;
    case value: r = json::from_value<T>(json::parse_value(in).value()); break;
    case sorted: {
      json::Reader rd(in);
      rd.set_sorted(true);
      T out{};
      if (json::read(rd, out) && rd.finish()) r = std::move(out);
      else r = std::unexpected(rd.take_error());
      break;
    }
  }
  return r ? show(*r) : r.error().description();
}

struct Case {
  const char* in;
  const char* from_text;     // straight from text
  const char* from_value;    // from a Value and in sorted mode; null: as from text
  const char* from_content = nullptr;  // null: repeats as from text, lengths as from a Value
};

template <class T>
void check(const Case& c) {
  SCOPED_TRACE(c.in);
  const std::string want_value = c.from_value ? c.from_value : c.from_text;
  EXPECT_EQ(decode<T>(c.in, text), c.from_text);
  EXPECT_EQ(decode<T>(c.in, content), c.from_content ? c.from_content : c.from_text);
  EXPECT_EQ(decode<T>(c.in, value), want_value);
  EXPECT_EQ(decode<T>(c.in, sorted), want_value);
}

TEST(TaggedUnionRead, WithCatchAll) {
  const Case cases[] = {
      {R"({"kind":"session","token":"t","device":3})", "session t 3", nullptr},
      // The tag anywhere among the members.
      {R"({"token":"t","kind":"session"})", "session t 0", nullptr},
      {R"({"login_id":"L","x":[{"kind":1}],"kind":"reauthenticated"})", "reauth L", nullptr},
      // Any other kind is the catch-all, whose members are all skipped.
      {R"({"kind":"forum","token":5})", "unknown", nullptr},
      {R"({"kind":"Session","token":"t"})", "unknown", nullptr},
      {R"({"kind":"unknown"})", "unknown", nullptr},
      // A repeated tag: refused from text; a Value keeps the last one.
      {R"({"kind":"session","token":"t","kind":"reauthenticated","login_id":"L"})", "duplicate field `kind`",
       "reauth L"},
      {R"({"token":"t","kind":"session","kind":"session"})", "duplicate field `kind`", "session t 0"},
      // A repeated member of the variant: the same.
      {R"({"kind":"reauthenticated","login_id":"a","login_id":"b"})", "duplicate field `login_id`", "reauth b"},
      {R"({"kind":"reauthenticated"})", "missing field `login_id`", nullptr},
      {R"({"login_id":"L"})", "missing field `kind`", nullptr},
      {R"({})", "missing field `kind`", nullptr},
      {R"({"kind":7,"login_id":"L"})", "invalid type: integer `7`, expected variant identifier", nullptr},
      {R"({"login_id":"L","kind":null})", "invalid type: null, expected variant identifier", nullptr},
      {R"({"kind":"session","token":1})", "invalid type: integer `1`, expected a string", nullptr},
      {R"("session")", R"(invalid type: string "session", expected internally tagged enum Answer)", nullptr},
      {R"(null)", "invalid type: null, expected internally tagged enum Answer", nullptr},
      // The array form: the tag, then the variant's fields; counts leave the tag out.
      {R"(["reauthenticated","L"])", "reauth L", nullptr},
      {R"(["session","t"])", "session t 0", nullptr},
      {R"(["reauthenticated"])",
       "invalid length 0, expected struct variant Answer::Reauthenticated with 1 element", nullptr},
      {R"(["unknown"])", "unknown", nullptr},
      {R"([])", "missing field `kind`", nullptr},
      {R"([3,"L"])", "invalid type: integer `3`, expected variant identifier", nullptr},
  };
  for (const auto& c : cases) check<Answer>(c);
}

TEST(TaggedUnionRead, WithoutCatchAll) {
  const Case cases[] = {
      {R"({"op":"ping"})", "ping", nullptr},
      {R"({"d":{"op":"say"},"op":"ping","x":1})", "ping", nullptr},
      {R"({"text":"hi","op":"say"})", "say hi", nullptr},
      {R"({"op":"Ping"})", "unknown variant `Ping`, expected `ping` or `say`", nullptr},
      {R"({"op":" ping"})", "unknown variant ` ping`, expected `ping` or `say`", nullptr},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op`", "ping"},
      {R"(["ping"])", "ping", nullptr},
      {R"(["say","hi"])", "say hi", nullptr},
      {R"([])", "missing field `op`", nullptr},
      // Too many elements: the text road stops at the first one left over,
      // a tree counts them.
      {R"(["ping",1])", "trailing characters", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      {R"(["say","hi",2,3])", "trailing characters", "invalid length 3, expected 1 element in sequence",
       "invalid length 3, expected 1 element in sequence"},
  };
  for (const auto& c : cases) check<Frame>(c);
}

TEST(TaggedUnionRead, TextRoadFailuresArePositioned) {
  auto r = json::from_json<Frame>("{\"op\":\"ping\",\n\"op\":\"ping\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `op` at line 2 column 4");
}

TEST(TaggedUnionRead, RoundTripAndName) {
  const Answer a = Reauth{"L1"};
  EXPECT_EQ(json::variant_name(a), "reauthenticated");
  EXPECT_EQ(json::variant_name(Frame(Say{"x"})), "say");
  const std::string t = json::to_json(a);
  EXPECT_EQ(t, R"({"kind":"reauthenticated","login_id":"L1"})");
  EXPECT_EQ(decode<Answer>(t, text), "reauth L1");
  EXPECT_EQ(json::to_json(json::to_value(Frame(Say{"x"}))), R"({"op":"say","text":"x"})");
}

}  // namespace tagged_test
