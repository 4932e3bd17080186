/*
 * Runs the session restore and the generation check on a CoreRig whose credential store lives in
 * memory. prepare acts out the earlier run that an Earlier describes, then reopens the core, so
 * that the restore under test is the first one of that core. The two table tests cover which
 * leftovers stop a restore and which bring the session back. The others count credential store
 * reads, to show that the work happens once, or make the store fail or move on.
 */
#include "core/account/restore.hpp"

#include "core/account/profile.hpp"
#include "core/account/session.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/testing/core_rig.hpp"
#include "core/account/stored.hpp"
#include "core/testing/print.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace core::account::brindle_case_core_account_restore_test {

namespace {

using core::testing::CoreRig;
using Store = keystore::testing::MemoryStore;

const profile::Binding kBound{"inst-1", "acct-1", "alice@example.org", "https://example.org"};
// A SHA-256 digest has 256 bits; at 6 bits a character, base64 without padding needs 43
// characters.
const std::string kPin = "sha256/" + std::string(43, 'A');

// Agrees with kBound, so it restores unless a case edits it. The token and device id 3 are what
// MatchRestores expects to find again.
StoredSession matching() { return core::testing::stored_session_of(kBound, "tok-restored", 3); }

// A profile left by an earlier run: opened once, bound, then the core closed.
struct Earlier {
  bool bound = true;
  // The default edit does nothing and so stores matching() unchanged; resetting the optional is
  // what leaves the entry out.
  std::optional<std::function<void(StoredSession&)>> session = [](StoredSession&) {};  // none: no entry
  std::optional<std::string> raw_session;  // written instead of the record
  std::optional<wire::Profile> cached;
  // Three states: an empty outer optional writes no row, an empty inner one writes a row without a
  // pin, and a string writes a row with that pin.
  std::optional<std::optional<std::string>> host_pin;  // a hosts row, with or without a pin
  bool replaced = false;
};

// Returns the store's id, from which the credential store names are built, so a test can change
// entries afterwards. It throws because the fatal gtest assertions cannot be used in a function
// that returns a value.
std::string prepare(CoreRig& rig, const Earlier& e) {
  rig.open();
  auto store = rig.store();
  const std::string id = store->id();
  if (e.bound) rig.bind(kBound);
  if (e.session) {
    auto s = matching();
    (*e.session)(s);
    if (!write_stored_session(*rig.ks, id, s)) throw std::runtime_error("session not written");
  }
  if (e.raw_session) rig.ks->put(profile::keystore_name(id, "session"), *e.raw_session);
  if (e.cached) rig.run(cache_profile(store, *e.cached));
  if (e.host_pin) {
    if (!rig.run(profile::upsert_account_host(store->pool(), kBound.origin, *e.host_pin, kBound.instance_id, 1)))
      throw std::runtime_error("hosts row not written");
  }
  if (e.replaced && !rig.run(profile::set_replaced(store, true))) throw std::runtime_error("not marked");
  // Drops this function's hold on the old store before the reopen, so that it does not keep the
  // earlier run's store alive.
  store.reset();
  rig.open();  // the next start
  return id;
}

bool stream_running(Core& c) {
  std::lock_guard lock(c.stream_mu);
  return c.stream.has_value();
}

// The rows share one outcome: the store is returned, there is no session and no stream, and the
// restored cell is set, so a stopped restore still counts as done.
TEST(Restore, StopConditionsLeaveNoSession) {
  struct Case {
    const char* name;
    Earlier earlier;
    std::function<void(CoreRig&, const std::string& id)> before = {};
  };
  // Makes a single edit to an otherwise matching record, so the edited field alone is what stops
  // the restore.
  auto with = [](std::function<void(StoredSession&)> f) {
    Earlier e;
    e.session = std::move(f);
    return e;
  };
  Earlier no_entry;
  no_entry.session.reset();
  Earlier not_json;
  not_json.session.reset();
  not_json.raw_session = "{not json";
  Earlier unbound;
  unbound.bound = false;
  Earlier replaced;
  replaced.replaced = true;
  const Case cases[] = {
      {"no session entry", no_entry},
      {"an entry that does not decode", not_json},
      {"a fresh profile", unbound},
      {"a profile marked replaced", replaced},
      {"handle differs in letter case", with([](StoredSession& s) { s.handle = "Alice@example.org"; })},
      {"origin differs in letter case", with([](StoredSession& s) { s.origin = "https://Example.org"; })},
      {"another instance", with([](StoredSession& s) { s.instance_id = "inst-2"; })},
      {"the credential store fails", {},
       [](CoreRig& rig, const std::string& id) {
         // Aimed at the session entry by name, so the reads made by the open still succeed and the
         // store is returned.
         rig.ks->fail(Store::Op::Get, Store::backend_error("session"), 1, profile::keystore_name(id, "session"));
       }},
      {"an older copy of the folder", {},
       [](CoreRig& rig, const std::string& id) {
         // Generation 999 is ahead of the one this folder has recorded, which makes the folder
         // look like an older copy when it is opened again.
         rig.ks->put(profile::keystore_name(id, "generation"), R"({"gen":999})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    const auto id = prepare(rig, c.earlier);
    if (c.before) {
      // The test's changes go in before this core's first operation; the
      // older copy needs the folder opened afresh to be seen.
      c.before(rig, id);
      rig.open();
    }
    auto store = rig.run(restore_session(rig.core));
    ASSERT_TRUE(store.has_value()) << "the store is still returned";
    EXPECT_FALSE(current_session(*rig.core).has_value());
    EXPECT_FALSE(stream_running(*rig.core));
    EXPECT_TRUE(rig.core->profile.restored.is_set());
    if (c.earlier.replaced) {
      // The replaced mark gets its own error, so the caller can tell this state from simply being
      // logged out.
      EXPECT_EQ(require_session(*rig.core).error(), CoreError::make(CoreErrorCode::ProfileReplaced));
      EXPECT_TRUE(rig.ks->contains(profile::keystore_name(id, "session"))) << "the stored session stays";
    }
  }
}

// Goes through me, so the origin and token handed on to other modules are checked together with
// the session view.
TEST(Restore, MatchRestores) {
  struct Case {
    const char* name;
    Earlier earlier;
    wire::Profile shown;
    std::optional<std::string> pin_after;
  };
  const wire::Profile cached{"alice@example.org", "Alice", "hi", std::string(64, 'a'), 4};
  Earlier other_account;
  // The account id does not take part in the match: a record with acct-other is still restored,
  // whereas the table above shows that the instance id, the handle and the origin do.
  other_account.session = [](StoredSession& s) { s.account_id = "acct-other"; };
  Earlier with_cache;
  with_cache.cached = cached;
  with_cache.host_pin = std::optional<std::string>(kPin);
  Earlier row_without_pin;
  // The inner optional is spelled out on purpose: assigning std::nullopt would empty the outer one
  // and mean no row at all.
  row_without_pin.host_pin = std::optional<std::string>();
  const Case cases[] = {
      {"placeholder profile, no hosts row", {}, profile_from_handle(kBound.handle), std::nullopt},
      {"another account id", other_account, profile_from_handle(kBound.handle), std::nullopt},
      {"cached profile and pinned host", with_cache, cached, kPin},
      {"hosts row without a pin", row_without_pin, profile_from_handle(kBound.handle), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    prepare(rig, c.earlier);
    auto ctx = rig.run(me(rig.core));
    ASSERT_TRUE(ctx.has_value()) << to_string(ctx.error());
    EXPECT_EQ(ctx->origin, kBound.origin);
    ASSERT_TRUE(ctx->token);
    EXPECT_EQ(ctx->token->view(), "tok-restored");
    auto view = current_session(*rig.core);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->profile, c.shown);
    EXPECT_EQ(view->device_id, 3u);
    EXPECT_EQ(view->handle, kBound.handle);
    EXPECT_EQ(rig.core->pins.get("example.org"), c.pin_after);
    EXPECT_TRUE(stream_running(*rig.core));
    // The stream would reach for the instance: end it before the rig goes.
    stop_stream(*rig.core);
    EXPECT_TRUE(rig.settle());
  }
}

// The missing entry that stopped the first restore is written between the two calls, yet the
// second call does not look for it, because the restored cell is already set.
TEST(Restore, OnceEvenWhenTheReasonGoesAway) {
  CoreRig rig;
  Earlier no_entry;
  no_entry.session.reset();
  const auto id = prepare(rig, no_entry);
  ASSERT_TRUE(rig.run(restore_session(rig.core)));
  ASSERT_TRUE(write_stored_session(*rig.ks, id, matching()));
  // Counted after the entry is written, so only the second restore_session can move the number.
  const auto gets = rig.ks->calls(Store::Op::Get);
  ASSERT_TRUE(rig.run(restore_session(rig.core)));
  EXPECT_EQ(rig.ks->calls(Store::Op::Get), gets) << "the entry is not read again";
  EXPECT_FALSE(current_session(*rig.core).has_value());
}

// The session in memory wins over the stored tok-restored. No stream runs either, because the
// restore returns before it would start one.
TEST(Restore, ASessionAlreadyInMemoryIsKept) {
  CoreRig rig;
  prepare(rig, {});
  view::SessionView v;
  v.handle = "alice@example.org";
  set_session(*rig.core, CurrentSession{base::SecretString("tok-login"), v});
  ASSERT_TRUE(rig.run(restore_session(rig.core)));
  EXPECT_EQ(session_with_token(*rig.core)->token.view(), "tok-login");
  EXPECT_FALSE(stream_running(*rig.core));
}

// Two first operations at once: one open, one restore, the same store.
TEST(Restore, ConcurrentFirstCallsOpenAndRestoreOnce) {
  std::size_t single = 0;
  {
    // A lone call measures how many reads one open and one restore cost. The concurrent pair below
    // is held to that number, so the test need not change when the open reads more entries.
    CoreRig rig;
    prepare(rig, {});
    const auto before = rig.ks->calls(Store::Op::Get);
    ASSERT_TRUE(rig.run(restore_session(rig.core)));
    single = rig.ks->calls(Store::Op::Get) - before;
  }
  CoreRig rig;
  prepare(rig, {});
  const auto before = rig.ks->calls(Store::Op::Get);
  std::optional<std::expected<StorePtr, CoreError>> a, b;
  // The core is taken by value so that the detached coroutine's frame keeps it alive; out is a
  // reference, so a and b must outlive both coroutines.
  auto call = [](std::shared_ptr<Core> core, std::optional<std::expected<StorePtr, CoreError>>& out)
      -> asio::awaitable<void> { out.emplace(co_await restore_session(std::move(core))); };
  asio::co_spawn(rig.ctx, call(rig.core, a), asio::detached);
  asio::co_spawn(rig.ctx, call(rig.core, b), asio::detached);
  // A context that has run out of work stays stopped until restarted, and run_one would then
  // return 0 at once. The loop also ends on 0, so a coroutine that never finishes fails the
  // assertion below instead of spinning here.
  rig.ctx.restart();
  while ((!a || !b) && rig.ctx.run_one() > 0) {
  }
  ASSERT_TRUE(a && b && *a && *b);
  // Compares the pointers, so two separate opens of the same folder would fail.
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(rig.ks->calls(Store::Op::Get) - before, single);
  EXPECT_TRUE(current_session(*rig.core).has_value());
}

TEST(Restore, AFailedOpenIsTriedAgain) {
  CoreRig rig;
  rig.open();
  // The read that fails belongs to the open, so restore_session returns before it reaches the
  // restored cell. The second call then does both the open and the restore.
  rig.ks->fail(Store::Op::Get, Store::lock_timeout());
  auto first = rig.run(restore_session(rig.core));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, CoreErrorCode::Internal);
  EXPECT_FALSE(rig.core->profile.restored.is_set());
  EXPECT_TRUE(rig.run(restore_session(rig.core)).has_value());
}

// The first check passes, which shows that the later refusal comes from the generation moving
// under a store that is already open. The refusal is also recorded in the store's health, not just
// returned.
TEST(CheckGeneration, MovedGenerationMarksAnOlderCopy) {
  CoreRig rig;
  rig.open();
  auto store = rig.store();
  EXPECT_TRUE(rig.run(profile::check_generation(rig.core)).has_value());
  rig.ks->put(profile::keystore_name(store->id(), "generation"), R"({"gen":999})");
  auto moved = rig.run(profile::check_generation(rig.core));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), CoreError::make(CoreErrorCode::ProfileOlderCopy));
  EXPECT_EQ(store->health(), profile::ProfileHealth::older_copy);
}

}  // namespace
}  // namespace core::account
