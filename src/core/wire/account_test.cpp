// The account answers as read from the instance, and the exact bytes of the
// bodies the account calls send.
#include "core/wire/account.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/test_util.hpp"

namespace core::wire::brindle_case_core_wire_account_test {
namespace {

using testutil::fails_with;

// Reads one answer from objects in two member orders, with unknown members, as an array and with
// whitespace around it. The three values differ, so a swap of two members cannot go unnoticed.
TEST(AccountAnswers, RegisterStartResp) {
  const RegisterStartResp want{"rs1", "bXNn", "inst-1"};
  // Unknown members are skipped whatever they hold, even when one repeats: "x" appears twice in
  // the third text. "Msg" with a capital counts as unknown, so its number does not clash with the
  // string wanted for "msg". The array form goes by position and must follow the declared member
  // order.
  for (const char* text : {
           R"({"reg_session":"rs1","msg":"bXNn","instance_id":"inst-1"})",
           R"({"instance_id":"inst-1","msg":"bXNn","reg_session":"rs1"})",
           R"({"x":null,"reg_session":"rs1","y":[1,{"z":[]}],"msg":"bXNn","Msg":5,"instance_id":"inst-1","x":"again"})",
           R"(["rs1","bXNn","inst-1"])",
           " \t\r\n{\"reg_session\":\"rs1\",\"msg\":\"bXNn\",\"instance_id\":\"inst-1\"} \n",
       }) {
    auto got = json::from_json<RegisterStartResp>(text);
    // ASSERT ends the test here on a failed decode, which matters because the next line
    // dereferences the result.
    ASSERT_TRUE(got.has_value()) << text << ": " << json::to_string(got.error());
    EXPECT_EQ(*got, want) << text;
  }
  // The columns show when an error is noticed. A missing member is known only at the closing
  // brace, so "{}" reports column 2. A repeated member is refused as soon as its second name has
  // been read: in the third text that name ends at column 32, before its value. A short array
  // reports the last character before its bracket, so two elements ending at column 13 give 13,
  // not 14.
  const testutil::Failure failures[] = {
      {"{}", "missing field `reg_session` at line 1 column 2"},
      {R"({"Reg_session":"rs1","msg":"m","instance_id":"i"})", "missing field `reg_session` at line 1 column 49"},
      {R"({"reg_session":"a","reg_session":"a"})", "duplicate field `reg_session` at line 1 column 32"},
      {R"({"reg_session":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"reg_session":7})", "invalid type: integer `7`, expected a string at line 1 column 16"},
      {R"(["rs1","bXNn"])", "invalid length 2, expected struct RegisterStartResp with 3 elements at line 1 column 13"},
      {R"(["rs1","bXNn","i",4])", "trailing characters at line 1 column 19"},
      {R"("rs1")", "invalid type: string \"rs1\", expected struct RegisterStartResp at line 1 column 5"},
      {R"({"reg_session":"rs1","msg":"m","instance_id":"i"}x)", "trailing characters at line 1 column 50"},
  };
  for (const auto& f : failures) fails_with<RegisterStartResp>(f);
}

TEST(AccountAnswers, LoginStartAndPasswordStart) {
  // The members arrive in another order than the struct declares them, so they have to be matched
  // by name. The two raw literals join into one text.
  auto login = json::from_json<LoginStartResp>(
      R"({"suite":"opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1",)"
      R"("ke2":"a2Uy","login_id":"L1","instance_id":"i1"})");
  ASSERT_TRUE(login.has_value()) << json::to_string(login.error());
  EXPECT_EQ(*login, (LoginStartResp{"L1", "a2Uy",
                                    "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1",
                                    "i1"}));
  // An answer with a single member still has an array form, with one element.
  auto pw = json::from_json<PasswordStartResp>(R"(["bXNn"])");
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(pw->msg, "bXNn");

  // In the second text three of the four members are present, and the error names the one left
  // out, at the closing brace in column 38.
  const testutil::Failure failures[] = {
      {"{}", "missing field `login_id` at line 1 column 2"},
      {R"({"login_id":"L","ke2":"k","suite":"s"})", "missing field `instance_id` at line 1 column 38"},
      {R"(["L","k","s"])", "invalid length 3, expected struct LoginStartResp with 4 elements at line 1 column 12"},
  };
  for (const auto& f : failures) fails_with<LoginStartResp>(f);
  // The empty array counts as length 0 and reports column 1, the opening bracket, as nothing was
  // read after it. The message also has to say "1 element" in the singular.
  const testutil::Failure pw_failures[] = {
      {"{}", "missing field `msg` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PasswordStartResp with 1 element at line 1 column 1"},
      {R"({"msg":"a","msg":"a"})", "duplicate field `msg` at line 1 column 16"},
  };
  for (const auto& f : pw_failures) fails_with<PasswordStartResp>(f);
}

TEST(AccountAnswers, Profile) {
  // 4294967295 is the largest value a 32-bit unsigned member can hold; the failures below try the
  // number after it.
  const Profile none{"alice@one.example", "Alice", "", std::nullopt, 4294967295u};
  struct Case {
    // An owning string, since one of the texts is put together at run time from a 64-character
    // avatar name.
    std::string text;
    Profile want;
  };
  // A left-out avatar and a null one both decode to nullopt. In the array form the null has to be
  // written, because the version after it is found by position.
  const Case cases[] = {
      {R"({"handle":"alice@one.example","display_name":"Alice","description_md":"","pv":4294967295})", none},
      {R"({"pv":4294967295,"avatar_sha256":null,"description_md":"","display_name":"Alice","handle":"alice@one.example"})",
       none},
      {R"(["alice@one.example","Alice","",null,4294967295])", none},
      {R"(["h","","md",")" + std::string(64, 'a') + R"(",0])", {"h", "", "md", std::string(64, 'a'), 0}},
      // The decoder takes any text as the avatar name.
      {R"({"handle":"h","display_name":"d","description_md":"m","avatar_sha256":"not hex","pv":1})",
       {"h", "d", "m", "not hex", 1}},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<Profile>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Written back with every key, the missing avatar as null, and read back the same.
  const std::string text = json::to_json(none);
  EXPECT_EQ(text, R"({"handle":"alice@one.example","display_name":"Alice","description_md":"","avatar_sha256":null,)"
                  R"("pv":4294967295})");
  // Reading the written text back proves that the null avatar returns as nullopt and that the
  // largest version survives; value() throws if the decode fails, which also fails the test.
  EXPECT_EQ(json::from_json<Profile>(text).value(), none);
  // As the pages get it: members in key order.
  EXPECT_EQ(json::to_json(json::to_value(Profile{"h", "d", "m", "ab", 2})),
            R"({"avatar_sha256":"ab","description_md":"m","display_name":"d","handle":"h","pv":2})");

  // For pv, an integer outside the range is an "invalid value", while a fraction or a string is an
  // "invalid type". The column is that of the value's last character: 4294967296 starts at column
  // 60 and is reported at 69. A null avatar may not be dropped from an array, so four elements are
  // too few even though the avatar is optional.
  const testutil::Failure failures[] = {
      {"{}", "missing field `handle` at line 1 column 2"},
      {R"(["h","d","m",null])", "invalid length 4, expected struct Profile with 5 elements at line 1 column 17"},
      {R"(["h","d","m",null,1,2])", "trailing characters at line 1 column 21"},
      {R"({"handle":"h","display_name":"d","display_name":"d"})", "duplicate field `display_name` at line 1 column 47"},
      {R"({"handle":"h","display_name":"d","description_md":"m"})", "missing field `pv` at line 1 column 54"},
      {R"({"handle":"h","display_name":"d","description_md":"m","pv":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {R"({"handle":"h","display_name":"d","description_md":"m","pv":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 61"},
      {R"({"handle":"h","display_name":"d","description_md":"m","pv":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 62"},
      {R"({"handle":"h","display_name":"d","description_md":"m","pv":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 62"},
      {R"({"handle":"h","display_name":"d","description_md":"m","avatar_sha256":0,"pv":1})",
       "invalid type: integer `0`, expected a string at line 1 column 71"},
  };
  for (const auto& f : failures) fails_with<Profile>(f);
}

// Here the avatar is a plain string, so unlike in Profile both a missing member and a null are
// errors.
TEST(AccountAnswers, AvatarRespNeedsItsAvatar) {
  auto got = json::from_json<AvatarResp>(R"({"pv":3,"avatar_sha256":"ff"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (AvatarResp{"ff", 3}));
  const testutil::Failure failures[] = {
      {"{}", "missing field `avatar_sha256` at line 1 column 2"},
      {R"({"pv":3})", "missing field `avatar_sha256` at line 1 column 8"},
      {R"({"pv":3,"avatar_sha256":null})", "invalid type: null, expected a string at line 1 column 28"},
      {R"(["ff"])", "invalid length 1, expected struct AvatarResp with 2 elements at line 1 column 5"},
  };
  for (const auto& f : failures) fails_with<AvatarResp>(f);
}

TEST(AccountAnswers, MeResp) {
  // The nested profile leaves out its avatar and the outer object carries an unknown member with
  // nested content; neither may disturb the decode.
  const char* body =
      R"({"account_id":"a1","handle":"alice@one","device_id":7,"instance_id":"i1","instance_name":"one",)"
      R"("profile":{"handle":"alice@one","display_name":"A","description_md":"","pv":2},"extra":{"k":[true]}})";
  auto got = json::from_json<MeResp>(body);
  ASSERT_TRUE(got.has_value()) << json::to_string(got.error());
  EXPECT_EQ(*got, (MeResp{"a1", "alice@one", 7, "i1", "one", {"alice@one", "A", "", std::nullopt, 2}}));
  // Objects and arrays may nest in either form. This text has to give the same record as the
  // object above, with null holding the avatar's place in the inner array.
  auto arr = json::from_json<MeResp>(R"(["a1","alice@one",7,"i1","one",["alice@one","A","",null,2]])");
  ASSERT_TRUE(arr.has_value()) << json::to_string(arr.error());
  EXPECT_EQ(*arr, *got);

  // The head is 44 characters long, so the device id under test starts at column 45. "-7"
  // therefore ends at 46, and both "7.5" and the quoted 7 end at 47. Changing the head shifts
  // these expected columns.
  const std::string head = R"({"account_id":"a1","handle":"h","device_id":)";
  const std::string tail = R"(,"instance_id":"i","instance_name":"n","profile":["h","d","m",null,1]})";
  // When several members are missing, the error names the first in declared order: the fourth text
  // lacks handle and instance_name, and handle is reported. A member missing from the profile is
  // reported at the inner closing brace, column 147, not at the outer one.
  const testutil::Failure failures[] = {
      {head + R"("7")" + tail, "invalid type: string \"7\", expected u32 at line 1 column 47"},
      {head + "-7" + tail, "invalid value: integer `-7`, expected u32 at line 1 column 46"},
      {head + "7.5" + tail, "invalid type: floating point `7.5`, expected u32 at line 1 column 47"},
      {R"({"account_id":"a1","device_id":7,"instance_id":"i","profile":["h","d","m",null,1]})",
       "missing field `handle` at line 1 column 82"},
      {R"({"account_id":"a","handle":"h","device_id":1,"instance_id":"i","instance_name":"n",)"
       R"("profile":{"handle":"h","display_name":"d","description_md":"m"}})",
       "missing field `pv` at line 1 column 147"},
      {R"(["a","h",1,"i","n"])", "invalid length 5, expected struct MeResp with 6 elements at line 1 column 18"},
  };
  for (const auto& f : failures) fails_with<MeResp>(f);
}

// Compares member by member because SessionResp has no equality operator; the token is a
// SecretString and is read through view(). The label tells which form of the text failed, as
// several tests and forms share this helper.
void expect_session(const SessionResp& got, std::string_view token, std::string_view what) {
  EXPECT_EQ(got.session_token.view(), token) << what;
  EXPECT_EQ(got.account_id, "acc-1") << what;
  EXPECT_EQ(got.handle, "alice@one.example") << what;
  EXPECT_EQ(got.device_id, 4294967295u) << what;
  EXPECT_EQ(got.instance_id, "inst-1") << what;
}

// Left without braces so that the login finish test can put the kind tag before or after these
// members. The values have to stay in step with expect_session, which spells out all but the
// token.
constexpr const char* kSessionMembers =
    R"("session_token":"tok-1","account_id":"acc-1","handle":"alice@one.example","device_id":4294967295,)"
    R"("instance_id":"inst-1")";

TEST(AccountAnswers, SessionResp) {
  const std::string object = std::string("{") + kSessionMembers + "}";
  auto direct = json::from_json<SessionResp>(object);
  ASSERT_TRUE(direct.has_value()) << json::to_string(direct.error());
  expect_session(*direct, "tok-1", "object");
  // Buffered first, as a caller that learns the type later would.
  auto content = json::parse_content(object);
  // Parsing into a content value and decoding from it must give the same session as decoding the
  // text directly. The content is moved into the decoder, so it is not used again afterwards.
  ASSERT_TRUE(content.has_value());
  auto buffered = json::from_content<SessionResp>(std::move(*content));
  ASSERT_TRUE(buffered.has_value()) << json::to_string(buffered.error());
  expect_session(*buffered, "tok-1", "buffered");
  auto arr = json::from_json<SessionResp>(R"(["tok-1","acc-1","alice@one.example",4294967295,"inst-1"])");
  ASSERT_TRUE(arr.has_value());
  expect_session(*arr, "tok-1", "array");

  // The last text goes one past the 32-bit maximum that the passing texts use, so together they
  // fix the limit from both sides.
  const testutil::Failure failures[] = {
      {"{}", "missing field `session_token` at line 1 column 2"},
      {R"({"session_token":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"(["t","a","h",1])", "invalid length 4, expected struct SessionResp with 5 elements at line 1 column 14"},
      {R"({"session_token":"t","account_id":"a","handle":"h","device_id":4294967296,"instance_id":"i"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 73"},
  };
  for (const auto& f : failures) fails_with<SessionResp>(f);
}

TEST(AccountAnswers, LoginFinishResp) {
  using login_finish::Reauthenticated;
  using login_finish::Unknown;
  // The tag may stand first or last. In the second text an unknown member holds an object with its
  // own "kind": 1, which must not be taken for the tag or counted as a duplicate, since only the
  // outermost level matters.
  const std::string session_first = std::string(R"({"kind":"session",)") + kSessionMembers + "}";
  const std::string session_last = std::string("{") + kSessionMembers + R"(,"extra":[{"kind":1}],"kind":"session"})";
  for (const auto& text : {session_first, session_last}) {
    auto got = json::from_json<LoginFinishResp>(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << json::to_string(got.error());
    // The index is asserted before std::get, which would throw if another alternative were held;
    // index 0 is the session.
    ASSERT_EQ(got->index(), 0u) << text;
    expect_session(std::get<SessionResp>(*got), "tok-1", text);
  }
  struct Case {
    const char* text;
    LoginFinishResp want;
  };
  // A tag that is not one of the listed names falls to alternative 2 through other(2), whatever
  // its members hold. Tags match exactly: "Session" differs in case and "session-x" only begins
  // like a known one, so both become Unknown. In the array form the tag is the first element and
  // the members follow it.
  const Case cases[] = {
      {R"({"login_id":"x","kind":"reauthenticated"})", Reauthenticated{"x"}},
      {R"({"kind":"reauthenticated","login_id":"x","session_token":5})", Reauthenticated{"x"}},
      {R"(["reauthenticated","x"])", Reauthenticated{"x"}},
      {R"({"kind":"device_replaced","detail":"…"})", Unknown{}},
      {R"({"detail":{"nested":[1,2]},"kind":"Session"})", Unknown{}},
      {R"({"kind":"unknown"})", Unknown{}},
      {" {\"kind\":\"\u0073ession-x\"} \n", Unknown{}},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<LoginFinishResp>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    ASSERT_EQ(got->index(), c.want.index()) << c.text;
    // The variants cannot be compared whole, as SessionResp has no equality. Index 1 is the only
    // alternative in this table with content to compare; for Unknown the index says everything.
    if (c.want.index() == 1) {
      EXPECT_EQ(std::get<1>(*got), std::get<1>(c.want)) << c.text;
    }
  }

  // A second tag is refused at the end of its name, column 24 in the fourth text, even if it
  // repeats the same value or the first tag was an unknown one. The tag is not counted as an
  // element, so an array holding nothing else has length 0. Once the tag has picked an
  // alternative, the missing members of that alternative are reported as they would be for a plain
  // struct.
  const testutil::Failure failures[] = {
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"login_id":"x"})", "missing field `kind` at line 1 column 16"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"session","kind":"session"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"login_id":"x","kind":"reauthenticated","kind":"reauthenticated"})",
       "duplicate field `kind` at line 1 column 48"},
      {R"({"kind":"reauthenticated","kind":"device_replaced"})", "duplicate field `kind` at line 1 column 32"},
      {R"({"kind":"device_replaced","detail":1,"kind":"other"})", "duplicate field `kind` at line 1 column 43"},
      {R"({"kind":"session","account_id":"a","handle":"h","device_id":1,"instance_id":"i"})",
       "missing field `session_token` at line 1 column 80"},
      {R"({"kind":"reauthenticated"})", "missing field `login_id` at line 1 column 26"},
      {R"(["reauthenticated"])",
       "invalid length 0, expected struct variant LoginFinishResp::Reauthenticated with 1 element at line 1 column 18"},
      {R"("session")", "invalid type: string \"session\", expected internally tagged enum LoginFinishResp at line 1 column 9"},
      {R"({"kind":"reauthenticated","login_id":"x"} x)", "trailing characters at line 1 column 43"},
  };
  for (const auto& f : failures) fails_with<LoginFinishResp>(f);
}

TEST(AccountAnswers, IdTokenResp) {
  // The members around the token are unknown to this struct and are skipped; only the token is
  // kept, and it is read through view().
  auto got = json::from_json<IdTokenResp>(R"({"aud":"g.example","token":"eyJ.x.y","exp":5})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->token.view(), "eyJ.x.y");
  auto arr = json::from_json<IdTokenResp>(R"(["eyJ"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->token.view(), "eyJ");
  // The last text has one closing brace too many: the object itself is complete at column 13, so
  // the error falls on column 14.
  const testutil::Failure failures[] = {
      {R"({"aud":"g"})", "missing field `token` at line 1 column 11"},
      {R"({"token":"a","token":"a"})", "duplicate field `token` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct IdTokenResp with 1 element at line 1 column 1"},
      {R"({"token":"a"}})", "trailing characters at line 1 column 14"},
  };
  for (const auto& f : failures) fails_with<IdTokenResp>(f);
}

// --- bodies ---

constexpr const char* kKey = "Ay5XkQ2c3lHqYv0e6Y6mB0PzZqz4m3Jm1kH7lq9cW0o";
// 64 bytes, the size of an Ed25519 signature, take 86 characters in base64url without padding: 512
// bits at 6 per character, rounded up.
const std::string kSig = std::string(86, 'S');

// Compares whole texts rather than decoded values, so a changed member order, a stray space or an
// optional member written as null makes the test fail.
TEST(AccountBodies, ExactBytes) {
  const NewDevice dev{kKey, std::nullopt, std::nullopt, kSig};
  const DeviceResume resume{1, kSig};
  const DeviceProof proof{1700000000, kSig};
  // The two unset optional members of the device must leave no trace in the text, neither a key
  // nor a null.
  const std::string dev_text = std::string(R"({"device_key":")") + kKey + R"(","sig":")" + kSig + R"("})";
  const std::string resume_text = R"({"device_id":1,"sig":")" + kSig + R"("})";
  const std::string proof_text = R"({"ts":1700000000,"sig":")" + kSig + R"("})";
  const std::string suite = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The structs are filled by position, so swapping two string members in a declaration would
  // still compile; the expected texts catch it. The two "both devices" entries hold the device
  // objects in opposite orders, one for each endpoint. Unset optionals vanish, whereas the plain
  // flags are written even when false. Quotes and line breaks are escaped, but the accented letter
  // goes out as it is.
  const Case cases[] = {
      {"register start", json::to_json(RegisterStartReq{"alice", "CODE-1", "bXNn"}),
       R"({"handle":"alice","reg_code":"CODE-1","msg":"bXNn"})"},
      {"register finish, both devices",
       json::to_json(RegisterFinishReq{"rs", "alice", "C", "dXA", "Desk \"1\"", dev, resume, suite}),
       R"({"reg_session":"rs","handle":"alice","reg_code":"C","upload":"dXA","device_name":"Desk \"1\"",)"
       R"("new_device":)" +
           dev_text + R"(,"resume":)" + resume_text + R"(,"suite":")" + suite + R"("})"},
      {"register finish, bare", json::to_json(RegisterFinishReq{"rs", "alice", "C", "dXA", "d", {}, {}, {}}),
       R"({"reg_session":"rs","handle":"alice","reg_code":"C","upload":"dXA","device_name":"d"})"},
      {"login start without a device key", json::to_json(LoginStartReq{"alice@one", "a2Ux", std::nullopt}),
       R"({"handle":"alice@one","ke1":"a2Ux"})"},
      {"login start with a proof", json::to_json(LoginStartReq{"alice@one", "a2Ux", proof}),
       R"({"handle":"alice@one","ke1":"a2Ux","device_proof":)" + proof_text + "}"},
      {"login finish, no devices", json::to_json(LoginFinishReq{"L1", "a2Uz", "d", {}, {}, false, true}),
       R"({"login_id":"L1","ke3":"a2Uz","device_name":"d","replace_device":false,"reauth":true})"},
      {"login finish, both devices", json::to_json(LoginFinishReq{"L1", "a2Uz", "d", resume, dev, true, false}),
       R"({"login_id":"L1","ke3":"a2Uz","device_name":"d","resume":)" + resume_text + R"(,"new_device":)" + dev_text +
           R"(,"replace_device":true,"reauth":false})"},
      {"password start", json::to_json(PasswordStartReq{"L2", "bXNn"}), R"({"login_id":"L2","msg":"bXNn"})"},
      {"password finish", json::to_json(PasswordFinishReq{"L2", "dXA", proof, suite}),
       R"({"login_id":"L2","upload":"dXA","device_proof":)" + proof_text + R"(,"suite":")" + suite + R"("})"},
      {"profile update", json::to_json(ProfileUpdateReq{"Alice \u00e9", "line1\nline2"}),
       "{\"display_name\":\"Alice \u00e9\",\"description_md\":\"line1\\nline2\"}"},
      {"device delete", json::to_json(DeviceDeleteReq{DeviceProof{0, kSig}}),
       R"({"device_proof":{"ts":0,"sig":")" + kSig + R"("}})"},
      {"proof with a negative time", json::to_json(DeviceProof{-5, "s"}), R"({"ts":-5,"sig":"s"})"},
      {"new device with every member", json::to_json(NewDevice{"k", "ik", 4294967295u, "s"}),
       R"({"device_key":"k","identity_key":"ik","registration_id":4294967295,"sig":"s"})"},
  };
  // The name is printed with a mismatch, as the long texts alone would not tell which body
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Appending to a buffer that already holds text leaves that text alone.
  std::string buf = "prefix:";
  // append_json adds to the end of the caller's buffer instead of replacing its content, so a body
  // can be built up behind other text.
  json::append_json(buf, PasswordStartReq{"L", "m"});
  EXPECT_EQ(buf, R"(prefix:{"login_id":"L","msg":"m"})");
}

}  // namespace
}  // namespace core::wire
