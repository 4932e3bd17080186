/*
 * Exercises the session slot, the stream slot, the guild start and stop, and the local session end
 * against a CoreRig, which supplies the core, its io context, a keystore held in memory and a
 * record of published events. Each test builds its own rig, so no state passes between tests. The
 * profile opens only when a test asks the rig for its store, and several cases depend on not
 * asking. Coroutines are driven to their result with rig.run, while the stream tests step the
 * context by hand to see whether a task is still alive.
 */
#include "core/account/session.hpp"

#include "core/account/end.hpp"
#include "core/guild/seam.hpp"
#include "core/profile/store.hpp"
#include "core/testing/core_rig.hpp"
#include "core/account/stored.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

namespace core::account::brindle_case_core_account_session_test {

namespace {

using core::testing::CoreRig;

// Shares handle, origin and ids with view_of, so the bound profile and the session in memory
// describe the same account.
const profile::Binding kBinding{"inst-1", "acct-1", "alice@example.org", "https://example.org"};

view::SessionView view_of(std::string handle = "alice@example.org") {
  view::SessionView v;
  // Copied here because the parameter is moved into the placeholder profile further down.
  v.handle = handle;
  v.account_id = "acct-1";
  v.device_id = 7;
  v.origin = "https://example.org";
  v.instance_id = "inst-1";
  v.profile = profile_from_handle(std::move(handle));
  return v;
}

// Fills the memory slot only: no keystore entry, no stream task and no event, so a test that needs
// one of those adds it itself.
void log_in(Core& core, std::string_view token = "tok-1") {
  set_session(core, CurrentSession{base::SecretString(token), view_of()});
}

CoreError error(CoreErrorCode code, std::optional<std::string> detail = std::nullopt) {
  return CoreError::make(code, std::move(detail));
}

TEST(Session, RequireSessionWithoutOne) {
  struct Case {
    const char* name;
    bool open_profile;
    bool replaced;
    CoreErrorCode want;
  };
  const Case cases[] = {
      {"no profile opened yet", false, false, CoreErrorCode::NotLoggedIn},
      {"profile open", true, false, CoreErrorCode::NotLoggedIn},
      {"profile marked replaced", true, true, CoreErrorCode::ProfileReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.open();
    // Asking for the store is what opens the profile. The first case skips it and so covers the
    // null store, while the second sets the flag to false merely to have the profile open.
    if (c.open_profile) rig.store()->set_replaced_flag(c.replaced);
    auto s = require_session(*rig.core);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), error(c.want));  // neither server code nor detail
  }
}

TEST(Session, RequireSessionCopiesTheSession) {
  CoreRig rig;
  rig.open();
  log_in(*rig.core, "tok-abc");
  auto s = require_session(*rig.core);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->target.origin, "https://example.org");
  ASSERT_TRUE(s->target.token);
  EXPECT_EQ(s->target.token->view(), "tok-abc");
  EXPECT_EQ(s->view, view_of());
  // Same state pointer: the context shares the core's HTTP client state and does not set up a
  // client of its own.
  EXPECT_EQ(s->target.client.state_ptr(), rig.core->client.state_ptr());
  // The copy is the caller's: the core's session is untouched by it.
  s->target.token->clear();
  EXPECT_EQ(session_with_token(*rig.core)->token.view(), "tok-abc");

  set_session(*rig.core, std::nullopt);
  EXPECT_FALSE(current_session(*rig.core).has_value());
  // No store was asked for in this test, so the answer is the plain NotLoggedIn and not
  // ProfileReplaced.
  EXPECT_EQ(require_session(*rig.core).error().code, CoreErrorCode::NotLoggedIn);
}

TEST(Session, StreamSlotHoldsAtMostOneTask) {
  CoreRig rig;
  rig.open();
  const auto ex = rig.ctx.get_executor();
  stop_stream(*rig.core);  // an empty slot: nothing happens
  end_session(*rig.core);  // logged out: nothing happens

  start_stream(rig.core, ex, "https://example.org", base::SecretString("t1"));
  // The second start cancels the first task through stop_stream before it stores its own handle.
  start_stream(rig.core, ex, "https://example.org", base::SecretString("t2"));
  // An io context that ran out of work stays stopped until restarted, and poll would then do
  // nothing. Poll runs what is ready without blocking, so a context not stopped afterwards still
  // has a task waiting in it.
  rig.ctx.restart();
  rig.ctx.poll();
  EXPECT_FALSE(rig.ctx.stopped()) << "the second task runs";
  {
    // The guard sits in a block of its own because stop_stream, called next, locks the same mutex.
    std::lock_guard lock(rig.core->stream_mu);
    EXPECT_TRUE(rig.core->stream.has_value());
  }
  stop_stream(*rig.core);
  rig.ctx.restart();
  rig.ctx.run();  // returns only once both tasks have ended
  std::lock_guard lock(rig.core->stream_mu);
  EXPECT_FALSE(rig.core->stream.has_value());
}

TEST(Session, DetachLeavesTheTaskRunning) {
  CoreRig rig;
  rig.open();
  start_stream(rig.core, rig.ctx.get_executor(), "https://example.org", base::SecretString("t"));
  // Copied before the detach empties the slot: this handle is then the test's only means of
  // cancelling the task.
  const sync::TaskHandle task = *rig.core->stream;
  detach_stream(*rig.core);
  stop_stream(*rig.core);  // finds nothing to stop
  rig.ctx.restart();
  rig.ctx.poll();
  // Had the detach or the stop on the empty slot ended the task, the context would have run dry
  // and be stopped.
  EXPECT_FALSE(rig.ctx.stopped());
  task.cancel();
}

// Walks one bound profile through logged out, logged in and replaced, publishing after each step,
// and then compares the three events in order.
TEST(Session, StatusAndSessionChanged) {
  CoreRig rig;
  rig.open();
  EXPECT_FALSE(profile_status(*rig.core).has_value()) << "nothing before the profile is opened";
  auto store = rig.store();
  EXPECT_EQ(profile_status(*rig.core), view::ProfileStatus(view::profile_status::Fresh{}));

  rig.bind(kBinding);
  // Listening begins after the bind, so the record holds just the three explicit emits.
  rig.listen();
  emit_session_changed(*rig.core, *store);
  log_in(*rig.core);
  emit_session_changed(*rig.core, *store);
  // The session stays in memory here, so the third event shows that the replaced mark outranks it
  // in the status.
  store->set_replaced_flag(true);
  emit_session_changed(*rig.core, *store);

  const auto got = rig.events();
  ASSERT_EQ(got.size(), 3u);
  const view::ProfileStatus want[] = {view::profile_status::BoundLoggedOut{kBinding.handle, kBinding.origin},
                                     view::profile_status::LoggedIn{kBinding.handle, kBinding.origin},
                                     view::profile_status::Replaced{kBinding.handle, kBinding.origin}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* sc = std::get_if<events::SessionChanged>(&got[i].kind());
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->status, want[i]) << i;
    // Only event 0 lacks a session. Event 2 reports Replaced and still carries the view, because
    // the mark does not clear the session.
    EXPECT_EQ(sc->session.has_value(), i > 0) << i;
  }
  EXPECT_EQ(profile_status(*rig.core), view::ProfileStatus(want[2]));
}

TEST(Session, EnsureNotReplaced) {
  CoreRig rig;
  rig.open();
  auto store = rig.store();
  EXPECT_TRUE(ensure_not_replaced(*store).has_value());
  store->set_replaced_flag(true);
  EXPECT_EQ(ensure_not_replaced(*store).error(),
            error(CoreErrorCode::ProfileReplaced, "this profile's device was replaced: read-only"));
}

TEST(Session, PlaceholderProfile) {
  // Everything but the handle must stay empty or zero, so a field given some other default would
  // show up here.
  const auto p = profile_from_handle("bob@x.org");
  EXPECT_EQ(p, (wire::Profile{"bob@x.org", "", "", std::nullopt, 0}));
}

// What the account side expects of the guild seam: a stop moves the
// generation, and a start that a later stop overtook starts nothing.
TEST(GuildSeam, StartAndStop) {
  CoreRig rig;
  rig.open();
  auto& c = *rig.core;
  // Calls the guild side directly and waits for it, without the epoch check that spawned changes
  // go through.
  rig.run(guild::on_account_change(rig.core, AccountChange::LoggedIn));
  EXPECT_FALSE(c.guilds_started.load()) << "no session: nothing starts";

  log_in(c);
  rig.run(guild::on_account_change(rig.core, AccountChange::LoggedIn));
  EXPECT_TRUE(c.guilds_started.load());
  const auto after_start = c.guild_epoch.load();
  rig.run(guild::on_account_change(rig.core, AccountChange::LoggedOut));
  EXPECT_FALSE(c.guilds_started.load());
  // Exactly one step: a stop that left the epoch alone could not be noticed by a start spawned
  // earlier.
  EXPECT_EQ(c.guild_epoch.load(), after_start + 1);

  restore_hosts_task(rig.core, rig.ctx.get_executor());
  rig.run(guild::on_account_change(rig.core, AccountChange::LoggedOut));  // overtakes the spawned start
  // Nobody awaits the detached task, so the context has to settle before the flag says anything
  // about it.
  ASSERT_TRUE(rig.settle());
  EXPECT_FALSE(c.guilds_started.load());

  // The guild stops above did not clear the session in memory, so this start finds one without a
  // new log_in, and with no stop after it the guilds come up.
  restore_hosts_task(rig.core, rig.ctx.get_executor());
  ASSERT_TRUE(rig.settle());
  EXPECT_TRUE(c.guilds_started.load());
}

// --- the local session end ---

StoredSession stored_session() { return core::testing::stored_session_of(kBinding, "tok-1", 7); }

TEST(SessionEnd, ClearDeletesTheStoredSessionOfTheOpenProfile) {
  CoreRig rig;
  rig.open();
  auto store = rig.store();
  // Built from the store's own id, so the test watches the very entry that belongs to the open
  // profile.
  const auto entry = profile::keystore_name(store->id(), "session");
  ASSERT_TRUE(write_stored_session(*rig.ks, store->id(), stored_session()));

  rig.run(clear_local_session(rig.core));  // no session in memory: the entry still goes
  EXPECT_FALSE(rig.ks->contains(entry));

  ASSERT_TRUE(write_stored_session(*rig.ks, store->id(), stored_session()));
  log_in(*rig.core);
  start_stream(rig.core, rig.ctx.get_executor(), "https://example.org", base::SecretString("tok-1"));
  // Makes the removal fail with a backend error. The entry must then survive while the session and
  // the stream slot are emptied all the same: the local end does not hang on the keystore.
  rig.ks->fail(keystore::testing::MemoryStore::Op::Remove, keystore::testing::MemoryStore::backend_error(entry));
  rig.run(clear_local_session(rig.core));  // a refused delete is dropped
  EXPECT_TRUE(rig.ks->contains(entry));
  EXPECT_FALSE(current_session(*rig.core).has_value());
  std::lock_guard lock(rig.core->stream_mu);
  EXPECT_FALSE(rig.core->stream.has_value());
}

TEST(SessionEnd, ClearWithoutAProfileDeletesNothing) {
  CoreRig rig;
  rig.open();
  // An entry under some other profile's name. The test never asks for the store, so no profile is
  // open and there is no id to delete by.
  rig.ks->put("vellum/p-x/session", "{}");
  log_in(*rig.core);
  rig.run(clear_local_session(rig.core));
  EXPECT_FALSE(current_session(*rig.core).has_value());
  // Counts attempts and not leftovers, so even a removal aimed at a missing entry would fail the
  // test.
  EXPECT_EQ(rig.ks->calls(keystore::testing::MemoryStore::Op::Remove), 0u);

  rig.listen();
  rig.run(session_ended(rig.core, true));  // no profile: nothing marked, nothing published
  EXPECT_TRUE(rig.events().empty());
}

// Each row feeds one server code through the check and states whether the session ends, whether
// the replaced mark is set afterwards and which error comes back. Only DeviceReplaced and
// SessionInvalid end the session, and only the former sets the mark.
TEST(SessionEnd, GoneCheck) {
  struct Case {
    const char* name;
    std::optional<net::ApiErrorCode> server;
    bool already_replaced;
    bool ends;
    bool marked_after;
    std::optional<CoreError> answer;  // none: the error as it came
  };
  const CoreError replaced_answer = error(CoreErrorCode::ProfileReplaced, "device replaced");
  const Case cases[] = {
      {"device replaced", net::ApiErrorCode::DeviceReplaced, false, true, true, replaced_answer},
      {"session invalid", net::ApiErrorCode::SessionInvalid, false, true, false, std::nullopt},
      {"session invalid keeps an earlier mark", net::ApiErrorCode::SessionInvalid, true, true, true, std::nullopt},
      {"another server code", net::ApiErrorCode::Forbidden, false, false, false, std::nullopt},
      {"no server code", std::nullopt, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.open();
    auto store = rig.store();
    rig.bind(kBinding);
    if (c.already_replaced) {
      // Marks the profile through the database as well, unlike set_replaced_flag in the other
      // tests, because the row itself is checked below.
      ASSERT_TRUE(rig.run(profile::set_replaced(store, true)));
    }
    log_in(*rig.core);
    // Started after the setup, so the events counted below belong to the check alone.
    rig.listen();

    CoreError failure = error(CoreErrorCode::Server, "the instance's words");
    failure.server = c.server;
    auto got = rig.run(session_gone_check<int>(rig.core, std::unexpected(failure)));
    ASSERT_FALSE(got.has_value());
    // Without an expected answer the original failure must come back whole, its text and server
    // code included.
    EXPECT_EQ(got.error(), c.answer.value_or(failure));
    EXPECT_EQ(current_session(*rig.core).has_value(), !c.ends);
    EXPECT_EQ(store->is_replaced(), c.marked_after);
    // Looks up the mark in the database too: a flag changed only in memory would pass the line
    // above and fail here.
    auto row = rig.run(profile::meta_get(store->pool(), "replaced"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->has_value(), c.marked_after);
    EXPECT_EQ(store->binding(), kBinding) << "the binding stays";

    const auto evs = rig.events();
    // Ending the session publishes exactly one event, and a failure that leaves it alone publishes
    // none.
    ASSERT_EQ(evs.size(), c.ends ? 1u : 0u);
    if (c.ends) {
      const auto& sc = std::get<events::SessionChanged>(evs[0].kind());
      EXPECT_FALSE(sc.session.has_value());
      // The mark picks the status, not the server code: SessionInvalid on a profile marked earlier
      // is still published as Replaced.
      if (c.marked_after) {
        EXPECT_EQ(sc.status, view::ProfileStatus(view::profile_status::Replaced{kBinding.handle, kBinding.origin}));
      } else {
        EXPECT_EQ(sc.status,
                  view::ProfileStatus(view::profile_status::BoundLoggedOut{kBinding.handle, kBinding.origin}));
      }
    }
  }
}

TEST(SessionEnd, GoneCheckPassesSuccess) {
  CoreRig rig;
  rig.open();
  log_in(*rig.core);
  // A success comes back unchanged and leaves the session alone; no profile has been opened for it
  // either.
  auto got = rig.run(session_gone_check<int>(rig.core, 5));
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(current_session(*rig.core).has_value());
}

}  // namespace
}  // namespace core::account
