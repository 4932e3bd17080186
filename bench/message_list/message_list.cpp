// A history page of 50 messages (message.list) and a search page of about
// 2 MiB (message.search: 25 messages of some 80 KB) through api::dispatch
// against the test instance's guild host over pinned TLS: the request
// decoded, the host reached, one pooled HTTPS GET with the guild session,
// the answer read, decoded into records and handed back as the pages' value.
//
// The yardstick beside each: libcurl GETting the same path with the same
// bearer token on a kept-alive connection under the same pin, and simdjson's
// DOM parsing the body. Every iteration is one request; the p50 of their
// wall times is set beside the yardstick's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <simdjson.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_main.hpp"
#include "../instance_peer.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/host.hpp"
#include "core/guild/task.hpp"
#include "core/guild/access.hpp"
#include "instance/instance.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kHost = "g1.localhost";
constexpr int kPage = 50;
constexpr int kThreads = 4;  // the core runs on a multi-threaded runtime
constexpr int kHits = 25;
constexpr std::size_t kHitChars = 80'000;

using bench::curl_pin;

struct Env {
  std::unique_ptr<instance::TestInstance> inst;
  base::Runtime rt{kThreads};
  platform::testing::TempDir tmp;
  std::shared_ptr<keystore::testing::MemoryStore> ks = std::make_shared<keystore::testing::MemoryStore>();
  CorePtr core;
  guild::HostPtr entry;
  std::string origin, guild, channel, search_guild, token;
  std::string list_request, search_request, list_path, search_path;

  Env() {
    base::log::set_level(base::log::Level::warn);
    instance::InstanceConfig c;
    instance::GuildOptions g;
    g.extra_names = {std::string(kHost)};
    c.guild = g;
    c.limits.max_body = 4 * 1024 * 1024;
    auto started = instance::TestInstance::start(std::move(c));
    if (!started) throw std::runtime_error("test instance: " + started.error());
    inst = std::move(*started);
    std::array<std::uint8_t, 32> pk{};
    pk[0] = 1;
    inst->accounts().seed_account("alice", "alice's long password", pk, "laptop");

    auto config = core_config(tmp / "profile", "0.1.0");
    config.net.test_map.emplace();
    for (const auto& name : inst->guilds().names()) {
      (*config.net.test_map)[name] = {asio::ip::address_v4::loopback(), inst->port()};
    }
    auto steps = OpenSteps::standard();
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    if (!opened) throw std::runtime_error("core: " + to_string(opened.error()));
    core = std::move(*opened);
    for (const auto& name : inst->guilds().names()) core->pins.insert(name, inst->pin());

    const std::string session = *inst->accounts().open_session("alice", 1);
    view::SessionView view;
    view.origin = inst->origin();
    view.handle = "alice@localhost";
    core->session = CurrentSession{base::SecretString(session), view};
    if (!run(account::restore_session(core))) throw std::runtime_error("restore");

    auto& host = inst->guilds();
    const std::string alice = host.user_id(kHost, "alice");
    guild = host.create_guild(kHost, "bench");
    channel = host.guild(kHost, guild)->channels.at(0).id;
    for (int i = 0; i < kPage; ++i) {
      host.post_message(kHost, guild, channel, alice,
                        "message " + std::to_string(i) + ": a line of chat of an ordinary length, with words");
    }
    search_guild = host.create_guild(kHost, "search");
    const std::string search_channel = host.guild(kHost, search_guild)->channels.at(0).id;
    for (int i = 0; i < kHits; ++i) {
      host.post_message(kHost, search_guild, search_channel, alice, "needle " + std::string(kHitChars, 'x'));
    }

    origin = host.origin(kHost);
    std::tie(entry, token) = bench::connect_host(core, rt, origin, inst->pin());

    const std::string ref = R"("guild":{"host":")" + origin + R"(","guild_id":")";
    list_request = R"({"op":"message.list",)" + ref + guild + R"("},"channel_id":")" + channel + "\"}";
    search_request = R"({"op":"message.search",)" + ref + search_guild + R"("},"q":"needle","limit":25})";
    list_path = "/guild/v1/channels/" + channel + "/messages?limit=50";
    search_path = "/guild/v1/guilds/" + search_guild + "/messages/search?q=needle&limit=25";
  }

  ~Env() {
    core->guilds_started.store(false);
    asio::co_spawn(rt.executor(), guild::conn::stop_task(3s, entry), asio::use_future).get();
    entry.reset();
    core.reset();
    inst.reset();
    rt.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return bench::run_to_end(rt, std::move(aw));
  }
};

Env& env() {
  static Env e;
  return e;
}

// Per-iteration wall times, their p50 as a counter.
class Laps {
 public:
  void add(Clock::duration d) { ns_.push_back(std::chrono::duration<double, std::nano>(d).count()); }
  void report(benchmark::State& state) {
    if (ns_.empty()) return;
    std::sort(ns_.begin(), ns_.end());
    state.counters["p50_us"] = ns_[ns_.size() / 2] / 1e3;
    state.counters["p90_us"] = ns_[ns_.size() * 9 / 10] / 1e3;
  }

 private:
  std::vector<double> ns_;
};

void ours(benchmark::State& state, const std::string& request, std::size_t want_items) {
  Env& e = env();
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    auto decoded = view::CoreRequest::from_text(request);
    if (!decoded) {
      state.SkipWithError("request");
      return;
    }
    auto answer = e.run(api::dispatch(e.core, std::move(*decoded)));
    laps.add(Clock::now() - at);
    if (!answer) {
      state.SkipWithError(to_string(answer.error()).c_str());
      return;
    }
    const json::Value* list = answer->is_array() ? &*answer : answer->find("messages");
    if (!list || list->as_array().size() != want_items) {
      state.SkipWithError("not the page asked for");
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  laps.report(state);
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void peer(benchmark::State& state, const std::string& path, std::size_t want_items) {
  Env& e = env();
  CURL* curl = curl_easy_init();
  const std::string url = e.origin + path;
  const std::string resolve = std::string(kHost) + ":" + std::to_string(e.inst->port()) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  const std::string auth = "Authorization: Bearer " + e.token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  const std::string pin = curl_pin(e.inst->pin());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  // The pin is the trust, as on our side.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  simdjson::dom::parser parser;
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    body.clear();
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    simdjson::dom::element doc;
    const auto err = rc == CURLE_OK && status == 200 ? parser.parse(body).get(doc) : simdjson::IO_ERROR;
    laps.add(Clock::now() - at);
    if (err) {
      state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : "no page");
      break;
    }
    simdjson::dom::array list;
    if (doc.is_array() ? doc.get_array().get(list) : doc["messages"].get_array().get(list)) {
      state.SkipWithError("no list");
      break;
    }
    if (list.size() != want_items) {
      state.SkipWithError("not the page asked for");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  laps.report(state);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolves);
  curl_easy_cleanup(curl);
}

void BM_MessageList50(benchmark::State& state) { ours(state, env().list_request, kPage); }
void BM_CurlSimdjsonList50(benchmark::State& state) { peer(state, env().list_path, kPage); }
void BM_MessageSearch2MiB(benchmark::State& state) { ours(state, env().search_request, kHits); }
void BM_CurlSimdjsonSearch2MiB(benchmark::State& state) { peer(state, env().search_path, kHits); }

BENCHMARK(BM_MessageList50)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlSimdjsonList50)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MessageSearch2MiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlSimdjsonSearch2MiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Where the history page's time goes: the host access road alone, and the
// one GET through the shared client alone (bytes, no decoding).
void BM_HostAccessOnly(benchmark::State& state) {
  Env& e = env();
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    auto target = e.run(guild::host_request(e.core, e.origin));
    laps.add(Clock::now() - at);
    if (!target) {
      state.SkipWithError(to_string(target.error()).c_str());
      return;
    }
  }
  laps.report(state);
}

void BM_ListBytesOnly(benchmark::State& state) {
  Env& e = env();
  auto target = e.run(guild::host_request(e.core, e.origin));
  if (!target) {
    state.SkipWithError(to_string(target.error()).c_str());
    return;
  }
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    auto bytes = e.run(host::request(*target, host::Verb::get, e.list_path, "message list", host::NoBody{},
                                     std::nullopt, host::kListLimit));
    laps.add(Clock::now() - at);
    if (!bytes) {
      state.SkipWithError(to_string(bytes.error()).c_str());
      return;
    }
  }
  laps.report(state);
}

BENCHMARK(BM_HostAccessOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListBytesOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Ends with the p50 of each pair, their ratio, and the target it is held to.
class P50Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char *ours, *peer;
      double target;
    };
    for (const auto& [o, p, target] : {Pair{"BM_MessageList50", "BM_CurlSimdjsonList50", 1.3},
                                       Pair{"BM_MessageSearch2MiB", "BM_CurlSimdjsonSearch2MiB", 1.5}}) {
      const auto* a = counter(o, "p50_us");
      const auto* b = counter(p, "p50_us");
      if (!a || !b) continue;
      const double ratio = a->value / b->value;
      std::printf("%-22s p50 %10.1f us   libcurl+simdjson p50 %10.1f us   ratio %.2f (target %.1f: %s)\n", o,
                  a->value, b->value, ratio, target, ratio <= target ? "met" : "not met");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = bench::run_benchmarks<P50Reporter>(argc, argv);
  curl_global_cleanup();
  return rc;
}
