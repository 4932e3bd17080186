// The account session kept in the credential store: its text, how it reads
// back, and that no buffer of its text is released unwiped.
#include "core/account/stored.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/freed_watch.hpp"
#include "core/wire/test_util.hpp"
#include "keystore/testing/memory_store.hpp"

namespace core {
namespace {

using keystore::testing::MemoryStore;
using wire::testutil::fails_with;

// Becomes the middle part of the entry name, so the tests below spell that entry as
// `vellum/p1/session`.
constexpr std::string_view kProfile = "p1";

// The baseline record. The JSON texts in Decodes and the binding in the matching test repeat these
// values literally, so a change here has to be made there too.
account::StoredSession alice(std::string_view token = "tok-1") {
  return {base::SecretString(token), "acc-1", "alice@one.example", 7, "inst-1", "https://one.example"};
}

// Compares field by field without stopping at the first mismatch, so one run shows every field
// that differs. A field added to the record has to be added here by hand, or the round trips would
// not notice its loss.
void expect_same(const account::StoredSession& got, const account::StoredSession& want, std::string_view what) {
  EXPECT_EQ(got.token.view(), want.token.view()) << what;
  EXPECT_EQ(got.account_id, want.account_id) << what;
  EXPECT_EQ(got.handle, want.handle) << what;
  EXPECT_EQ(got.device_id, want.device_id) << what;
  EXPECT_EQ(got.instance_id, want.instance_id) << what;
  EXPECT_EQ(got.origin, want.origin) << what;
}

TEST(AccountStoredSession, Decodes) {
  struct Case {
    std::string text;
    account::StoredSession want;
  };
  const std::string ordered =
      R"({"token":"tok-1","account_id":"acc-1","handle":"alice@one.example","device_id":7,"instance_id":"inst-1",)"
      R"("origin":"https://one.example"})";
  // The rows cover member order, unknown members (nested ones too), the positional array form and
  // trailing whitespace. `Token` with a capital counts as unknown, which is why its number 5
  // neither clashes with `token` nor fails as a non-string. Empty strings and a device id of 0 are
  // accepted as values, and 4294967295 is the largest id that fits 32 bits.
  Case cases[] = {
      {ordered, alice()},
      {R"({"origin":"https://one.example","device_id":7,"instance_id":"inst-1","handle":"alice@one.example",)"
       R"("account_id":"acc-1","token":"tok-1"})",
       alice()},
      {R"({"extra":{"a":[1,2,{"b":null}]},"token":"tok-1","account_id":"acc-1","handle":"alice@one.example",)"
       R"("device_id":7,"instance_id":"inst-1","origin":"https://one.example","Token":5})",
       alice()},
      {R"(["tok-1","acc-1","alice@one.example",7,"inst-1","https://one.example"])", alice()},
      {ordered + " \n", alice()},
      {R"(["","a","",0,"i","o"])", {base::SecretString(""), "a", "", 0, "i", "o"}},
      {R"(["t","a","h",4294967295,"i","o"])", {base::SecretString("t"), "a", "h", 4294967295u, "i", "o"}},
      // Escapes in the token decode like any other text.
      {R"(["t\u0041\"k","a","h",1,"i","o"])", {base::SecretString("tA\"k"), "a", "h", 1, "i", "o"}},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<account::StoredSession>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    expect_same(*got, c.want, c.text);
  }
}

TEST(AccountStoredSession, Refuses) {
  // `head` is 55 characters long, so the device id starts at column 56 and the type and range
  // errors point at its last character: `"7"` ends at 58, `null` at 59, `-1` at 57 and
  // `4294967296` at 65. Renaming a member in `head` shifts all of these columns.
  const std::string head = R"({"token":"t","account_id":"a","handle":"h","device_id":)";
  const std::string tail = R"(,"instance_id":"i","origin":"o"})";
  // The columns show when a fault is noticed. A repeated `handle` is refused at the end of its
  // second key (51), before its value, while a missing member is only known at the closing brace
  // (75). A number written as `7.0` or `7e0` is refused although its value is whole, and the
  // message shows both as `7.0`. An array with a seventh element fails at that element, column 24.
  const wire::testutil::Failure failures[] = {
      {R"({"token":"t","account_id":"a","handle":"h","handle":"h","device_id":1,"instance_id":"i","origin":"o"})",
       "duplicate field `handle` at line 1 column 51"},
      {R"({"token":"t","account_id":"a","handle":"h","device_id":1,"instance_id":"i"})",
       "missing field `origin` at line 1 column 75"},
      {R"({"account_id":"a","handle":"h","device_id":1,"instance_id":"i"})",
       "missing field `token` at line 1 column 63"},
      {head + R"("7")" + tail, "invalid type: string \"7\", expected u32 at line 1 column 58"},
      {head + "7.0" + tail, "invalid type: floating point `7.0`, expected u32 at line 1 column 58"},
      {head + "7e0" + tail, "invalid type: floating point `7.0`, expected u32 at line 1 column 58"},
      {head + "null" + tail, "invalid type: null, expected u32 at line 1 column 59"},
      {head + "-1" + tail, "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {head + "4294967296" + tail, "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
      {R"({"token":"t","account_id":"a","handle":null})", "invalid type: null, expected a string at line 1 column 43"},
      {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"(["t","a","h",1,"i"])", "invalid length 5, expected struct StoredSession with 6 elements at line 1 column 18"},
      {R"(["t","a","h",1,"i","o","x"])", "trailing characters at line 1 column 24"},
      {R"(["t","a","h",1,"i","o"]x)", "trailing characters at line 1 column 24"},
      {R"("t")", "invalid type: string \"t\", expected struct StoredSession at line 1 column 3"},
  };
  for (const auto& f : failures) fails_with<account::StoredSession>(f);
}

TEST(AccountStoredSession, EncodesInDeclarationOrder) {
  // The input is spaced and in another order than the struct, so the exact text expected below can
  // only come from the encoder, not from echoing the input. The quote inside the token has to be
  // escaped again on the way out.
  auto rec = json::from_json<account::StoredSession>(
      R"({ "origin" : "https://one.example", "device_id" : 4294967295, "instance_id":"inst-1", )"
      R"("handle":"alice@one.example","account_id":"acc-1","token":"to\"k"})");
  ASSERT_TRUE(rec.has_value()) << json::to_string(rec.error());
  const json::SecretText text = account::encode_stored_session(*rec);
  EXPECT_EQ(text.view(), R"({"token":"to\"k","account_id":"acc-1","handle":"alice@one.example",)"
                         R"("device_id":4294967295,"instance_id":"inst-1","origin":"https://one.example"})");
  auto back = json::from_json<account::StoredSession>(text.view());
  ASSERT_TRUE(back.has_value());
  expect_same(*back, *rec, "round trip");
}

TEST(AccountStoredSession, MatchesTheBindingByHandleOriginAndInstance) {
  // Filled by position: the binding starts with the instance id, whereas the session record starts
  // with the token and has the instance id fifth.
  const profile::Binding b{"inst-1", "acc-1", "alice@one.example", "https://one.example"};
  struct Case {
    const char* name;
    account::StoredSession s;
    bool match;
  };
  Case cases[] = {
      {"same", alice(), true},
      {"another account id", {base::SecretString("t"), "acc-2", "alice@one.example", 9, "inst-1", "https://one.example"},
       true},
      {"handle in another case",
       {base::SecretString("t"), "acc-1", "Alice@one.example", 7, "inst-1", "https://one.example"}, false},
      {"another origin", {base::SecretString("t"), "acc-1", "alice@one.example", 7, "inst-1", "https://One.example"},
       false},
      {"another instance", {base::SecretString("t"), "acc-1", "alice@one.example", 7, "inst-2", "https://one.example"},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::matches_binding(c.s, b), c.match) << c.name;
}

TEST(AccountStoredSession, WrittenReadBackAndWiped) {
  constexpr std::string_view token = "tok-W1pe-Marker-3c9f81d2aa";
  // Declared outside the inner block so that it outlives the store, the record and the copy read
  // back; their buffers have to be gone before the counts are checked.
  base::testing::FreedWatch watch(token);
  {
    MemoryStore store;
    // A long account id makes the text outgrow its first 128 bytes.
    account::StoredSession s{base::SecretString(token), std::string(200, 'a'), "alice@one.example", 7, "inst-1",
                             "https://one.example"};
    ASSERT_TRUE(account::write_stored_session(store, kProfile, s).has_value());
    EXPECT_TRUE(store.contains("vellum/p1/session"));
    auto back = account::read_stored_session(store, kProfile);
    ASSERT_TRUE(back.has_value());
    expect_same(*back, s, "read back");

    // A refused write says what the store said, and leaves nothing behind either.
    store.fail(MemoryStore::Op::Set, MemoryStore::backend_error("vellum/p1/session"));
    // The record is encoded before the store is asked, so even a refused write creates a buffer of
    // the text that must be wiped.
    auto refused = account::write_stored_session(store, kProfile, s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::Internal);
    EXPECT_EQ(refused.error().detail, "credential store error on vellum/p1/session: injected failure");
  }
  // The growing text, the store's copy, the read copy and the decoded token all went.
  EXPECT_GE(watch.released(), 5u);
  // Zero leaks alone would also hold if the watch had seen nothing; the minimum of five releases
  // above rules that out.
  EXPECT_EQ(watch.leaked(), 0u);
}

TEST(AccountStoredSession, ReadGivesNoneForWhatCannotBeUsed) {
  MemoryStore store;
  EXPECT_FALSE(account::read_stored_session(store, kProfile).has_value());  // no entry
  // Valid JSON, but the members after `token` are missing, so it is the record's decoding that
  // fails and not the parsing.
  store.put("vellum/p1/session", R"({"token":"t"})");
  EXPECT_FALSE(account::read_stored_session(store, kProfile).has_value());  // does not decode
  // A complete record in array form is readable, which shows that the none above came from the
  // content. It stays in the store, so the none after the injected lock timeout can only come from
  // the failed read.
  store.put("vellum/p1/session", R"(["t","a","h",1,"i","o"])");
  EXPECT_TRUE(account::read_stored_session(store, kProfile).has_value());
  store.fail(MemoryStore::Op::Get, MemoryStore::lock_timeout());
  EXPECT_FALSE(account::read_stored_session(store, kProfile).has_value());  // failed read
}

}  // namespace
}  // namespace core
