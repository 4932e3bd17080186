/*
 * Forgets seeded profiles against an instance the fixture runs, then compares what is left in the
 * folder, the credential store and the instance's account. A test sets dave_id first, because
 * seed_profile writes it into the binding and the session. It then seeds a folder, and a core
 * opened on that folder shares the one FileStore with the test, so entries can be inspected from
 * outside the core. The core stays open between forgets, so a second call meets the already
 * forgotten store; a new process is played by dropping the core first.
 */
#include "core/account/forget.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/device.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/api/dispatch.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/profile/erase_test_util.hpp"
#include "core/profile/test_util.hpp"
#include "core/account/stored.hpp"
#include "instance/fixture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"
#include "core/testing/drop.hpp"
#include "core/testing/print.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>

namespace core::account::brindle_case_core_account_forget_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deletions are counted and faults are set on this path. It ends in 1, the number seed_profile
// passes to open_session, and not in the 7 it writes as the stored device_id.
constexpr std::string_view kPath = "/acct/v1/devices/1";

namespace asio = boost::asio;
using namespace profile;
using profile::testing::FakeFiles;
using profile::testing::FileStore;

class ForgetTest : public instance::InstanceFixture {
 protected:
  // The instance learns the public half of the same key that seed_profile stores for the profile,
  // so a proof signed with the stored key can be checked. The device member is made at
  // construction, before any instance starts.
  void configure(instance::InstanceConfig& c) override {
    instance::SeedAccount dave;
    dave.user = "dave";
    dave.password = "dave's long password";
    dave.device_key = base::b64url_encode(device.public_key());
    c.accounts.push_back(dave);
  }

  void SetUp() override {
    InstanceFixture::SetUp();
    // A fatal failure in the base class returns from its own function only, so it has to be asked
    // for here before going on without an instance.
    if (HasFatalFailure()) return;
    ks = std::make_shared<FileStore>(tmp.path());
    folder = tmp.path() / "data";
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The core is released while the instance still runs, not after the fixture has taken it down.
    core.reset();
    InstanceFixture::TearDown();
  }

  std::string handle() const { return "dave@" + instance_->name(); }

  // Blocks the test thread until the coroutine ends on the runtime, and rethrows what it threw. It
  // must not be called from one of the runtime's own workers, which would then wait on itself.
  template <class T>
  T run(asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
      return;
    } else {
    // co_spawn hands over a result value even beside an exception, so the result type must be
    // default constructible. The optional provides that for a T that is not; once the future
    // returns without throwing it is filled.
    auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
      std::optional<T> out;
      out.emplace(co_await std::move(a));
      co_return out;
    };
    auto fut = asio::co_spawn(rt.executor(), wrap(std::move(aw)), asio::use_future);
    return std::move(*fut.get());
    }
  }

  // A profile in `dir` as a completed login leaves it: bound to dave, with
  // his session, this device's key, the account host's pinned row, a guild
  // session and the known-hosts file. Gives the profile id.
  std::string seed_profile(const fs::path& dir, bool logged_in = true, bool with_key = true) {
    auto opened = run(open_store(dir, ks));
    EXPECT_TRUE(opened.has_value());
    auto store = *opened;
    const std::string id = store->id();
    const Binding b{instance_id(), dave_id, handle(), origin()};
    const std::string b_json = json::to_json(b);
    // The binding is written twice from the same JSON: sealed into the database here, and as it
    // stands into the credential store below.
    auto sealed = store->seal("meta", "binding", {reinterpret_cast<const std::uint8_t*>(b_json.data()), b_json.size()});
    EXPECT_TRUE(run(meta_set(store->pool(), "binding", std::move(*sealed))).has_value());
    ks->put(keystore_name(id, "binding"), b_json);
    EXPECT_TRUE(run(upsert_account_host(store->pool(), origin(), pin(), instance_id(), 1)).has_value());
    if (logged_in) {
      account::StoredSession s;
      // The token comes from a session really opened at the instance, so a revocation that
      // presents it can be accepted.
      s.token = base::SecretString(*instance().accounts().open_session("dave", 1));
      s.account_id = dave_id;
      s.handle = handle();
      s.device_id = 7;  // never part of the path
      s.instance_id = instance_id();
      s.origin = origin();
      EXPECT_TRUE(account::write_stored_session(*ks, id, s).has_value());
    }
    if (with_key) {
      EXPECT_TRUE(account::store_device_key(*core_for_keys(), id, device).has_value());
    }
    // An entry under a nested name, so that the check for leftover entries covers more than the
    // account's own.
    ks->put(keystore_name(id, "guild/guild.example"), R"({"token":"g"})");
    profile::testing::write_file(dir / "guild-hosts.json", "[]");
    // What a kill at the hosts file's rename leaves.
    profile::testing::write_file(dir / (platform::atomic_temp_prefix("guild-hosts.json") + "00112233aabbccdd"),
                                 R"([{"origin":"https://guild.example"}])");
    // The database is closed before a core opens the folder or a test copies it.
    run(store->pool().close());
    return id;
  }

  // Cores are opened on `folder` (or a copy) with the file store, the
  // instance reached by name.
  std::shared_ptr<Core> open_core(const fs::path& dir) {
    auto config = core_config(dir, "0.1.0");
    // Requests to localhost go to the port the fixture listens on at the loopback address.
    config.net.test_map.emplace();
    (*config.net.test_map)["localhost"] =
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), instance().port());
    auto steps = OpenSteps::standard();
    // The step ignores the spec and returns the shared store. Two cores opened on copies of a
    // folder therefore see the same entries, which the older-copy tests depend on.
    steps.open_keystore = [s = ks](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return s; };
    auto opened = Core::open(std::move(config), steps);
    // A fatal gtest assertion needs a function returning void, so a failed opening ends the test
    // by throwing.
    if (!opened) throw std::runtime_error("the core did not open: " + to_string(opened.error()));
    return *opened;
  }
  // store_device_key takes a core; any core on this store will do.
  std::shared_ptr<Core> core_for_keys() {
    // Made once, on a folder of its own, so that storing a key does not open the folder under
    // test.
    if (!key_core) key_core = open_core(tmp.path() / "keys");
    return key_core;
  }

  std::expected<ForgetOutcome, CoreError> forget_now(const EraseHooks& hooks = EraseHooks::standard()) {
    // Opens a core only when there is none. A test that opened or restored one itself, or forgets
    // twice, keeps working on it.
    if (!core) core = open_core(folder);
    return run(forget(core, hooks));
  }

  std::set<std::string> files_left(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // The count runs over the whole test and is not reset between cases, so a test with several
  // deletions compares it with an earlier reading.
  std::size_t deletes() { return instance().traffic().count("DELETE", kPath); }
  std::size_t devices() { return instance().accounts().account("dave")->devices.size(); }

  // What every full forget leaves: no entry of the profile, the six files
  // gone, the media cache gone, the session cleared, the store forgotten.
  void expect_forgotten(const std::string& id) {
    // An empty listing here covers the storage key and guild entries as well as the session and
    // the device key.
    EXPECT_TRUE(ks->entries(id).empty());
    for (auto name : kProfileFiles) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(platform::is_atomic_temp_name(e.path().filename().string())) << e.path();
    EXPECT_FALSE(fs::exists(folder / "media"));
    EXPECT_FALSE(account::current_session(*core).has_value());
    auto store = core->profile_store();
    // This returns from the helper alone; the calling test carries on after a failure.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->health(), ProfileHealth::forgotten);
    // A forgotten store has no error or page status of its own: it is refused and shown as a
    // damaged one.
    EXPECT_EQ(store->check_usable().error().code, CoreErrorCode::ProfileDamaged);
    EXPECT_TRUE(std::holds_alternative<view::profile_status::Damaged>(store->status(false)));
  }

  account::DeviceKey device = account::DeviceKey::generate();
  std::string dave_id;
  // Members are destroyed in reverse order, so the directory outlives the cores, the runtime and
  // the credential store that work in it.
  platform::testing::TempDir tmp;
  std::shared_ptr<FileStore> ks;
  fs::path folder;
  base::Runtime rt{2};
  std::shared_ptr<Core> key_core;
  std::shared_ptr<Core> core;
};

TEST_F(ForgetTest, LoggedInAndAccepted) {
  // The account id is known only once the instance is running, so each test reads it before
  // seeding.
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  // A nested folder makes the media removal prove that it goes below the first level.
  fs::create_directories(folder / "media" / "ab");
  base::log::ScopedCapture cap;
  auto r = forget_now();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, ForgetOutcome::profile(true));
  EXPECT_TRUE(r->reply());
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(devices(), 0u);
  // Signed with the user name alone, over a body of the device proof only.
  auto seen = instance().traffic().last(kPath);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->body.starts_with(R"({"device_proof":{"ts":)")) << seen->body;
  expect_forgotten(id);
  auto recs = cap->with_message("profile forgotten");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("outcome"), "Profile { revoked: true }");
  // The account stream connects beside it; look for the deletion's record.
  std::size_t labelled = 0;
  for (const auto& rec : cap->with_message("outbound https")) labelled += rec.field("purpose") == "account device delete";
  EXPECT_EQ(labelled, 1u);
}

// The three cases share one instance and one folder, and none of the faults lets the device be
// removed there. The local side must end exactly as after an accepted revocation.
TEST_F(ForgetTest, RefusedOrUnreachableRevocationStillForgetsEverything) {
  struct Case {
    const char* what;
    instance::Fault fault;
  };
  std::vector<Case> cases;
  cases.push_back({"401", instance::Fault::error(std::string(kPath), 401, "session_invalid")});
  cases.push_back({"500 without a body", instance::Fault::bare_status(std::string(kPath), 500)});
  instance::Fault drop;
  drop.path = std::string(kPath);
  drop.drop = true;
  cases.push_back({"connection dropped", drop});
  dave_id = instance().accounts().account("dave")->account_id;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (core) {
      // The previous case's core must be gone before its folder is seeded again, and forget_now
      // then opens a new one on the new profile.
      ASSERT_TRUE(::core::testing::drop_core_and_wait(core));
    }
    instance().traffic().clear_faults();
    // Earlier faults were cleared just above, so each case meets its own fault alone.
    instance().traffic().add_fault(c.fault);
    const std::string id = seed_profile(folder);
    // Earlier cases have already added to the count: it is 0 before the first case and 1 after it,
    // 1 and 2 around the second, 2 and 3 around the third.
    const auto before = deletes();
    auto r = forget_now();
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(*r, ForgetOutcome::profile(false));
    EXPECT_EQ(deletes(), before + 1);  // sent once, never retried
    EXPECT_EQ(devices(), 1u);
    expect_forgotten(id);
  }
}

TEST_F(ForgetTest, NothingIsSentWithoutASessionOrADeviceKey) {
  struct Case {
    const char* what;
    bool seeded, logged_in, with_key;
  };
  // A revocation needs both a session and a device key. The rows leave out both, then the session,
  // then the key.
  const Case cases[] = {
      {"a fresh folder", false, false, false},
      {"bound, logged out", true, false, true},
      {"logged in without a device key", true, true, false},
  };
  dave_id = instance().accounts().account("dave")->account_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (core) {
      ASSERT_TRUE(::core::testing::drop_core_and_wait(core));
    }
    std::string id;
    if (c.seeded) id = seed_profile(folder, c.logged_in, c.with_key);
    auto r = forget_now();
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(*r, ForgetOutcome::profile(false));
    // No case may send anything, so the running total can be compared with 0 without an earlier
    // reading.
    EXPECT_EQ(deletes(), 0u);
    // An unseeded folder gets its profile id when the core opens it, so the id can be read only
    // afterwards.
    if (id.empty()) id = core->profile_store()->id();
    expect_forgotten(id);
  }
}

TEST_F(ForgetTest, AnOlderCopyLosesOnlyItsFiles) {
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  const fs::path copy = tmp.path() / "copy";
  // The copy is taken before the original runs again. Both folders then carry the same profile id
  // and so point to the same credential entries.
  fs::copy(folder, copy, fs::copy_options::recursive);
  { auto current = open_core(folder); run(account::restore_session(current)); }  // moves the generation on
  // Read after the original has moved the generation on, so the comparison below shows changes
  // made by the forget alone.
  const auto entries = ks->entries(id);

  core = open_core(copy);
  base::log::ScopedCapture cap;
  auto r = run(forget(core));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, ForgetOutcome::older_copy_files());
  EXPECT_FALSE(r->reply());
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(ks->entries(id), entries);  // the session and device key stay for the current copy
  for (auto name : kProfileFiles) EXPECT_FALSE(fs::exists(copy / name)) << name;
  EXPECT_TRUE(fs::exists(folder / "profile.db"));
  EXPECT_EQ(core->profile_store()->health(), ProfileHealth::forgotten);
  auto recs = cap->with_message("profile forgotten");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("outcome"), "OlderCopyFiles");
}

TEST_F(ForgetTest, AMovedGenerationAfterTheRestoreIsAnOlderCopy) {
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  core = open_core(folder);
  ASSERT_TRUE(run(account::restore_session(core)).has_value());
  ASSERT_TRUE(account::current_session(*core).has_value());
  // The running core already has its session in memory when the entry changes, so forget itself
  // has to notice the new generation instead of relying on what the opening found.
  ks->put(keystore_name(id, "generation"), R"({"gen":99})");  // another copy started
  auto r = forget_now();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, ForgetOutcome::older_copy_files());
  EXPECT_FALSE(account::current_session(*core).has_value());  // ended in memory only
  EXPECT_TRUE(ks->entries(id).contains(keystore_name(id, "session")));
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(ForgetTest, AFailingListingStopsBeforeTheDatabaseCloses) {
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  // The flag makes the listing that forget needs fail, while the entries call used by this test
  // still answers.
  ks->fail_list = true;
  auto r = forget_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::internal("credential store error on vellum/" + id + "/: the vault cannot be read"));
  // The session is gone (after the revocation), the rest is as it was and usable.
  EXPECT_EQ(devices(), 0u);
  EXPECT_FALSE(account::current_session(*core).has_value());
  auto left = ks->entries(id);
  EXPECT_FALSE(left.contains(keystore_name(id, "session")));
  // With the storage key kept and the pool open, the profile remains usable after the error.
  // Deleting entries or closing the database before a successful listing would lose that.
  EXPECT_TRUE(left.contains(keystore_name(id, "storage-key")));
  auto store = core->profile_store();
  EXPECT_EQ(store->health(), ProfileHealth::ok);
  // A query that succeeds shows that the pool was not closed.
  EXPECT_TRUE(run(meta_get(store->pool(), "profile_id")).has_value());
  EXPECT_TRUE(fs::exists(folder / "profile.db"));

  // Again, once the store can be listed: no session, so nothing is sent.
  ks->fail_list = false;
  // The first run already sent its deletion, so the count must stay at this value, not at 0.
  const auto before = deletes();
  auto again = forget_now();
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(*again, ForgetOutcome::profile(false));
  EXPECT_EQ(deletes(), before);
  expect_forgotten(id);
}

TEST_F(ForgetTest, AFileStillInUseEndsTheRunAndASecondRunFinishes) {
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  fs::create_directories(folder / "media");
  FakeFiles fake;
  // Deleting the database file keeps failing with EBUSY, which is error 16 in the expected
  // message.
  fake.failing["profile.db"] = {-1, {EBUSY, std::generic_category()}};
  base::log::ScopedCapture cap;
  auto r = forget_now(fake.hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::internal("cannot delete profile.db: Device or resource busy (os error 16)"));
  // All 17 attempts name profile.db, so the run retries that one file and gives up without trying
  // another.
  EXPECT_EQ(fake.attempts, std::vector<std::string>(17, "profile.db"));
  // The entries go before the files, so at this point there is no way back: the store is already
  // forgotten although its files remain.
  EXPECT_TRUE(ks->entries(id).empty());
  EXPECT_EQ(core->profile_store()->health(), ProfileHealth::forgotten);
  EXPECT_TRUE(fs::exists(folder / "profile_id"));
  EXPECT_TRUE(fs::exists(folder / "media"));
  // The record is written for a completed forget, not for one that stopped halfway.
  EXPECT_TRUE(cap->with_message("profile forgotten").empty());

  // The same core, now with the standard hooks. A forgotten store is accepted again, and this run
  // removes what the first one left.
  auto again = forget_now();
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(*again, ForgetOutcome::profile(false));
  expect_forgotten(id);
}

TEST_F(ForgetTest, ASecondForgetOfTheSameFolder) {
  dave_id = instance().accounts().account("dave")->account_id;
  const std::string id = seed_profile(folder);
  ASSERT_EQ(forget_now().value(), ForgetOutcome::profile(true));
  // In the same process: the forgotten store is forgotten again, quietly.
  auto again = forget_now();
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(*again, ForgetOutcome::profile(false));
  // The total is still 1: the first forget ended the session, so the second had nothing to revoke
  // with.
  EXPECT_EQ(deletes(), 1u);
  expect_forgotten(id);
  // In a new process: the folder opens as a fresh profile, which goes too.
  ASSERT_TRUE(::core::testing::drop_core_and_wait(core));
  auto fresh = forget_now();
  ASSERT_TRUE(fresh.has_value()) << to_string(fresh.error());
  EXPECT_EQ(*fresh, ForgetOutcome::profile(false));
  // The old id went with the files, so opening the folder made a new one.
  EXPECT_NE(core->profile_store()->id(), id);
  expect_forgotten(core->profile_store()->id());
}

TEST_F(ForgetTest, ThroughTheDispatcher) {
  platform::testing::ScopedEnv env;
  // Lookups through XDG_CONFIG_HOME stay inside the test's directory until env goes out of scope.
  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").c_str());
  dave_id = instance().accounts().account("dave")->account_id;
  seed_profile(folder);
  core = open_core(folder);
  // An error comes back as text too, so a failed operation shows its reason in the comparison.
  auto call = [this](std::string_view text) {
    auto r = view::CoreRequest::from_text(text);
    EXPECT_TRUE(r.has_value());
    auto a = run(api::dispatch(core, std::move(*r)));
    return a ? json::to_json(*a) : "error " + to_string(a.error());
  };
  // The reply is true because the device was revoked. The second call below also succeeds but
  // answers false, with no session left.
  EXPECT_EQ(call(R"({"op":"profile.forget"})"), "true");
  const std::string status = call(R"({"op":"app.status"})");
  EXPECT_NE(status.find(R"("profile":{"state":"damaged"})"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("session":null)"), std::string::npos) << status;
  EXPECT_EQ(call(R"({"op":"profile.forget"})"), "false");
  EXPECT_EQ(deletes(), 1u);
}

}  // namespace
}  // namespace core::account
