/*
 * Checks that the in-memory store keeps the contract of the store interface and that injected
 * failures strike exactly the calls chosen. Put, peek and contains prepare or inspect the secrets
 * beside the ordinary operations without adding to the call counts, which the tests then compare.
 * The last test shares one store among threads to exercise its locking.
 */
#include "keystore/testing/memory_store.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using keystore::KeystoreError;
using keystore::testing::MemoryStore;
using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MemoryStore, KeepsTheStoreContract) {
  MemoryStore store;
  EXPECT_EQ(store.kind(), keystore::BackendKind::TestFile);
  EXPECT_EQ(to_string(store.set("vellum/abc", Bytes(3000)).error()),
            "invalid entry name vellum/abc: must be <root><id>/<entry>: two segments after the root");
  EXPECT_EQ(to_string(store.set("vellum/p/a", Bytes(2561)).error()), "secret too large: 2561 bytes (max 2560)");
  ASSERT_TRUE(store.set("vellum/p/a", Bytes(2560, 7)));
  ASSERT_TRUE(store.set("vellum/p/empty", Bytes{}));
  store.put("vellum/p/a/b", "x");
  store.put("vellum/px/a", "x");
  store.put("vellum/p/a-b", "x");

  auto absent = store.get("vellum/p/none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto empty = store.get("vellum/p/empty");
  // Two layers: the call succeeded, and a secret exists, though it has no bytes.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // In byte order - (0x2d) comes before / (0x2f), and both before letters. vellum/px/a stays out
  // because the prefix ends in a slash.
  EXPECT_EQ(store.list("vellum/p/").value(),
            (std::vector<std::string>{"vellum/p/a", "vellum/p/a-b", "vellum/p/a/b", "vellum/p/empty"}));
  EXPECT_FALSE(store.list("vellum/p"));
  EXPECT_EQ(store.remove("vellum/p/a").value(), true);
  EXPECT_EQ(store.remove("vellum/p/a").value(), false);
  // Five secrets were stored and one was removed.
  EXPECT_EQ(store.debug(), "MemoryStore { kind: TestFile, secrets: 4 }");
}

TEST(MemoryStore, InjectedFailures) {
  MemoryStore store;
  store.put("vellum/p/session", "token");
  store.fail(MemoryStore::Op::Set, MemoryStore::lock_timeout());
  EXPECT_EQ(to_string(store.set("vellum/p/session", to_bytes("new")).error()),
            "credential store error on /tmp/vellum-credman-0.lock: timed out after 30 s");
  EXPECT_EQ(store.peek("vellum/p/session"), to_bytes("token"));  // unchanged
  EXPECT_TRUE(store.set("vellum/p/session", to_bytes("new")));  // only once

  // Only for one name, and for every call.
  store.fail(MemoryStore::Op::Get, MemoryStore::backend_error("vellum/p/binding"), -1, "vellum/p/binding");
  EXPECT_TRUE(store.get("vellum/p/session"));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(to_string(store.get("vellum/p/binding").error()),
              "credential store error on vellum/p/binding: injected failure");

  // A bad name is refused before an injected failure could be met.
  store.fail(MemoryStore::Op::Remove, MemoryStore::backend_error("x"));
  EXPECT_EQ(store.remove("vellum/P/x").error().kind, KeystoreError::Kind::InvalidName);
  // The failure was not used up above, so this call meets it. The macro tests for an error: an
  // expected that holds false would still convert to true.
  EXPECT_FALSE(store.remove("vellum/p/session"));
  EXPECT_TRUE(store.contains("vellum/p/session"));
  // Two removals were tried, but only the one with a valid name counts. All four gets count, the
  // three failed ones included.
  EXPECT_EQ(store.calls(MemoryStore::Op::Remove), 1u);
  EXPECT_EQ(store.calls(MemoryStore::Op::Get), 4u);
}

TEST(MemoryStore, SharedByThreads) {
  MemoryStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Names carry the thread number, so no other thread can remove a name between this
        // thread's set and get.
        const std::string name = "vellum/p/t" + std::to_string(t) + "-" + std::to_string(i % 10);
        ASSERT_TRUE(store.set(name, Bytes(16, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(store.get(name).value());
        ASSERT_TRUE(store.list("vellum/p/"));
        if (i % 3 == 0) {
          ASSERT_TRUE(store.remove(name));
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.calls(MemoryStore::Op::Set), 800u);
}

}  // namespace
