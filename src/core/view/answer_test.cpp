// Answer values of the results that are not records, and the forms that
// every answer shares: sorted members, exact integers, left-out members.
#include "core/view/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/view/status.hpp"
#include "core/wire/message.hpp"

namespace core::view {
namespace {

template <class T>
std::string answer(const T& v) {
  return json::to_json(answer_value(v));
}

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
  const std::string v = answer(s);
  // Declared with handle first; the answer lists the members by name.
  EXPECT_EQ(v.substr(0, v.find(",\"profile\"")),
            R"({"account_id":"acc1","device_id":4294967295,"handle":"alice@example.org",)"
            R"("instance_id":"inst1","origin":"https://example.org")");
  wire::Attachment a;
  a.size = (std::uint64_t{1} << 53) + 1;
  EXPECT_NE(answer(a).find(R"("size":9007199254740993)"), std::string::npos);
}

TEST(AnswerValue, LeftOutMembers) {
  wire::Message m;
  m.id = "m1";
  EXPECT_EQ(answer(m),
            R"({"attachments":[],"author_id":"","channel_id":"","content":"","created_at_ms":0,)"
            R"("edited_at_ms":null,"guild_id":"","id":"m1","nonce":null})");
  m.mentions.emplace();
  m.pinned_at_ms = -1;
  const std::string v = answer(m);
  EXPECT_NE(v.find(R"("mentions":[])"), std::string::npos);
  EXPECT_NE(v.find(R"("pinned_at_ms":-1)"), std::string::npos);
}

}  // namespace
}  // namespace core::view
