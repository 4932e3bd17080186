// The JSON forms of the status, update and state records: text in
// declaration order, values with their members sorted by key.
#include <gtest/gtest.h>

#include "core/view/state.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/update/state.hpp"
#include "json/record.hpp"

namespace core::view::brindle_case_core_view_records_test {
namespace {

// Writes the record straight through its codec, which keeps the members in declaration order.
// Expectations built on this helper break when fields are reordered.
template <class T>
std::string text(const T& v) {
  return json::to_json(v);
}
// Goes through a json::Value first, which sorts the members by name. Reordering a declaration
// leaves these expectations alone, while renaming a member does not.
template <class T>
std::string value(const T& v) {
  return json::to_json(json::to_value(v));
}

wire::Profile alice_profile() { return {"alice@example.org", "Alice", "hi", std::nullopt, 3}; }

// The application status and login tests both use this session, so a change to these values has to
// be followed in their expected texts.
SessionView alice_session() {
  return {"alice@example.org", "acc1", 7, "https://example.org", "inst1", alice_profile()};
}

// Three variants carry handle and origin and three carry nothing but the tag. In text form the tag
// always comes first, whatever members follow.
TEST(ProfileStatusJson, EveryVariant) {
  struct Case {
    ProfileStatus status;
    const char* text;
  };
  const Case cases[] = {
      {profile_status::Fresh{}, R"({"state":"fresh"})"},
      {profile_status::BoundLoggedOut{"a@x.org", "https://x.org"},
       R"({"state":"bound_logged_out","handle":"a@x.org","origin":"https://x.org"})"},
      {profile_status::LoggedIn{"a@x.org", "https://x.org"},
       R"({"state":"logged_in","handle":"a@x.org","origin":"https://x.org"})"},
      {profile_status::Damaged{}, R"({"state":"damaged"})"},
      {profile_status::OlderCopy{}, R"({"state":"older_copy"})"},
      {profile_status::Replaced{"a@x.org", "https://x.org"},
       R"({"state":"replaced","handle":"a@x.org","origin":"https://x.org"})"},
  };
  // The table holds whole texts, so an extra, missing or misplaced member fails the case.
  for (const auto& c : cases) EXPECT_EQ(text(c.status), c.text);
  // As a value the tag sorts among the members.
  EXPECT_EQ(value(ProfileStatus(profile_status::LoggedIn{"a@x.org", "https://x.org"})),
            R"({"handle":"a@x.org","origin":"https://x.org","state":"logged_in"})");
}

// Two unset optionals behave differently: session is written as null, home is left out. A reader
// of the answer must therefore not expect a home member to be there.
TEST(AppStatusJson, WithoutHomeAndSession) {
  AppStatus s{"1.2.3", false, profile_status::Fresh{}, std::nullopt, Settings{}, false, std::nullopt};
  EXPECT_EQ(value(s),
            R"({"profile":{"state":"fresh"},"session":null,)"
            R"("settings":{"language":"system","mic_device_id":null,"speaker_device_id":null},)"
            R"("test_hooks":false,"version":"1.2.3","wer_answered":false})");
  // The sorted form was compared whole above; this covers the direct writer, which has to leave
  // the member out as well.
  EXPECT_EQ(text(s).find("\"home\""), std::string::npos);
}

TEST(AppStatusJson, WithHomeAndSession) {
  // Both nullopt values belong to nested records: the unset speaker and lan must appear as null,
  // even though the outer record drops an unset home.
  AppStatus s{"1.2.3",
              true,
              profile_status::LoggedIn{"alice@example.org", "https://example.org"},
              alice_session(),
              Settings{Language::Fr, "mic-1", std::nullopt},
              true,
              HomeView{"Home", proto::links::HostRef{"https://example.org", "example.org", 443, "pin1", std::nullopt}}};
  // Two members named profile occur, one holding the profile's state and one inside the session
  // holding the user's details. The full text fixes which is which.
  EXPECT_EQ(text(s),
            R"({"version":"1.2.3","test_hooks":true,)"
            R"("profile":{"state":"logged_in","handle":"alice@example.org","origin":"https://example.org"},)"
            R"("session":{"handle":"alice@example.org","account_id":"acc1","device_id":7,)"
            R"("origin":"https://example.org","instance_id":"inst1",)"
            R"("profile":{"handle":"alice@example.org","display_name":"Alice","description_md":"hi",)"
            R"("avatar_sha256":null,"pv":3}},)"
            R"("settings":{"language":"fr","mic_device_id":"mic-1","speaker_device_id":null},)"
            R"("wer_answered":true,)"
            R"("home":{"label":"Home","host":{"origin":"https://example.org","host":"example.org",)"
            R"("port":443,"pin":"pin1","lan":null}}})");
  // home is passed as the optional itself: one that holds a record gives that record directly,
  // with no wrapper around it. The nested host is sorted too, so lan comes before origin.
  EXPECT_EQ(value(s.home),
            R"({"host":{"host":"example.org","lan":null,"origin":"https://example.org","pin":"pin1","port":443},)"
            R"("label":"Home"})");
}

TEST(LoginResultJson, Variants) {
  // Members that are not optional are written even at their defaults, here as 0 and an empty
  // string.
  EXPECT_EQ(value(LoginResult(login_result::DeviceExists{})),
            R"({"created_at":0,"device_name":"","kind":"device_exists"})");
  EXPECT_EQ(text(LoginResult(login_result::DeviceExists{"laptop", 1700000000})),
            R"({"kind":"device_exists","device_name":"laptop","created_at":1700000000})");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // checks the tag and the start of the session, whose full form the status test covers.
  auto ok = text(LoginResult(login_result::Ok{alice_session()}));
  EXPECT_EQ(ok.rfind(R"({"kind":"ok","session":{"handle":"alice@example.org",)", 0), 0u) << ok;
}

// The outer kind is a member whose value is itself a tagged object, so the word appears at two
// levels with different meanings: first an object, then the tag's text.
TEST(ParsedLinkJson, KindInsideKind) {
  proto::links::HostRef host{"https://x.org", "x.org", 443, std::nullopt, std::nullopt};
  EXPECT_EQ(value(proto::links::ParsedLink{host, proto::links::Signup{"REG", std::nullopt}}),
            R"({"host":{"host":"x.org","lan":null,"origin":"https://x.org","pin":null,"port":443},)"
            R"("kind":{"code":"REG","invite":null,"kind":"signup"}})");
  // Invite and Short have the same single member, so the tag alone tells them apart.
  EXPECT_EQ(text(proto::links::LinkKind(proto::links::Invite{"abc"})), R"({"kind":"invite","code":"abc"})");
  EXPECT_EQ(text(proto::links::LinkKind(proto::links::Short{"s1"})), R"({"kind":"short","code":"s1"})");
}

TEST(GuildViewJson, StaleOnlyWhenMarked) {
  // The last two empty initialisers of the guild have no counterpart in the expected texts: unset,
  // they are left out, while icon_sha256 is written as null.
  const wire::GuildFull full{wire::Guild{"g1", "G", {}, "", "u0", {}, {}}, {}, {}, {}, {}};
  GuildView live{"https://g.org", true, "u1", full, std::nullopt};
  // A live guild must carry no stale member at all, not even null or false.
  EXPECT_EQ(text(live), R"({"host":"https://g.org","host_pinned":true,"my_user_id":"u1",)"
                        R"("full":{"guild":{"id":"g1","name":"G","icon_sha256":null,"description":"","owner_id":"u0"},)"
                        R"("channels":[],"roles":[],"members":[],"voice_states":[]}})");
  GuildView stale = live;
  // Once set, the mark appears and sorts behind my_user_id. Working on a copy keeps every other
  // member equal to the live case.
  stale.stale = true;
  EXPECT_EQ(value(stale), R"({"full":{"channels":[],"guild":{"description":"","icon_sha256":null,"id":"g1",)"
                          R"("name":"G","owner_id":"u0"},"members":[],"roles":[],"voice_states":[]},)"
                          R"("host":"https://g.org","host_pinned":true,"my_user_id":"u1","stale":true})");
}

TEST(InvitePreviewViewJson, Members) {
  // The empty braces leave the icon and the expiry unset, and both come out as null. The origin
  // stands in the host and in the preview, because the two are separate records.
  InvitePreviewView v{proto::links::HostRef{"https://g.org", "g.org", 443, std::nullopt, std::nullopt},
                      wire::InvitePreview{"c", "g1", "G", {}, 3, {}, "https://g.org", true}, false};
  EXPECT_EQ(value(v), R"({"already_member":false,"host":{"host":"g.org","lan":null,"origin":"https://g.org",)"
                      R"("pin":null,"port":443},"preview":{"admin_readable":true,"code":"c","expires_at":null,)"
                      R"("guild_id":"g1","guild_name":"G","icon_sha256":null,"member_count":3,"origin":"https://g.org"}})");
}

TEST(InstanceProbeJson, Variants) {
  EXPECT_EQ(text(InstanceProbe(instance_probe::Unconfigured{})), R"({"kind":"unconfigured"})");
  // An empty detail is still written, so a reader finds the member in every error answer, with or
  // without an explanation.
  EXPECT_EQ(text(InstanceProbe(instance_probe::Error{"https://x.org", ProbeFailure::HttpStatus, ""})),
            R"({"kind":"error","origin":"https://x.org","code":"http_status","detail":""})");
  // A role outside the known ones has a text of its own, so the list keeps its length and order
  // when such a role is present.
  const wire::Healthz h{true, "vizariz", "0.9.1", 1, "x.org", {wire::HostRole::Community, wire::HostRole::Unknown},
                        false};
  EXPECT_EQ(text(InstanceProbe(instance_probe::Ok{"https://x.org", h, 42})),
            R"({"kind":"ok","origin":"https://x.org","healthz":{"ok":true,"service":"vizariz","version":"0.9.1",)"
            R"("proto":1,"name":"x.org","roles":["community","unknown"],"test_hooks":false},"elapsed_ms":42})");
}

TEST(SmallRecordsJson, Forms) {
  EXPECT_EQ(value(WerStatus{true, false}), R"({"answered":true,"excluded":false})");
  EXPECT_EQ(value(ExportResult{true, 1234}), R"({"saved":true,"size":1234})");
  // The record is filled by position and several neighbours are booleans, so swapping two
  // declarations would still compile; the named members in the expected text show where each value
  // went.
  EXPECT_EQ(text(AppInfo{"1.0.0", false, true, 54321, "120.0", "fr", false}),
            R"({"version":"1.0.0","test_hooks":false,"e2ee":true,"relay_port":54321,)"
            R"("webview2_version":"120.0","ui_language":"fr","webview_muted":false})");
  // A record with one enumeration member stays an object; it does not shrink to the bare string.
  EXPECT_EQ(text(LaunchOutcome{OpenOutcome::Suppressed}), R"({"outcome":"suppressed"})");
  EXPECT_EQ(text(LaunchError{LaunchError::Code::LaunchFailed}), R"({"code":"launch_failed"})");
  EXPECT_EQ(value(LaunchError{LaunchError::Code::InvalidUrl}), R"({"code":"invalid_url"})");
}

// A list of enumerators becomes an array of their texts, so one comparison covers a whole
// enumeration. A new enumerator has to be added to these lists by hand.
TEST(EnumJson, Texts) {
  EXPECT_EQ(text(std::vector<Language>{Language::System, Language::Fr, Language::En}), R"(["system","fr","en"])");
  EXPECT_EQ(text(std::vector<MediaKind>{MediaKind::Avatar, MediaKind::Attachment}), R"(["avatar","attachment"])");
  EXPECT_EQ(text(std::vector<OpenOutcome>{OpenOutcome::Opened, OpenOutcome::Declined, OpenOutcome::Suppressed}),
            R"(["opened","declined","suppressed"])");
  using enum ProbeFailure;
  EXPECT_EQ(text(std::vector<ProbeFailure>{Config, Resolve, Blocked, Connect, Tls, Timeout, HttpStatus, Body, Mismatch}),
            R"(["config","resolve","blocked","connect","tls","timeout","http_status","body","mismatch"])");
  EXPECT_EQ(text(std::vector<HostConnState>{HostConnState::Connecting, HostConnState::Ready,
                                            HostConnState::Reconnecting, HostConnState::Failed,
                                            HostConnState::Closed}),
            R"(["connecting","ready","reconnecting","failed","closed"])");
  EXPECT_EQ(text(std::vector<VoiceConnState>{VoiceConnState::Connecting, VoiceConnState::Connected,
                                             VoiceConnState::Reconnecting, VoiceConnState::Left,
                                             VoiceConnState::Error}),
            R"(["connecting","connected","reconnecting","left","error"])");
}

TEST(VoiceJson, SessionAndRelayStatus) {
  // The nested guild shows both orders at once: GuildRef declares host first, while in the sorted
  // form guild_id comes before host.
  VoiceSession s{"ws://127.0.0.1:5000/abc/def", "tok", "sess", GuildRef{"https://g.org", "g1"}, "c1"};
  EXPECT_EQ(text(s),
            R"({"relay_url":"ws://127.0.0.1:5000/abc/def","lk_token":"tok","session_id":"sess",)"
            R"("guild":{"host":"https://g.org","guild_id":"g1"},"channel_id":"c1"})");
  EXPECT_EQ(value(s),
            R"({"channel_id":"c1","guild":{"guild_id":"g1","host":"https://g.org"},"lk_token":"tok",)"
            R"("relay_url":"ws://127.0.0.1:5000/abc/def","session_id":"sess"})");
  // Each state has its own members besides the tag, so a reader must look at kind before it asks
  // for relay_url, token or detail.
  EXPECT_EQ(text(VoiceRelayStatus(voice_relay_status::Unconfigured{})), R"({"kind":"unconfigured"})");
  EXPECT_EQ(text(VoiceRelayStatus(voice_relay_status::Ready{"ws://127.0.0.1:1/a/b", "t"})),
            R"({"kind":"ready","relay_url":"ws://127.0.0.1:1/a/b","token":"t"})");
  EXPECT_EQ(text(VoiceRelayStatus(voice_relay_status::Error{"no relay"})), R"({"kind":"error","detail":"no relay"})");
}

TEST(CoreErrorJson, TextAndValueOrder) {
  struct Case {
    CoreError error;
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {CoreError{CoreErrorCode::Internal, std::nullopt, std::nullopt}, R"({"code":"internal","server":null,"detail":null})",
       R"({"code":"internal","detail":null,"server":null})"},
      {CoreError{CoreErrorCode::Server, net::ApiErrorCode::NotFound, std::nullopt}, R"({"code":"server","server":"not_found","detail":null})",
       R"({"code":"server","detail":null,"server":"not_found"})"},
      {CoreError{CoreErrorCode::Network, std::nullopt, "say \"hi\"\\\n\x01"},
       R"({"code":"network","server":null,"detail":"say \"hi\"\\\n\u0001"})",
       R"({"code":"network","detail":"say \"hi\"\\\n\u0001","server":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.error), c.text);
    EXPECT_EQ(value(c.error), c.value);
  }
  // Walks the table itself, so a new entry is tested without touching this loop. The JSON text and
  // code_text must agree for each code.
  for (const auto& [code, wire] : kCoreErrorCodeTexts) {
    EXPECT_EQ(text(code), "\"" + std::string(wire) + "\"");
    EXPECT_EQ(wire, code_text(code));
  }
}

}  // namespace
}  // namespace core::view

namespace core::update::brindle_case_core_view_records_test {
namespace {

using core::view::brindle_case_core_view_records_test::text;
using core::view::brindle_case_core_view_records_test::value;

TEST(UpdateJson, StateVariants) {
  EXPECT_EQ(value(UpdateState(update_state::Unconfigured{})), R"({"state":"unconfigured"})");
  // This is the form check gives when nothing is published: the running version is known and
  // latest stays null.
  EXPECT_EQ(value(UpdateState(update_state::UpToDate{"1.0.0", std::nullopt})),
            R"({"current":"1.0.0","latest":null,"state":"up_to_date"})");
  EXPECT_EQ(value(UpdateState(update_state::Failed{UpdateFailure::BadSignature})),
            R"({"reason":"bad_signature","state":"failed"})");
  // The notes are filled in the order fr, en. The strings equal their member names, so a swap of
  // the two languages would be visible in the output.
  UpdateOffer offer{"1.1.0", "1.0.0", 1000, UpdateNotes{"fr", "en"}, false};
  EXPECT_EQ(value(UpdateState(update_state::Available{offer})),
            R"({"offer":{"current":"1.0.0","notes":{"en":"en","fr":"fr"},"size":1000,"staged":false,)"
            R"("version":"1.1.0"},"state":"available"})");
  // On its own the offer has no state tag; the tag belongs to the variant, which holds the offer
  // as a nested member.
  EXPECT_EQ(text(offer), R"({"version":"1.1.0","current":"1.0.0","size":1000,"notes":{"fr":"fr","en":"en"},"staged":false})");
}

TEST(UpdateJson, StepResults) {
  // A refused step has the same shape as a failed check, reason plus state, so both can be read in
  // the same way.
  EXPECT_EQ(value(UpdateStepResult(step_result::Failed{UpdateFailure::InCall})), R"({"reason":"in_call","state":"failed"})");
  EXPECT_EQ(value(UpdateStepResult(step_result::Ok{"1.1.0"})), R"({"state":"ok","version":"1.1.0"})");
}

TEST(UpdateJson, FailureTexts) {
  using enum UpdateFailure;
  // All reasons share one enumeration, whichever step gives them. NotPortable and Handover are
  // covered here although the operations in ops.cpp do not produce them.
  EXPECT_EQ(text(std::vector<UpdateFailure>{Unreachable, Untrusted, BadManifest, BadSignature, BadPackage, Disk, InCall,
                                            Busy, NoUpdate, NotStaged, Downgrade, NotPortable, Handover}),
            R"(["unreachable","untrusted","bad_manifest","bad_signature","bad_package","disk","in_call",)"
            R"("busy","no_update","not_staged","downgrade","not_portable","handover"])");
}

TEST(UpdateJson, StatusView) {
  EXPECT_EQ(value(UpdateStatusView{"1.0.0", std::nullopt, std::nullopt}),
            R"({"current":"1.0.0","last_result":null,"staged":null})");
  // reason and notes are both unset, yet only reason shows up, as null; notes is left out. The
  // time needs more than 32 bits and must come out digit for digit.
  UpdateResult r{true, "1.0.0", "1.1.0", false, std::nullopt, 1700000000000, std::nullopt};
  EXPECT_EQ(text(r), R"({"ok":true,"from":"1.0.0","to":"1.1.0","rolled_back":false,"reason":null,"at_ms":1700000000000})");
  // With notes set, the member appears and sorts between from and ok. The two languages are
  // reordered as well, en before fr.
  r.notes = UpdateNotes{"a", "b"};
  r.reason = "rollback";
  EXPECT_EQ(value(UpdateStatusView{"1.1.0", "1.2.0", r}),
            R"({"current":"1.1.0","last_result":{"at_ms":1700000000000,"from":"1.0.0","notes":{"en":"b","fr":"a"},)"
            R"("ok":true,"reason":"rollback","rolled_back":false,"to":"1.1.0"},"staged":"1.2.0"})");
}

}  // namespace
}  // namespace core::update
