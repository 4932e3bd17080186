// The exact bytes of every body sent to a guild host, minimal and full.
#include "core/wire/requests.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace core::wire::brindle_case_core_wire_requests_test {
namespace {

// Each request struct goes through json::to_json and its text is compared with a literal, so a
// reordered member, a stray space or a null in place of a left-out member fails.
// GuildUpdateReq{{}, {}} shows both treatments of none: name has no omit_if_none and comes out as
// null, while max_upload_mb has it and is left out, giving {"name":null}.
TEST(HostRequestBodies, ExactBytes) {
  using K = ChannelKind;
  // got owns its text because to_json returns a temporary; want points at a literal, which lives
  // for the whole program.
  struct Case {
    std::string got;
    const char* want;
  };
  // Members are filled by position, so a request struct whose members move needs its rows changed
  // too. For a three-state member a bare {} is the outer none and is left out, while
  // std::optional<std::string>{} is a set outer holding an inner none and gives null. The raw
  // literal for the accented text is split because \xC3\xA9 is only read as two bytes in an
  // ordinary literal.
  const Case cases[] = {
      {json::to_json(GuildCreateReq{"Home", {}}), R"({"name":"Home"})"},
      {json::to_json(GuildCreateReq{"Home", "C0DE"}), R"({"name":"Home","code":"C0DE"})"},

      // Leaves the upload limit alone, clears it, sets it.
      {json::to_json(GuildUpdateReq{{}, {}}), R"({"name":null})"},
      {json::to_json(GuildUpdateReq{"New", std::optional<std::uint32_t>{}}), R"({"name":"New","max_upload_mb":null})"},
      {json::to_json(GuildUpdateReq{"New", std::optional<std::uint32_t>{4294967295u}}),
       R"({"name":"New","max_upload_mb":4294967295})"},

      {json::to_json(ChannelCreateReq{K::Text, "general", {}, {}, {}}), R"({"kind":"text","name":"general"})"},
      {json::to_json(ChannelCreateReq{K::Category, "Rooms", false, "cat1", "teal"}),
       R"({"kind":"category","name":"Rooms","read_only":false,"parent_id":"cat1","color":"teal"})"},
      {json::to_json(ChannelCreateReq{K::Voice, "lobby", true, {}, {}}),
       R"({"kind":"voice","name":"lobby","read_only":true})"},

      // Only a new parent; a cleared parent; every member.
      {json::to_json(ChannelPatch{{}, {}, {}, std::optional<std::string>{"cat2"}, {}}),
       R"({"name":null,"position":null,"parent_id":"cat2"})"},
      {json::to_json(ChannelPatch{{}, {}, {}, std::optional<std::string>{}, {}}),
       R"({"name":null,"position":null,"parent_id":null})"},
      {json::to_json(ChannelPatch{{}, {}, {}, {}, {}}), R"({"name":null,"position":null})"},
      {json::to_json(ChannelPatch{"x", -2147483647 - 1, true, std::optional<std::string>{}, std::optional<std::string>{"red"}}),
       R"({"name":"x","position":-2147483648,"read_only":true,"parent_id":null,"color":"red"})"},
      {json::to_json(ChannelPatch{{}, {}, {}, {}, std::optional<std::string>{}}),
       R"({"name":null,"position":null,"color":null})"},

      {json::to_json(SendMessageReq{"hi", {}, {}, {}, {}}), R"({"content":"hi","attachments":[],"nonce":null})"},
      {json::to_json(SendMessageReq{"a \"quote\" \\ caf\xC3\xA9\n\x01", {"ab", "cd"}, "n1", "m0", false}),
       R"({"content":"a \"quote\" \\ caf)"
       "\xC3\xA9"
       R"(\n\u0001","attachments":["ab","cd"],"nonce":"n1","reply_to":"m0","reply_mention":false})"},

      {json::to_json(EditMessageReq{""}), R"({"content":""})"},
      {json::to_json(EditMessageReq{"fixed"}), R"({"content":"fixed"})"},

      {json::to_json(InviteCreateReq{{}, false, {}}), R"({"expires_in_s":null,"never":false,"max_uses":null})"},
      {json::to_json(InviteCreateReq{{}, true, {}}), R"({"expires_in_s":null,"never":true,"max_uses":null})"},
      // Integers are written exactly, past 2^53 too.
      {json::to_json(InviteCreateReq{9007199254740993u, false, 4294967295u}),
       R"({"expires_in_s":9007199254740993,"never":false,"max_uses":4294967295})"},
      {json::to_json(InviteCreateReq{18446744073709551615u, false, 0}),
       R"({"expires_in_s":18446744073709551615,"never":false,"max_uses":0})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing body. The
  // std::string on the left makes this a comparison of contents, not of pointers.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace core::wire
