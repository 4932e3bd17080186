// guild-hosts.json: growth, the exact layout, concurrent saves, damaged files.
#include "core/guild/known_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/guild/test_util.hpp"
#include "platform/testing/temp_dir.hpp"

namespace core::guild {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::testing::TempDir;

// Binary, so that comparisons see the exact bytes on disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Matches by prefix, because the rest of the name is the time of the save and perhaps a counter.
std::vector<fs::path> aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("guild-hosts.json.invalid-")) out.push_back(e.path());
  return out;
}

const std::string kPin(43, 'P');

TEST(KnownHosts, GrowsInOrderAndKeepsTheFirstPin) {
  TempDir tmp;
  std::mutex lock;
  const fs::path file = tmp / "guild-hosts.json";
  EXPECT_TRUE(read_known_hosts(tmp.path()).empty()) << "no file yet";

  // The layout is compared to the byte: two-space indents, an absent pin written as null, no
  // newline at the end.
  remember_known_host(lock, tmp.path(), "https://a.example", std::nullopt);
  EXPECT_EQ(slurp(file), "[\n  {\n    \"origin\": \"https://a.example\",\n    \"pin\": null\n  }\n]");
  remember_known_host(lock, tmp.path(), "https://b.example:8443", kPin);
  const std::string two = slurp(file);
  EXPECT_EQ(two, "[\n  {\n    \"origin\": \"https://a.example\",\n    \"pin\": null\n  },\n  {\n    \"origin\": "
                 "\"https://b.example:8443\",\n    \"pin\": \"" + kPin + "\"\n  }\n]");

  // Tries both directions: a host listed without a pin does not gain one, and a host listed with a
  // pin does not lose it.
  remember_known_host(lock, tmp.path(), "https://a.example", kPin);
  remember_known_host(lock, tmp.path(), "https://b.example:8443", std::nullopt);
  EXPECT_EQ(slurp(file), two) << "a listed origin changes nothing, whatever pin it brings";

  EXPECT_EQ(read_known_hosts(tmp.path()),
            (std::vector<wire::KnownHost>{{"https://a.example", std::nullopt}, {"https://b.example:8443", kPin}}));
  // Saves over a readable list never rename it.
  EXPECT_TRUE(aside_files(tmp.path()).empty());
}

TEST(KnownHosts, ReadsWhatItCanAndNothingOfABadList) {
  TempDir tmp;
  struct Case {
    const char* text;
    std::vector<wire::KnownHost> want;
  };
  // An entry may leave out its pin, be an array of origin and pin, or carry unknown keys. A single
  // object is not a list, and one entry without an origin voids the good entry before it. Text
  // after the list and an empty file give no hosts either.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"origin":"https://a.example"}])", {{"https://a.example", std::nullopt}}},
      {R"([["https://a.example",null],{"pin":"p","origin":"https://b.example","x":1}])",
       {{"https://a.example", std::nullopt}, {"https://b.example", "p"}}},
      {R"({"origin":"https://a.example","pin":null})", {}},
      {R"([{"origin":"https://a.example"},{"pin":null}])", {}},
      {"[] x", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Truncates the file, so nothing of the previous case is left behind.
    put(tmp / "guild-hosts.json", c.text);
    EXPECT_EQ(read_known_hosts(tmp.path()), c.want) << c.text;
  }
}

// All threads go through one mutex, as saves in one core do. Without it, overlapping saves would
// start from the same list and overwrite each other's host.
TEST(KnownHosts, ConcurrentSavesLoseNoHost) {
  TempDir tmp;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      remember_known_host(lock, tmp.path(), "https://h" + std::to_string(i) + ".example", std::nullopt);
    });
  for (auto& t : threads) t.join();
  auto hosts = read_known_hosts(tmp.path());
  ASSERT_EQ(hosts.size(), 12u);
  // Twelve distinct origins among twelve entries mean that none was lost and none written twice.
  std::set<std::string> origins;
  for (const auto& h : hosts) origins.insert(h.origin);
  EXPECT_EQ(origins.size(), 12u);
}

TEST(KnownHosts, ADamagedFileIsKeptAsideNotOverwritten) {
  // Three kinds of damage: valid JSON that is not a list, a list cut off in the middle of `null`,
  // and bytes that are not UTF-8.
  const char* damaged[] = {"{\"not\":\"a list\"}", "[{\"origin\":\"https://lost.example\",\"pin\":nu", "\xff\xfe"};
  for (const char* text : damaged) {
    // A new folder for each text, so that exactly one file set aside is expected every time.
    TempDir tmp;
    std::mutex lock;
    put(tmp / "guild-hosts.json", text);
    base::log::ScopedCapture log;
    remember_known_host(lock, tmp.path(), "https://new.example", std::nullopt);
    // Nothing is salvaged from the damaged text, not even the origin still legible in the second
    // one; it survives in the copy set aside.
    EXPECT_EQ(read_known_hosts(tmp.path()), (std::vector<wire::KnownHost>{{"https://new.example", std::nullopt}}));
    auto aside = aside_files(tmp.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(slurp(aside[0]), text) << "the damaged list is kept whole";
    auto warned = log->with_message("known hosts file did not read: kept aside");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::log::Level::warn);
    EXPECT_EQ(warned[0].target, "vellum_core::guild");
  }
}

TEST(KnownHosts, AFailedWriteIsLoggedAndLeavesTheOldFile) {
  TempDir tmp;
  std::mutex lock;
  base::log::ScopedCapture log;
  // In a folder that does not exist the read ends in ENOENT, which counts as no list yet. Nothing
  // is set aside, and the save goes on to fail at the write.
  remember_known_host(lock, tmp / "no-such-folder", "https://a.example", std::nullopt);
  auto told = log->with_message("joined host not remembered");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].target, "vellum_core::guild");
  // The failed save must not create the profile folder as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "no-such-folder"));
}

TEST(KnownHosts, SavedAndLoadedForTheOpenProfile) {
  testing::TestCore t;
  // Declared after the core, so the runtime is destroyed first, while the core its work refers to
  // still exists.
  base::Runtime rt(2);
  // The second save brings no pin for a listed origin, so the load shows that the first pin is
  // kept through the coroutines too.
  auto round = [&]() -> asio::awaitable<std::vector<wire::KnownHost>> {
    co_await save_known_hosts(*t.core, "https://a.example", kPin);
    co_await save_known_hosts(*t.core, "https://a.example", std::nullopt);
    co_return co_await load_known_hosts(*t.core);
  };
  // Blocks the test's thread while the runtime's threads run the coroutine, which keeps `round`
  // and what it captures alive until it is done.
  auto got = asio::co_spawn(rt.executor(), round, asio::use_future).get();
  EXPECT_EQ(got, (std::vector<wire::KnownHost>{{"https://a.example", kPin}}));
  EXPECT_TRUE(fs::exists(t.core->profile.dir / "guild-hosts.json"));
}

}  // namespace
}  // namespace core::guild
