// Answer values of the results that are not records, and the forms that
// every answer shares: sorted members, exact integers, left-out members.
#include "core/view/answer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/view/status.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/message.hpp"

namespace core::view::brindle_case_core_view_answer_test {
namespace {

// v is a const lvalue, so this picks the copying overload of answer_value. The taking overload is
// compared with it further down.
template <class T>
std::string answer(const T& v) {
  return json::to_json(answer_value(v));
}

// An unknown value and an empty list must stay distinct: an optional without a value gives null, a
// list without elements gives [].
TEST(AnswerValue, ResultsThatAreNotRecords) {
  EXPECT_EQ(answer(Nothing{}), "null");                            // account.logout
  EXPECT_EQ(answer(true), "true");                                 // profile.forget
  EXPECT_EQ(answer(std::optional<std::uint32_t>{}), "null");       // host.rtt, unknown
  EXPECT_EQ(answer(std::optional<std::uint32_t>{42}), "42");       // host.rtt
  EXPECT_EQ(answer(std::vector<GuildView>{}), "[]");               // guild.list without guilds
}

TEST(AnswerValue, MembersSortedAndNumbersExact) {
  const SessionView s{"alice@example.org", "acc1", 4294967295u, "https://example.org", "inst1",
                      {"alice@example.org", "Alice", "", std::nullopt, 1}};
  // The comparison stops before the nested profile, which sorts last among the members, so only
  // the order of the outer ones is checked here.
  const std::string v = answer(s);
  // Declared with handle first; the answer lists the members by name.
  EXPECT_EQ(v.substr(0, v.find(",\"profile\"")),
            R"({"account_id":"acc1","device_id":4294967295,"handle":"alice@example.org",)"
            R"("instance_id":"inst1","origin":"https://example.org")");
  wire::Attachment a;
  // This is 9007199254740993, the first whole number a double cannot hold; a detour through
  // floating point would print it ending in 992.
  a.size = (std::uint64_t{1} << 53) + 1;
  EXPECT_NE(answer(a).find(R"("size":9007199254740993)"), std::string::npos);
}

TEST(AnswerValue, LeftOutMembers) {
  // Unset optionals take two forms here: edited_at_ms and nonce appear as null, while mentions and
  // the pin members are missing altogether.
  wire::Message m;
  m.id = "m1";
  EXPECT_EQ(answer(m),
            R"({"attachments":[],"author_id":"","channel_id":"","content":"","created_at_ms":0,)"
            R"("edited_at_ms":null,"guild_id":"","id":"m1","nonce":null})");
  // Omission depends on the optional being unset, not on its content: an empty list that is set
  // must still be written.
  m.mentions.emplace();
  m.pinned_at_ms = -1;
  const std::string v = answer(m);
  EXPECT_NE(v.find(R"("mentions":[])"), std::string::npos);
  EXPECT_NE(v.find(R"("pinned_at_ms":-1)"), std::string::npos);
}


// Every kind a record member can be, for the value taken from a result.
enum class Shade : std::uint8_t { light, dark };
constexpr auto json_enum(json::tag<Shade>) {
  using enum Shade;
  return json::enumeration<Shade>({{light, "light"}, {dark, "dark"}});
}
// The members are chosen to go through different codecs. Strings, lists, optionals and nested
// records have their own way of being taken, the map and the enumeration fall back to a copy, and
// left_out reaches the branch that skips a field.
struct Kinds {
  std::string text;
  std::optional<std::optional<std::string>> three;
  std::optional<std::vector<std::uint64_t>> masks;
  std::map<std::string, wire::Attachment> by_name;
  json::Value any;
  Shade shade = Shade::light;
  std::optional<std::string> left_out;
  std::vector<std::optional<wire::MessageRef>> refs;
  friend constexpr auto json_record(json::tag<Kinds>) {
    return json::record("Kinds", json::field("text", &Kinds::text), json::field("three", &Kinds::three),
                        json::field("masks", &Kinds::masks, json::decimal), json::field("by_name", &Kinds::by_name),
                        json::field("any", &Kinds::any), json::field("shade", &Kinds::shade),
                        json::field("left_out", &Kinds::left_out, json::defaulted(), json::omit_if_none),
                        json::field("refs", &Kinds::refs));
  }
};

const std::string kLong(200, 'x');  // past any short-string room

// Zero, a negative time and empty strings are set on purpose: they are values, not absences, and
// must survive both ways of building the answer.
wire::Message full_message() {
  wire::Message m;
  m.id = "01HZY3M6ZS8T5Y4Q0W9XJ2K7AB";
  m.channel_id = "01HZY3M6ZS8T5Y4Q0W9XJ2K7AC";
  m.guild_id = "01HZY3M6ZS8T5Y4Q0W9XJ2K7AD";
  m.author_id = "01HZY3M6ZS8T5Y4Q0W9XJ2K7AE";
  m.content = "h\u00e9llo " + kLong;
  m.attachments = {{"ab", "image/png", (std::uint64_t{1} << 53) + 1, 640, std::nullopt, "a.png"},
                   {"cd", "application/pdf", 0, std::nullopt, std::nullopt, ""}};
  m.created_at_ms = -5;
  m.edited_at_ms = 7;
  m.nonce = "n";
  m.mentions = std::vector<std::string>{"u1", ""};
  m.reference = wire::MessageRef{"01HZY3M6ZS8T5Y4Q0W9XJ2K7AF", std::nullopt, kLong, true};
  m.pinned_at_ms = 0;
  m.pinned_by = "";
  return m;
}

// Taking a result (an rvalue) gives the value that copying it gives.
template <class T>
void expect_taken_as_copied(const T& v, const std::string& label) {
  const json::Value copied = answer_value(v);
  // v is const and taking empties its source, so the move works on a separate copy. That copy must
  // not be const, or the taking overload would not accept it.
  T moved = v;
  const json::Value taken = answer_value(std::move(moved));
  // The texts are compared first because a mismatch there is readable in the test output; the
  // second check compares the values themselves.
  EXPECT_EQ(json::to_json(taken), json::to_json(copied)) << label;
  EXPECT_TRUE(taken == copied) << label;
}

TEST(AnswerValue, TakenResultsGiveTheCopiedValue) {
  wire::Message bare;
  expect_taken_as_copied(bare, "message, defaults");
  expect_taken_as_copied(full_message(), "message, every member set");
  expect_taken_as_copied(std::vector<wire::Message>{}, "empty page");
  expect_taken_as_copied(std::vector<wire::Message>{full_message(), bare, full_message()}, "page");
  expect_taken_as_copied(wire::SearchResp{{full_message()}, true}, "search page");
  expect_taken_as_copied(std::optional<wire::Message>{}, "optional, none");
  expect_taken_as_copied(std::optional<wire::Message>{full_message()}, "optional, some");
  expect_taken_as_copied(std::string(kLong), "a string alone");

  wire::GuildFull g;
  g.guild.id = "g";
  wire::Channel c;
  c.id = "c";
  c.kind = wire::ChannelKind::Voice;
  // 18446744073709551615 is the largest 64-bit unsigned number, so a mask squeezed through a
  // signed type or a double would show.
  c.overrides = std::vector<wire::ChannelOverride>{{"r", 18446744073709551615u, 3}};
  c.color = "red";
  g.channels = wire::ChannelList(std::vector<wire::Channel>{c, c});
  g.roles = wire::RoleList(std::vector<wire::RoleInfo>{{"r", "g", kLong, 0xff00ff, -1, 8}});
  GuildView shown{"https://g.example", true, "me", g, std::nullopt};
  // The same guild appears twice: if taking the first emptied a list that both share, the second
  // would differ from the copied value.
  expect_taken_as_copied(std::vector<GuildView>{shown, shown}, "guild list (shared lists, decimals, enums)");
  expect_taken_as_copied(LoginResult{login_result::DeviceExists{kLong, 9}}, "tagged union");

  Kinds k;
  k.text = kLong;
  expect_taken_as_copied(k, "kinds, mostly empty");
  // The outer optional is now set and the inner one is not. Take must test both levels before it
  // dereferences, and gives null here.
  k.three.emplace();
  k.masks = std::vector<std::uint64_t>{0, 18446744073709551615u};
  k.by_name = {{"b", {"s", "m", 1, 2, 3, kLong}}, {"a", {}}};
  k.any = json::Value(json::Value::Object{{"z", json::Value(kLong)}, {"a", json::Value(1)}});
  k.shade = Shade::dark;
  k.left_out = kLong;
  k.refs = {std::nullopt, wire::MessageRef{"m", "a", kLong, false}};
  expect_taken_as_copied(k, "kinds, null tri-state");
  // Only now do both levels hold something, so the string inside the tri-state is really moved.
  k.three.emplace(kLong);
  expect_taken_as_copied(k, "kinds, every member set");
}

TEST(AnswerValue, TakenStringsAreNotCopied) {
  std::vector<wire::Message> page{full_message()};
  // The addresses are noted before the move. The text is longer than a string object can hold
  // inside itself, so an unchanged address proves that the buffer was handed on; a short string
  // would change address even when moved.
  const char* content = page[0].content.data();
  const char* snippet = page[0].reference->snippet->data();
  const json::Value v = answer_value(std::move(page));
  const json::Value& m = v.as_array().at(0);
  EXPECT_EQ(m.find("content")->as_string().data(), content);
  EXPECT_EQ(m.find("reference")->find("snippet")->as_string().data(), snippet);
}

}  // namespace
}  // namespace core::view
