/*
 * Sends JSON request texts through `dispatch` to a real core and checks what comes back. The
 * fixture opens the core on the rig's own folder, `call` parses a text into a CoreRequest and runs
 * the coroutine to its end, and `text` turns either outcome into one string. Requests within a
 * test share one core, so an earlier one can change what a later one sees. Most checks compare the
 * whole answer, and some also look at the core's state or at the profile folder afterwards.
 */
#include "core/api/dispatch.hpp"

#include "core/account/session.hpp"
#include "core/host/links.hpp"
#include "core/testing/core_rig.hpp"
#include "platform/testing/scoped_env.hpp"
#include "core/testing/print.hpp"
#include "core/voice/voice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace core::api::brindle_case_core_api_dispatch_test {

namespace {

using testing::CoreRig;
using view::answer_value;
using view::CoreRequest;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    // Set before the core opens, so that code reading the variable during the open or later finds
    // the rig's folder and not the user's own configuration.
    env.set("XDG_CONFIG_HOME", (rig.dir.path() / "config").c_str());
    rig.open();
  }
  Answer call(CoreRequest r) { return rig.run(dispatch(rig.core, std::move(r))); }
  // A text that does not parse throws and so fails the test at once; it can't be mistaken for an
  // error that the operation answered.
  Answer call(std::string_view text) {
    auto r = CoreRequest::from_text(text);
    if (!r) throw std::runtime_error("bad request text: " + std::string(text));
    return call(std::move(*r));
  }
  // No JSON text starts with "error ", so a failure never compares equal to an expected value.
  // Members of a value come out sorted, which is why the expected texts list "reason" before
  // "state".
  static std::string text(const Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }

  // Declared before `env` and so destroyed after it: the environment is dealt with while the rig
  // still exists.
  CoreRig rig;
  platform::testing::ScopedEnv env;
};

// With a fresh profile there is no feed: the update operations answer so,
// and never as errors.
TEST_F(Dispatch, UpdateOperationsReachTheirBodies) {
  struct Row {
    std::string request;
    std::string answer;
  };
  // The rows run in this order on one core. The acknowledgement stands twice because repeating it
  // must answer null again.
  const Row rows[] = {
      {R"({"op":"update.check"})", R"({"state":"unconfigured"})"},
      {R"({"op":"update.download"})", R"({"reason":"no_update","state":"failed"})"},
      {R"({"op":"update.install"})", R"({"reason":"not_staged","state":"failed"})"},
      {R"({"op":"update.status"})", R"({"current":"1.2.3","last_result":null,"staged":null})"},
      {R"({"op":"update.ack"})", "null"},
      {R"({"op":"update.ack"})", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(text(call(row.request)), row.answer);
  }
  // The download row has run by now; a busy mark left behind by its failure would show here.
  EXPECT_FALSE(rig.core->update_busy.load());
}

// The voice operations outside a call, and a join to a host the core does not know.
TEST_F(Dispatch, VoiceOperationsReachTheirBodies) {
  struct Row {
    std::string request;
    std::string answer;
  };
  const Row rows[] = {
      {R"({"op":"voice.leave"})", "null"},
      {R"({"op":"voice.speaking","on":true})", "null"},
      {R"({"op":"voice.rtt","rtt_ms":40})", "null"},
      {R"({"op":"voice.set_state","self_mute":true,"self_deaf":false,"mic_error":false})", "error NotInVoice"},
      {R"({"op":"voice.rejoin"})", "error NotInVoice"},
      {R"({"op":"voice.join","guild":{"host":"https://h.example","guild_id":"G"},"channel_id":"C"})",
       "error HostUnknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(text(call(row.request)), row.answer);
  }
  // Neither the refused join nor the refused rejoin may leave the core believing it is in a call.
  EXPECT_FALSE(rig.run(voice::in_call(rig.core)));
}

// The account operations answer their bodies' refusals (the full flows are
// tested against the test instance beside them).
TEST_F(Dispatch, AccountOperationsReachTheirBodies) {
  auto login = call(R"({"op":"account.login","handle":"alice@chat.example","password":"","replace_device":false})");
  ASSERT_FALSE(login.has_value());
  // The whole error is compared, so a Server error carrying another API code fails too.
  EXPECT_EQ(login.error(), (CoreError{CoreErrorCode::Server, net::ApiErrorCode::InvalidCredentials, std::nullopt}));
  for (auto op : {R"({"op":"profile.get"})", R"({"op":"profile.update","display_name":"a","description_md":"b"})"}) {
    auto got = call(op);
    ASSERT_FALSE(got.has_value()) << op;
    EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::NotLoggedIn)) << op;
  }
  // Paired with `ops` by index, so both arrays must keep the same order and length.
  const CoreError refusals[] = {
      CoreError::make(CoreErrorCode::NotLoggedIn),
      CoreError::make(CoreErrorCode::PasswordTooShort, "passwords have at least 10 characters (D7)"),
      CoreError{CoreErrorCode::Server, net::ApiErrorCode::InvalidRegCode, std::nullopt},
  };
  // Nobody is logged in, yet the password change is refused for its five-character new password:
  // the length is checked before the session. The registration's password has 20 characters, so
  // the refusal there comes from the code and not from the length.
  const char* ops[] = {
      R"({"op":"account.logout","all":true})",
      R"({"op":"account.change_password","old_password":"old","new_password":"short"})",
      R"({"op":"account.register","host":{"origin":"https://example.org","host":"example.org","port":443,)"
      R"("pin":null,"lan":null},"code":"bad","handle":"alice","password":"long enough password"})",
  };
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    auto got = call(ops[i]);
    ASSERT_FALSE(got.has_value()) << ops[i];
    EXPECT_EQ(got.error(), refusals[i]) << ops[i];
  }
}

TEST_F(Dispatch, LinkParse) {
  // Calling the parser directly gives the expected value. The first comparison shows that dispatch
  // adds nothing to it; the second fixes the literal text, which would catch a change that altered
  // both sides alike.
  const auto want = host::link_parse("https://example.org/i/ABCDEFGHJK", std::nullopt);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(text(call(R"({"op":"link.parse","text":"https://example.org/i/ABCDEFGHJK"})")),
            json::to_json(answer_value(*want)));
  EXPECT_EQ(text(call(R"({"op":"link.parse","text":"https://example.org/i/ABCDEFGHJK"})")),
            R"({"host":{"host":"example.org","lan":null,"origin":"https://example.org","pin":null,"port":443},)"
            R"("kind":{"code":"ABCDEFGHJK","kind":"invite"}})");
  // A body failure reaches the caller untouched.
  auto bad = call(R"({"op":"link.parse","text":"not a link"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), host::link_parse("not a link", std::nullopt).error());
}

TEST_F(Dispatch, ProfileNewAnswersNull) {
  EXPECT_EQ(text(call(R"({"op":"profile.new"})")), "null");
  // The answer is only null, so the effect is read from disk: the file names the new profile, and
  // a folder of that name must exist. If the file is missing, `id` stays empty and the prefix
  // check fails.
  std::ifstream active(rig.folder() / "active-profile.txt");
  std::string id;
  active >> id;
  EXPECT_TRUE(id.starts_with("p-")) << id;
  EXPECT_TRUE(std::filesystem::is_directory(rig.folder() / "profiles" / id));
}

TEST_F(Dispatch, AppStatusOnAFreshProfile) {
  // An absent session is written as null, while an absent home has no member at all.
  EXPECT_EQ(text(call(R"({"op":"app.status"})")),
            R"({"profile":{"state":"fresh"},"session":null,"settings":{"language":"system",)"
            R"("mic_device_id":null,"speaker_device_id":null},"test_hooks":false,"version":"1.2.3",)"
            R"("wer_answered":false})");
}

TEST_F(Dispatch, AppStatusWithHomeSessionAndAnswer) {
  // The core keeps its configuration const, so a home can only be given before opening; the rig is
  // therefore opened a second time. The port 8443 must then appear both in the origin and as a
  // number.
  rig.open([](CoreConfig& c) {
    c.home = proto::home_spec::HomeSpec{"home.example", 8443, std::nullopt, "Home"};
  });
  // Answering "do not exclude" still counts as an answer, so `wer_answered` is expected to be true
  // below.
  ASSERT_TRUE(call(R"({"op":"system.wer_set","exclude":false})").has_value());
  view::SessionView v;
  v.handle = "alice@home.example";
  v.origin = "https://home.example:8443";
  v.profile.handle = v.handle;
  // Puts the session straight into memory without a login; `v` is copied and serves again below as
  // the expected view.
  account::set_session(*rig.core, CurrentSession{base::SecretString("tok"), v});
  const auto got = call(R"({"op":"app.status"})");
  ASSERT_TRUE(got.has_value()) << text(got);
  const auto& obj = *got;
  EXPECT_EQ(json::to_json(*obj.find("home")),
            R"({"host":{"host":"home.example","lan":null,"origin":"https://home.example:8443","pin":null,)"
            R"("port":8443},"label":"Home"})");
  EXPECT_TRUE(obj.find("wer_answered")->as_bool());
  EXPECT_EQ(json::to_json(*obj.find("session")), json::to_json(answer_value(v)));
  // A fresh profile with a session in memory is still fresh: there is no binding.
  EXPECT_EQ(json::to_json(*obj.find("profile")), R"({"state":"fresh"})");
}

// The pages read the record's text in declaration order.
TEST(AppStatusRecord, MemberOrder) {
  // Written directly as a record and not through a json::Value, whose members would be sorted and
  // hide the declaration order.
  view::AppStatus st;
  st.version = "1";
  st.home = view::HomeView{"H", proto::links::HostRef{"https://h", "h", 443, std::nullopt, std::nullopt}};
  const auto t = json::to_json(st);
  std::size_t at = 0;
  for (std::string_view key : {"version", "test_hooks", "profile", "session", "settings", "wer_answered", "home"}) {
    // The quotes and the colon make the search match a member name and not a value. Each key must
    // be found no earlier than the one before it.
    const auto found = t.find("\"" + std::string(key) + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GE(found, at) << key;
    at = found;
  }
  st.home.reset();
  EXPECT_EQ(json::to_json(st).find("\"home\""), std::string::npos);
}

}  // namespace
}  // namespace core::api
