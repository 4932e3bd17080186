/*
 * Exercises the credential store at three levels. One fixture runs it over the file vault and file
 * lock in a temporary folder, covering stored bytes, ordering, interrupted writes, a lock held
 * elsewhere and threads. A second puts fakes underneath to show what files cannot: several copies
 * under one target, case-blind matches, and failures at a chosen call. The last goes through open,
 * with environment variables steering where files land. Most checks compare whole error texts, so
 * the target or lock named in a message is part of what is tested.
 */
#include "keystore/wincred.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/file_vault.hpp"
#include "platform/testing/fake_vault.hpp"
#include "platform/testing/lock_holder.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using keystore::KeystoreError;
using keystore::SecretStore;
using keystore::wincred::Options;
using keystore::wincred::WinCred;
using platform::VaultError;
using platform::testing::FakeLock;
using platform::testing::FakeVault;
using platform::testing::TempDir;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What get hands back, as plain bytes; nullopt for "no such secret".
std::optional<Bytes> read(SecretStore& store, std::string_view name) {
  auto got = store.get(name);
  // Only records the failure and goes on, so the next line must test got again before it looks
  // inside.
  EXPECT_TRUE(got) << name << ": " << to_string(got.error());
  if (!got || !*got) return std::nullopt;
  // The span points into the buffer that got owns, so the bytes are copied out before got is
  // destroyed.
  auto s = (*got)->span();
  return Bytes(s.begin(), s.end());
}

// Takes any expected whose error is a KeystoreError. An expected<bool> holding false is still
// "(success)", since only the presence of a value is tested.
std::string error_text(const auto& result) { return result ? std::string("(success)") : to_string(result.error()); }

// The store over the real Linux vault and lock, in a private folder.
class FileStoreTest : public ::testing::Test {
 protected:
  // Each call opens its own vault and lock objects over the same folder and lock file. Two stores
  // made here therefore see each other's secrets, and one can be given faults or a short limit
  // while the other stays healthy.
  std::shared_ptr<WinCred> make(platform::FileVaultHooks hooks = {}, std::chrono::milliseconds limit = 30s) {
    return std::make_shared<WinCred>(Options{
        .vault = platform::open_file_vault(folder, std::move(hooks)),
        .lock = platform::open_file_lock(lock_file),
        .lock_limit = limit,
    });
  }

  // The order of these members matters: make() reads folder and lock_file, which are built from
  // tmp. In reverse, the store is destroyed before the temporary folder.
  TempDir tmp;
  std::filesystem::path folder = tmp / "credentials";
  std::filesystem::path lock_file = tmp / "credman.lock";
  std::shared_ptr<WinCred> store = make();
};

TEST_F(FileStoreTest, AnyBytesRoundTrip) {
  Bytes every(256);
  // Counts down from 255 to 0, so each byte value occurs once.
  for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(255 - i);
  Bytes largest(keystore::kMaxSecret);
  // The cast wraps modulo 256: index 36 gives 255 and index 37 gives 262, stored as 6.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // All values go under one name in turn. The 2560-byte value is followed by one of 15 bytes, so a
  // tail left over from the longer one would show.
  const Bytes cases[] = {{}, {0}, {0, 0, 0}, every, largest, bytes("{\"token\":\"abc\"}"), bytes("a\r\n\xff\xfe")};
  for (const auto& value : cases) {
    ASSERT_TRUE(store->set("vellum/p-1/session", value));
    EXPECT_EQ(read(*store, "vellum/p-1/session"), value) << value.size();
  }
}

TEST_F(FileStoreTest, SizeLimitComesAfterTheName) {
  EXPECT_TRUE(store->set("vellum/p-1/a", Bytes(2560, 1)));
  auto big = store->set("vellum/p-1/b", Bytes(2561, 1));
  EXPECT_EQ(error_text(big), "secret too large: 2561 bytes (max 2560)");
  // Equality also covers the size field, which the text alone would not prove.
  EXPECT_EQ(big.error(), KeystoreError::too_large(2561));
  // The refused write must not leave even an empty secret behind.
  EXPECT_EQ(read(*store, "vellum/p-1/b"), std::nullopt);
  EXPECT_EQ(error_text(store->set("vellum/abc", Bytes(3000, 1))),
            "invalid entry name vellum/abc: must be <root><id>/<entry>: two segments after the root");
}

// The checks run before the lock is taken and the vault is called. Since constructing the store
// creates neither the folder nor the lock file, their absence afterwards shows that no call got
// that far.
TEST_F(FileStoreTest, NothingIsTouchedForABadName) {
  EXPECT_FALSE(store->set("vellum/A/b", bytes("x")));
  EXPECT_FALSE(store->get("vellum/A/b"));
  EXPECT_FALSE(store->remove("vellum/A/b"));
  // Refused because the id is not closed by a slash.
  EXPECT_FALSE(store->list("vellum/a"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(lock_file));
}

// An empty secret must be told apart from a missing one: get gives an empty buffer for the first
// and no value for the second, and list names the first.
TEST_F(FileStoreTest, AbsentIsNotEmpty) {
  EXPECT_EQ(read(*store, "vellum/p-1/binding"), std::nullopt);
  ASSERT_TRUE(store->set("vellum/p-1/binding", Bytes{}));
  EXPECT_EQ(read(*store, "vellum/p-1/binding"), Bytes{});
  EXPECT_EQ(store->list("vellum/p-1/").value(), std::vector<std::string>{"vellum/p-1/binding"});
}

TEST_F(FileStoreTest, RemoveSaysWhetherSomethingWent) {
  EXPECT_EQ(store->remove("vellum/p-1/a").value(), false);
  ASSERT_TRUE(store->set("vellum/p-1/a", bytes("x")));
  ASSERT_TRUE(store->set("vellum/p-1/b", bytes("y")));
  EXPECT_EQ(store->remove("vellum/p-1/a").value(), true);
  EXPECT_EQ(read(*store, "vellum/p-1/a"), std::nullopt);
  EXPECT_EQ(store->remove("vellum/p-1/a").value(), false);
  // Removing a must leave its neighbour b alone.
  EXPECT_EQ(read(*store, "vellum/p-1/b"), bytes("y"));
}

TEST_F(FileStoreTest, ListIsByteSortedAndPrefixExact) {
  EXPECT_EQ(store->list("vellum/p-1/").value(), std::vector<std::string>{});  // no folder yet
  // Stored out of order on purpose. Ten of the thirteen names lie under vellum/p-1/; the other
  // three differ from it in the id or the root.
  const char* names[] = {"vellum/p-1/a~", "vellum/p-1/ab", "vellum/p-1/guild/https://b", "vellum/p-1/a_b",
                         "vellum/p-1/a0",  "vellum/p-1/a/b", "vellum/p-1/a.b",            "vellum/p-1/a-b",
                         "vellum/p-1x/y",  "vellum/p-2/a",   "vizariz/p-1/a",             "vellum/p-1/guild/https://a",
                         "vellum/p-1/xyz"};
  for (auto n : names) ASSERT_TRUE(store->set(n, bytes(n)));

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // After the common "a" the order is - . / 0 _ b ~, by byte value from 0x2d to 0x7e. A prefix may
  // also stop inside an entry, as vellum/p-1/x does, while vellum/p-1/a/ must not pick up a0 or
  // ab.
  const Case cases[] = {
      {"vellum/p-1/",
       {"vellum/p-1/a-b", "vellum/p-1/a.b", "vellum/p-1/a/b", "vellum/p-1/a0", "vellum/p-1/a_b", "vellum/p-1/ab",
        "vellum/p-1/a~", "vellum/p-1/guild/https://a", "vellum/p-1/guild/https://b", "vellum/p-1/xyz"}},
      {"vellum/p-1/guild/", {"vellum/p-1/guild/https://a", "vellum/p-1/guild/https://b"}},
      {"vellum/p-1/x", {"vellum/p-1/xyz"}},
      {"vellum/p-1/a/", {"vellum/p-1/a/b"}},
      {"vizariz/p-1/", {"vizariz/p-1/a"}},
      {"vellum/p-3/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store->list(c.prefix).value(), c.want) << c.prefix;
}

TEST_F(FileStoreTest, FailureBeforeRenameLeavesTheOldValue) {
  ASSERT_TRUE(store->set("vellum/p-1/storage-key", bytes("old key")));
  for (bool crash : {false, true}) {
    // The hook reports EIO, so the write fails at the rename. In the second round keep_temp also
    // leaves the temporary file in place, as a crash at that point would.
    auto broken = make({.fail = [](auto) { return EIO; }, .keep_temp = crash});
    EXPECT_EQ(error_text(broken->set("vellum/p-1/storage-key", bytes("new key"))),
              "credential store error on vellum/p-1/storage-key: rename credential file: Input/output error (errno 5)");
    EXPECT_EQ(read(*store, "vellum/p-1/storage-key"), bytes("old key"));
    // In the second round this also shows that the leftover file is not taken for a credential.
    EXPECT_EQ(store->list("vellum/p-1/").value(), std::vector<std::string>{"vellum/p-1/storage-key"});
  }
  // Deleting the secret also deletes what the crashed write left.
  EXPECT_EQ(store->remove("vellum/p-1/storage-key").value(), true);
  // The lock file lives beside this folder, not in it, so the folder can be truly empty.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(FileStoreTest, DamagedCredentialIsAnError) {
  ASSERT_TRUE(store->set("vellum/p-1/a", bytes("x")));
  // The temporary stream is closed at the end of this statement, so the garbage is on disk before
  // the next read.
  std::ofstream(folder / platform::credential_file_name("vellum/p-1/a"), std::ios::trunc) << "garbage";
  EXPECT_EQ(error_text(store->get("vellum/p-1/a")), "credential store error on vellum/p-1/a: credential file is damaged");
  // Still removable, so a profile can be forgotten.
  EXPECT_EQ(store->remove("vellum/p-1/a").value(), true);
}

TEST_F(FileStoreTest, AnotherProcessHoldingTheLockMakesOperationsFailUntilItDies) {
  ASSERT_TRUE(store->set("vellum/p-1/a", bytes("before")));
  // A short limit, because each of the four operations below waits it out in full.
  auto waiting = make({}, 200ms);
  // 200 is not a whole number of seconds, so the limit is printed in milliseconds; 30000 would
  // read "30 s".
  const std::string timed_out = "credential store error on " + lock_file.string() + ": timed out after 200 ms";
  std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"set", [&] { return error_text(waiting->set("vellum/p-1/a", bytes("during"))); }},
      {"get", [&] { return error_text(waiting->get("vellum/p-1/a")); }},
      {"remove", [&] { return error_text(waiting->remove("vellum/p-1/a")); }},
      {"list", [&] { return error_text(waiting->list("vellum/p-1/")); }},
  };
  {
    platform::testing::ForeignLockHolder holder(lock_file);
    for (auto& [op, run] : ops) EXPECT_EQ(run(), timed_out) << op;
    holder.kill();  // as a crash would; the kernel drops its lock
    // Reads the original value, which shows that neither the failed set nor the failed remove had
    // any effect.
    EXPECT_EQ(read(*waiting, "vellum/p-1/a"), bytes("before"));
  }
  EXPECT_TRUE(waiting->set("vellum/p-1/a", bytes("after")));
  EXPECT_EQ(read(*store, "vellum/p-1/a"), bytes("after"));
}

TEST_F(FileStoreTest, SharedByThreads) {
  // Every writer stores a whole value of its own byte; readers must never see a mix.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  // The threads only add to this counter; the one assertion comes after they are joined.
  std::atomic<int> faults{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // No other thread touches this name, so its value and presence can be predicted exactly,
      // unlike those of the shared one.
      const std::string own = "vellum/p-1/own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Thread 2, for example, writes 64 times 'c'.
        if (!store->set("vellum/p-1/shared", Bytes(64, static_cast<std::uint8_t>('a' + t)))) ++faults;
        if (!store->set(own, Bytes(1, static_cast<std::uint8_t>(i)))) ++faults;
        auto shared = store->get("vellum/p-1/shared");
        // The size is tested first, so reading s[0] below cannot run past an empty buffer.
        if (!shared || !*shared || (*shared)->size() != 64) {
          ++faults;
        } else {
          auto s = (*shared)->span();
          // Counts the bytes equal to the first one. A value pieced together from two writers
          // would give fewer than 64.
          if (std::count(s.begin(), s.end(), s[0]) != 64) ++faults;
        }
        auto mine = store->get(own);
        if (!mine || !*mine || (*mine)->span()[0] != i) ++faults;
        auto names = store->list("vellum/p-1/");
        if (!names || std::find(names->begin(), names->end(), own) == names->end()) ++faults;
        // Runs in rounds 4, 9, 14 and 19. The name was set earlier in the same round, so the
        // answer must be true; an error also compares unequal to true and counts as a fault.
        if (i % 5 == 4 && store->remove(own) != true) ++faults;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

// The store over fakes, for what only a Windows-like vault shows.
class FakeStoreTest : public ::testing::Test {
 protected:
  // Goes straight to the vault, past the store's name check, so a test can plant targets the store
  // itself would refuse. The value is the target's own text.
  void put(std::string_view target, int copies = 1) { vault->put(target, bytes(target), copies); }

  // The fixture keeps its own pointers to the vault and lock that the store uses, so tests can
  // plant data, inject failures and read counts behind the store's back.
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>("credman-lock");
  std::shared_ptr<WinCred> store = std::make_shared<WinCred>(Options{.vault = vault, .lock = lock});
};

TEST_F(FakeStoreTest, KindAndDebugForm) {
  EXPECT_EQ(store->kind(), keystore::BackendKind::Wincred);
  EXPECT_EQ(store->debug(), "WinCred { kind: Wincred, prefix: \"\" }");
}

TEST_F(FakeStoreTest, ListKeepsOnlyExactMatchesOfACaseBlindVault) {
  // Two rules do the filtering. VELLUM/p-1/x and Vellum/P-1/y fail the exact prefix test;
  // vellum/p-1/Upper passes it but is dropped because its capital letter makes it an invalid name.
  for (auto t : {"vellum/p-1/b", "VELLUM/p-1/x", "Vellum/P-1/y", "vellum/p-1/Upper", "vellum/p-1/a", "vellum/p-1x/y"})
    put(t);
  EXPECT_EQ(store->list("vellum/p-1/").value(), (std::vector<std::string>{"vellum/p-1/a", "vellum/p-1/b"}));
  // The vault is asked once, with the plain prefix and no wildcard added.
  EXPECT_EQ(vault->enumerated(), std::vector<std::string>{"vellum/p-1/"});
  // The vault's "nothing found" is an empty list.
  EXPECT_EQ(store->list("vellum/p-9/").value(), std::vector<std::string>{});
}

TEST_F(FakeStoreTest, DeleteRemovesEveryCopy) {
  struct Case {
    int copies;
    std::string want;  // "true", "false" or the error text
  };
  // One remove makes a first deletion and then up to four more in a loop. With 3 copies the loop
  // takes two and stops at "not found"; with 5 all five deletions succeed and a final read finds
  // nothing; with 6 that read still finds one, which is an error.
  const Case cases[] = {
      {0, "false"},
      {1, "true"},
      {3, "true"},
      {5, "true"},
      {6, "credential store error on vellum/p-1/a: still present after 4 deletes"},
  };
  for (const auto& c : cases) {
    // A new vault for each case, so copies and call counts do not carry over.
    auto fresh = std::make_shared<FakeVault>();
    if (c.copies > 0) fresh->put("vellum/p-1/a", bytes("x"), c.copies);
    WinCred s(Options{.vault = fresh, .lock = lock});
    auto got = s.remove("vellum/p-1/a");
    EXPECT_EQ(got ? (*got ? "true" : "false") : to_string(got.error()), c.want) << c.copies;
    // The bound is the first deletion plus the four tries of the loop.
    EXPECT_LE(fresh->calls(FakeVault::Op::Remove), 5u);
  }
}

TEST_F(FakeStoreTest, VaultFailuresNameTheTarget) {
  const VaultError boom{VaultError::Kind::Failure, "disk on fire (errno 5)"};
  const std::string on_a = "credential store error on vellum/p-1/a: disk on fire (errno 5)";
  struct Case {
    FakeVault::Op op;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {FakeVault::Op::Read, [&] { return error_text(store->get("vellum/p-1/a")); }, on_a},
      {FakeVault::Op::Write, [&] { return error_text(store->set("vellum/p-1/a", bytes("y"))); }, on_a},
      {FakeVault::Op::Remove, [&] { return error_text(store->remove("vellum/p-1/a")); }, on_a},
      {FakeVault::Op::Enumerate, [&] { return error_text(store->list("vellum/p-1/")); },
       "credential store error on vellum/p-1/: disk on fire (errno 5)"},
  };
  for (const auto& c : cases) {
    // Planted again each round, so the target exists whichever operation is made to fail.
    put("vellum/p-1/a");
    vault->fail(c.op, boom);
    EXPECT_EQ(c.run(), c.want);
    // The guard is a local of the operation, so an early return with an error releases the lock as
    // well.
    EXPECT_FALSE(lock->held());  // released on the failure path too
  }
}

TEST_F(FakeStoreTest, FailureInsideTheDeletionLoop) {
  put("vellum/p-1/a", 3);
  // The first removal works; the loop's first call then fails.
  struct FailSecond final : platform::CredentialVault {
    // Null until it is assigned below, so it must be set before the store makes its first call.
    std::shared_ptr<FakeVault> inner;
    int removes = 0;
    std::expected<base::SecretBytes, VaultError> read(std::string_view t) override { return inner->read(t); }
    std::expected<void, VaultError> write(std::string_view t, std::span<const std::uint8_t> b) override {
      return inner->write(t, b);
    }
    std::expected<void, VaultError> remove(std::string_view t) override {
      // Counts before comparing, so call 1 goes through and call 2 fails. Every other operation is
      // passed on unchanged.
      if (++removes == 2) return std::unexpected(VaultError{VaultError::Kind::Failure, "busy"});
      return inner->remove(t);
    }
    std::expected<std::vector<std::string>, VaultError> enumerate(std::string_view p) override {
      return inner->enumerate(p);
    }
  };
  auto wrapped = std::make_shared<FailSecond>();
  wrapped->inner = vault;
  WinCred s(Options{.vault = wrapped, .lock = lock});
  // One copy is already gone by now, yet the result is the error and not true: a failure in the
  // loop outweighs the earlier success.
  EXPECT_EQ(error_text(s.remove("vellum/p-1/a")), "credential store error on vellum/p-1/a: busy");
}

TEST_F(FakeStoreTest, LockFailuresNameTheLock) {
  put("vellum/p-1/a");
  // For a timeout the store ignores this message and builds its own from the limit, hence "30 s"
  // below. For another kind of failure the message is passed on as it is.
  lock->fail(platform::LockError{platform::LockError::Kind::TimedOut, "timed out"});
  EXPECT_EQ(error_text(store->get("vellum/p-1/a")), "credential store error on credman-lock: timed out after 30 s");
  lock->fail(platform::LockError{platform::LockError::Kind::Failure, "open lock file: Permission denied (errno 13)"});
  EXPECT_EQ(error_text(store->set("vellum/p-1/a", bytes("new"))),
            "credential store error on credman-lock: open lock file: Permission denied (errno 13)");
  // The operations gave up at the lock, before any call to the vault.
  EXPECT_EQ(vault->calls(FakeVault::Op::Read) + vault->calls(FakeVault::Op::Write), 0u);
  EXPECT_EQ(vault->peek("vellum/p-1/a"), bytes("vellum/p-1/a"));
}

TEST_F(FakeStoreTest, EveryOperationTakesTheLockOnceAfterItsChecks) {
  // Set comes first and remove last, so the steps between them work on a secret that exists.
  const std::function<bool()> ops[] = {
      [&] { return store->set("vellum/p-1/a", bytes("x")).has_value(); },
      [&] { return store->get("vellum/p-1/a").has_value(); },
      [&] { return store->list("vellum/p-1/").has_value(); },
      [&] { return store->remove("vellum/p-1/a").has_value(); },
  };
  std::size_t expected = 0;
  for (const auto& op : ops) {
    ASSERT_TRUE(op());
    // The count must rise by exactly one for each operation, even for remove, whose deletion loop
    // runs under the lock already held.
    EXPECT_EQ(lock->acquisitions(), ++expected);
    EXPECT_FALSE(lock->held());
  }
  // Every wait was given the default limit, since the fixture sets none.
  EXPECT_EQ(lock->limits(), std::vector<std::chrono::milliseconds>(4, 30s));

  // Each of these breaks a different rule: the size, the letter case, a missing entry, and a
  // prefix without an id. None may reach the lock, so the count stays at 4.
  EXPECT_FALSE(store->set("vellum/p-1/a", Bytes(2561)));
  EXPECT_FALSE(store->get("vellum/P/a"));
  EXPECT_FALSE(store->remove("vellum/p"));
  EXPECT_FALSE(store->list("vellum/"));
  EXPECT_EQ(lock->acquisitions(), expected);
}

TEST_F(FakeStoreTest, APrefixIsAddedAndTakenAway) {
  // This prefix keeps targets valid as names: in vellum/ns/vellum/p-1/a the id is ns and the entry
  // is vellum/p-1/a. Without that the deletion loop would refuse them.
  WinCred spaced(Options{.vault = vault, .lock = lock, .prefix = "vellum/ns/"});
  EXPECT_EQ(spaced.debug(), "WinCred { kind: Wincred, prefix: \"vellum/ns/\" }");
  ASSERT_TRUE(spaced.set("vellum/p-1/a", bytes("x")));
  EXPECT_EQ(vault->peek("vellum/ns/vellum/p-1/a"), bytes("x"));
  // The full prefix is searched for, and its first 10 bytes, vellum/ns/, are cut from each result,
  // so the caller gets back the name it stored.
  EXPECT_EQ(spaced.list("vellum/p-1/").value(), std::vector<std::string>{"vellum/p-1/a"});
  EXPECT_EQ(spaced.remove("vellum/p-1/a").value(), true);

  // A prefix that makes targets fail the name check keeps the deletion loop away.
  WinCred foreign(Options{.vault = vault, .lock = lock, .prefix = "zz"});
  // zzvellum/p-1/a starts with neither root, so it fails the check even though the name passed to
  // remove was valid.
  EXPECT_EQ(error_text(foreign.remove("vellum/p-1/a")),
            "credential store error on zzvellum/p-1/a: refusing to delete a target that is not ours");
}

class OpenTest : public ::testing::Test {
 protected:
  // The default lock file is placed under this directory, so it must be set before a test calls
  // open.
  void SetUp() override { env.set("XDG_RUNTIME_DIR", tmp.path().c_str()); }
  // Declared before env, so the folder outlives env when the fixture is destroyed.
  TempDir tmp;
  platform::testing::ScopedEnv env;
};

TEST_F(OpenTest, OnlyTheDefaultBackendExists) {
  // Both choices give the same text: the backend named in it is fixed and does not depend on which
  // one was asked for.
  for (auto spec : {keystore::KeystoreSpec::CredentialManager, keystore::KeystoreSpec::File}) {
    auto got = keystore::wincred::open(spec);
    ASSERT_FALSE(got);
    EXPECT_EQ(to_string(got.error()),
              "keystore backend docker-secret-file is not available here: Windows hosts keep secrets in Credential "
              "Manager, never in files");
  }
}

TEST_F(OpenTest, DefaultStoreKeepsPrivateFilesWhereTheEnvironmentSays) {
  const auto folder = tmp / "creds";
  // Read by open when it is called, so it has to be set first.
  env.set("BRINDLE_CREDENTIAL_DIR", folder.c_str());
  auto store = keystore::wincred::open();
  ASSERT_TRUE(store) << to_string(store.error());
  EXPECT_EQ((*store)->debug(), "WinCred { kind: Wincred, prefix: \"\" }");
  ASSERT_TRUE((*store)->set("vellum/p-1/device-key", Bytes(32, 9)));
  EXPECT_EQ(read(**store, "vellum/p-1/device-key"), Bytes(32, 9));

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: 0700 for the folder and 0600 for
  // the file leave access to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / platform::credential_file_name("vellum/p-1/device-key")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The name carries the effective user id; for user 1000 it is vellum-credman-1000.lock.
  EXPECT_TRUE(std::filesystem::exists(tmp / ("vellum-credman-" + std::to_string(::geteuid()) + ".lock")));

  // A relative path is refused by open itself, before there is a store to use.
  env.set("BRINDLE_CREDENTIAL_DIR", "creds");
  auto relative = keystore::wincred::open();
  ASSERT_FALSE(relative);
  EXPECT_EQ(to_string(relative.error()),
            "credential store error on credential folder: BRINDLE_CREDENTIAL_DIR is not an absolute path: creds");
}

}  // namespace
