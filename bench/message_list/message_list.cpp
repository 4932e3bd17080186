// A history page of 50 messages (message.list) and a search page of about
// 2 MiB (message.search: 25 messages of some 80 KB) through api::dispatch
// against the test instance's guild host over pinned TLS: the request
// decoded, the host reached, one pooled HTTPS GET with the guild session,
// the answer read, decoded into records and handed back as the pages' value.
//
// The yardstick beside each: libcurl GETting the same path with the same
// bearer token on a kept-alive connection under the same pin, and simdjson's
// DOM parsing the body. Ours and the yardstick take turns, one request each
// per iteration, so that the machine's load weighs on both alike; the p50
// of each side's wall times is set beside the other's. The calls start on
// one runtime thread, as the shell's command bridge starts them.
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
#include <expected>
#include <functional>
#include <optional>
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
#include "core/host/host.hpp"
#include "core/text/text.hpp"
#include "core/wire/message.hpp"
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
  // The pages' calls start on one runtime thread, as the shell's command
  // bridge starts them (it takes its executor once).
  asio::any_io_executor calls = rt.executor();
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
    auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
      std::optional<T> out;
      out.emplace(co_await std::move(a));
      co_return out;
    };
    return std::move(*asio::co_spawn(calls, wrap(std::move(aw)), asio::use_future).get());
  }
};

Env& env() {
  static Env e;
  return e;
}

// Per-iteration wall times of one side, its p50 and p90 as counters.
class Laps {
 public:
  void add(Clock::duration d) { ns_.push_back(std::chrono::duration<double, std::nano>(d).count()); }
  double p50_us() { return at(0.5); }
  double p90_us() { return at(0.9); }

 private:
  double at(double q) {
    if (ns_.empty()) return 0;
    std::sort(ns_.begin(), ns_.end());
    return ns_[static_cast<std::size_t>(static_cast<double>(ns_.size()) * q)] / 1e3;
  }
  std::vector<double> ns_;
};

// One timed request of a side: its wall time, or the failure's text.
using Lap = std::function<std::expected<Clock::duration, std::string>()>;

// Ours through api::dispatch, from the pages' request text to the value.
Lap ours(const std::string& request, std::size_t want_items) {
  return [&request, want_items]() -> std::expected<Clock::duration, std::string> {
    Env& e = env();
    const auto at = Clock::now();
    auto decoded = view::CoreRequest::from_text(request);
    if (!decoded) return std::unexpected("request");
    auto answer = e.run(api::dispatch(e.core, std::move(*decoded)));
    const auto took = Clock::now() - at;
    if (!answer) return std::unexpected(to_string(answer.error()));
    const json::Value* list = answer->is_array() ? &*answer : answer->find("messages");
    if (!list || list->as_array().size() != want_items) return std::unexpected("not the page asked for");
    benchmark::DoNotOptimize(answer);
    return took;
  };
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl on a kept-alive connection plus simdjson's DOM of the body.
class Peer {
 public:
  Peer(const std::string& path, std::size_t want_items) : want_(want_items), curl_(curl_easy_init()) {
    Env& e = env();
    url_ = e.origin + path;
    resolve_ = std::string(kHost) + ":" + std::to_string(e.inst->port()) + ":127.0.0.1";
    resolves_ = curl_slist_append(nullptr, resolve_.c_str());
    auth_ = "Authorization: Bearer " + e.token;
    headers_ = curl_slist_append(nullptr, auth_.c_str());
    pin_ = curl_pin(e.inst->pin());
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolves_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
    // The pin is the trust, as on our side.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Peer() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolves_);
    curl_easy_cleanup(curl_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::expected<Clock::duration, std::string> operator()() {
    const auto at = Clock::now();
    body_.clear();
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    simdjson::dom::element doc;
    const auto err = rc == CURLE_OK && status == 200 ? parser_.parse(body_).get(doc) : simdjson::IO_ERROR;
    const auto took = Clock::now() - at;
    if (err) return std::unexpected(rc != CURLE_OK ? curl_easy_strerror(rc) : "no page");
    simdjson::dom::array list;
    if (doc.is_array() ? doc.get_array().get(list) : doc["messages"].get_array().get(list))
      return std::unexpected("no list");
    if (list.size() != want_) return std::unexpected("not the page asked for");
    benchmark::DoNotOptimize(doc);
    return took;
  }

 private:
  std::size_t want_;
  CURL* curl_;
  std::string url_, resolve_, auth_, pin_, body_;
  curl_slist* resolves_ = nullptr;
  curl_slist* headers_ = nullptr;
  simdjson::dom::parser parser_;
};

// The sides take turns, one request each per iteration (the first to go
// changes every iteration), so that a machine whose load drifts weighs on
// all alike. Counters: each side's p50 and p90, in microseconds.
void in_turn(benchmark::State& state, std::vector<std::pair<std::string, Lap>> sides) {
  std::vector<Laps> laps(sides.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (first + k) % sides.size();
      auto took = sides[i].second();
      if (!took) {
        state.SkipWithError((sides[i].first + ": " + took.error()).c_str());
        return;
      }
      laps[i].add(*took);
    }
    first = (first + 1) % sides.size();
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    state.counters[sides[i].first + "_p50_us"] = laps[i].p50_us();
    state.counters[sides[i].first + "_p90_us"] = laps[i].p90_us();
  }
}

void BM_MessageList50(benchmark::State& state) {
  Peer peer(env().list_path, kPage);
  in_turn(state, {{"ours", ours(env().list_request, kPage)}, {"curl", std::ref(peer)}});
}
void BM_MessageSearch2MiB(benchmark::State& state) {
  Peer peer(env().search_path, kHits);
  in_turn(state, {{"ours", ours(env().search_request, kHits)}, {"curl", std::ref(peer)}});
}

BENCHMARK(BM_MessageList50)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_MessageSearch2MiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4.0);

// Where a page's time goes, in turn with the whole operation: the host
// access road alone; the one GET through the shared client alone (bytes,
// no decoding); the operation typed, without the pages' value.
Lap host_access() {
  return []() -> std::expected<Clock::duration, std::string> {
    Env& e = env();
    const auto at = Clock::now();
    auto target = e.run(guild::host_request(e.core, e.origin));
    const auto took = Clock::now() - at;
    if (!target) return std::unexpected(to_string(target.error()));
    return took;
  };
}

Lap bytes_only(const std::string& path) {
  return [&path]() -> std::expected<Clock::duration, std::string> {
    Env& e = env();
    auto target = e.run(guild::host_request(e.core, e.origin));
    if (!target) return std::unexpected(to_string(target.error()));
    const auto at = Clock::now();
    auto bytes = e.run(
        host::request(*target, host::Verb::get, path, "page", host::NoBody{}, std::nullopt, host::kListLimit));
    const auto took = Clock::now() - at;
    if (!bytes) return std::unexpected(to_string(bytes.error()));
    return took;
  };
}

Lap list_typed() {
  return []() -> std::expected<Clock::duration, std::string> {
    Env& e = env();
    view::request::MessageList r;
    r.guild = view::GuildRef{e.origin, e.guild};
    r.channel_id = e.channel;
    const auto at = Clock::now();
    auto page = e.run(text::message_list(e.core, std::move(r)));
    const auto took = Clock::now() - at;
    if (!page) return std::unexpected(to_string(page.error()));
    return took;
  };
}

Lap search_typed() {
  return []() -> std::expected<Clock::duration, std::string> {
    Env& e = env();
    view::request::MessageSearch r;
    r.guild = view::GuildRef{e.origin, e.search_guild};
    r.q = "needle";
    r.limit = kHits;
    const auto at = Clock::now();
    auto page = e.run(text::message_search(e.core, std::move(r)));
    const auto took = Clock::now() - at;
    if (!page) return std::unexpected(to_string(page.error()));
    return took;
  };
}

void BM_List50Parts(benchmark::State& state) {
  in_turn(state, {{"ours", ours(env().list_request, kPage)},
                  {"typed", list_typed()},
                  {"bytes", bytes_only(env().list_path)},
                  {"host", host_access()}});
}
void BM_Search2MiBParts(benchmark::State& state) {
  in_turn(state, {{"ours", ours(env().search_request, kHits)},
                  {"typed", search_typed()},
                  {"bytes", bytes_only(env().search_path)}});
}

BENCHMARK(BM_List50Parts)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Search2MiBParts)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The client's own work on a page's bytes, fetched once: the decode into
// records alone, and the decode with the pages' value made and dropped
// (what follows the GET on the caller's side).
std::vector<std::uint8_t> page_bytes(const std::string& path) {
  Env& e = env();
  auto target = e.run(guild::host_request(e.core, e.origin));
  if (!target) return {};
  auto bytes = e.run(
      host::request(*target, host::Verb::get, path, "page", host::NoBody{}, std::nullopt, host::kListLimit));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

template <class T>
void decode_only(benchmark::State& state, const std::string& path) {
  const auto bytes = page_bytes(path);
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    auto page = host::decode_answer<T>(bytes);
    laps.add(Clock::now() - at);
    if (!page) return state.SkipWithError("decode");
    benchmark::DoNotOptimize(page);
  }
  state.counters["p50_us"] = laps.p50_us();
}

template <class T>
void decode_and_answer(benchmark::State& state, const std::string& path) {
  const auto bytes = page_bytes(path);
  Laps laps;
  for (auto _ : state) {
    const auto at = Clock::now();
    {
      auto answer = api::reply_value(host::decode_answer<T>(bytes));
      if (!answer) return state.SkipWithError("answer");
      benchmark::DoNotOptimize(answer);
    }
    laps.add(Clock::now() - at);
  }
  state.counters["p50_us"] = laps.p50_us();
}

void BM_ListDecodeOnly(benchmark::State& state) { decode_only<std::vector<wire::Message>>(state, env().list_path); }
void BM_ListDecodeAndAnswer(benchmark::State& state) {
  decode_and_answer<std::vector<wire::Message>>(state, env().list_path);
}
void BM_SearchDecodeOnly(benchmark::State& state) { decode_only<wire::SearchResp>(state, env().search_path); }
void BM_SearchDecodeAndAnswer(benchmark::State& state) {
  decode_and_answer<wire::SearchResp>(state, env().search_path);
}

BENCHMARK(BM_ListDecodeOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ListDecodeAndAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SearchDecodeOnly)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SearchDecodeAndAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// Ends with the p50 of each pair, their ratio, and the target it is held to.
class P50Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* name;
      double target;
    };
    for (const auto& [name, target] : {Pair{"BM_MessageList50", 1.3}, Pair{"BM_MessageSearch2MiB", 1.5}}) {
      const auto* a = counter(name, "ours_p50_us");
      const auto* b = counter(name, "curl_p50_us");
      if (!a || !b) continue;
      const double ratio = a->value / b->value;
      std::printf("%-22s p50 %10.1f us   libcurl+simdjson p50 %10.1f us   ratio %.2f (target %.1f: %s)\n", name,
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
