// The account stream's frames: what the client writes, byte for byte, and
// what each received frame reads as.
#include "core/wire/stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace core::wire::stream::brindle_case_core_wire_stream_test {
namespace {

TEST(StreamClientFrame, ExactBytes) {
  // The token s"t holds a quote, so this also pins its escaping, and that op comes before the
  // members of Auth.
  EXPECT_EQ(StreamClientFrame(Auth{base::SecretString("s\"t"), ClientInfo{"2.0", 1}}).encode().view(),
            R"({"op":"auth","token":"s\"t","client":{"version":"2.0","proto":1}})");
  // Without client information the key is absent altogether, not written as null.
  EXPECT_EQ(StreamClientFrame(Auth{base::SecretString("st"), std::nullopt}).encode().view(),
            R"({"op":"auth","token":"st"})");
  EXPECT_EQ(StreamClientFrame(Heartbeat{}).encode().view(), R"({"op":"heartbeat"})");
}

// Flattens a decode result to one line, so that a table row can hold a success or a failure alike.
// A failure gives its message with the position; a success gives the op name, followed by the
// payload of the two frames that have one.
std::string describe(const std::expected<StreamServerFrame, json::Error>& f) {
  if (!f) return "error: " + f.error().message();
  std::string out(json::variant_name(*f));
  if (auto* p = std::get_if<ProfileUpdated>(&*f)) out += " " + p->handle;
  // The number is the enumerator's place in RevokeReason, from Logout as 0 to Other as 5, so
  // reordering the enum changes the expected rows.
  if (auto* r = std::get_if<Revoked>(&*f)) out += " " + std::to_string(static_cast<int>(r->reason));
  return out;
}

// The accepted rows show what a sender may vary: extra members are ignored, op may follow the
// payload, a frame may be an array with op first, and a reason may be an object whose one key is
// the name with null under it. The failing rows fix the whole message, position included. A
// missing field is reported at the closing brace: {"op":"revoked"} is 16 characters long, hence
// column 16.
TEST(StreamServerFrame, Decodes) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"op":"ready"})", "ready"},
      {R"({"op":"ready","version":"3","time":17})", "ready"},
      {R"({"op":"heartbeat_ack"})", "heartbeat_ack"},
      {R"({"op":"client_too_old","min":"2.0"})", "client_too_old"},
      {R"({"op":"profile_updated","handle":"a@h"})", "profile_updated a@h"},
      {R"({"handle":"a@h","op":"profile_updated"})", "profile_updated a@h"},
      {R"(["profile_updated","a@h"])", "profile_updated a@h"},
      {R"({"op":"revoked","reason":"logout"})", "revoked 0"},
      {R"({"op":"revoked","reason":"logout_all"})", "revoked 1"},
      {R"({"op":"revoked","reason":"password_changed"})", "revoked 2"},
      {R"({"reason":"device_replaced","op":"revoked"})", "revoked 3"},
      {R"({"op":"revoked","reason":"account_disabled"})", "revoked 4"},
      {R"({"op":"revoked","reason":"Logout"})", "revoked 5"},
      {R"({"op":"revoked","reason":"sold_to_pirates"})", "revoked 5"},
      {R"({"op":"revoked","reason":{"logout":null}})", "revoked 0"},
      {R"({"op":"revoked"})", "error: missing field `reason` at line 1 column 16"},
      {R"({"op":"revoked","reason":null})", "error: expected value at line 1 column 26"},
      {R"({"op":"revoked","reason":3})", "error: expected value at line 1 column 26"},
      {R"({"op":"profile_updated"})", "error: missing field `handle` at line 1 column 24"},
      {R"({"op":"profile_updated","handle":"a","handle":"b"})", "error: duplicate field `handle` at line 1 column 45"},
      {R"({"op":"Ready"})", "error: unknown variant `Ready`, expected one of `ready`, `heartbeat_ack`, "
                            "`profile_updated`, `revoked`, `client_too_old` at line 1 column 13"},
      {R"({"op":"ready","op":"ready"})", "error: duplicate field `op` at line 1 column 18"},
      {R"({"handle":"a"})", "error: missing field `op` at line 1 column 14"},
      {R"({"op":"ready"} x)", "error: trailing characters at line 1 column 16"},
      {R"(["revoked"])", "error: invalid length 0, expected struct Revoked with 1 element at line 1 column 10"},
      {R"(["ready","x"])", "error: trailing characters at line 1 column 10"},
      {R"(7)", "error: invalid type: integer `7`, expected internally tagged enum StreamServerFrame at line 1 column 1"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
  // printed to tell which row failed.
  for (const auto& [in, want] : rows) EXPECT_EQ(describe(StreamServerFrame::decode(in)), want) << in;
}

}  // namespace
}  // namespace core::wire::stream
