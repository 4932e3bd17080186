// One full login of a fresh profile, with a link and its pin, against the
// test instance over pinned TLS, with the production key stretch
// (Argon2id m=65536 KiB, t=3, p=1: the instance's seeded account and the
// core's build suite both use it).
//
// BM_LoginSteps runs the steps of account::login and of its completion one
// by one through the same functions, with the time of each step;
// BM_LoginBesideStretch runs account::login itself in turn with libsodium's
// Argon2id alone with the same parameters (the yardstick of the stretch
// step), once on the bench's thread and once on the blocking pool where the
// login runs it, so that the sum of the steps can be set beside the real
// thing and the login beside its stretch. Each login has a profile folder and a device
// name of its own. The milliseconds per step and the login's ratios to the
// stretch are printed after the runs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "../instance_peer.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/complete.hpp"
#include "core/account/device.hpp"
#include "core/account/login.hpp"
#include "core/account/opaque/bridge.hpp"
#include "core/account/opaque/opaque.hpp"
#include "core/account/profile.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/strings.hpp"
#include "core/host/host.hpp"
#include "core/profile/meta.hpp"
#include "core/account/stored.hpp"
#include "instance/instance.hpp"
#include "keystore/testing/memory_store.hpp"
#include "net/pins.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace core;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kProductionSuite =
    "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1";
constexpr std::string_view kPurpose = "account login";

struct Env {
  std::unique_ptr<instance::TestInstance> inst;
  base::Runtime rt{2};
  platform::testing::TempDir tmp;
  int profiles = 0;

  Env() {
    base::log::set_level(base::log::Level::warn);
    instance::InstanceConfig c;
    c.account.seed_suite = std::string(kProductionSuite);
    instance::SeedAccount alice;
    alice.user = "alice";
    alice.password = std::string(kPassword);
    c.accounts.push_back(alice);
    auto started = instance::TestInstance::start(std::move(c));
    if (!started) throw std::runtime_error("test instance: " + started.error());
    inst = std::move(*started);
  }

  // A core on a profile folder of its own, reaching the instance by name.
  CorePtr open_core() {
    ++profiles;
    auto config = core_config(tmp / ("profile-" + std::to_string(profiles)), "0.1.0");
    config.device_name = "bench laptop " + std::to_string(profiles);
    config.net.test_map.emplace();
    (*config.net.test_map)["localhost"] =
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), inst->port());
    auto steps = OpenSteps::standard();
    auto ks = std::make_shared<keystore::testing::MemoryStore>();
    steps.open_keystore = [ks](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    if ((*opened)->config.kdf != KdfParams{}) throw std::runtime_error("not the production stretch");
    return std::move(*opened);
  }

  proto::links::HostRef link() const {
    proto::links::HostRef h;
    h.origin = inst->origin();
    h.host = "localhost";
    h.port = inst->port();
    h.pin = inst->pin();
    return h;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return bench::run_to_end(rt, std::move(aw));
  }

  // The logged-in core's stream goes before the core does.
  void close(CorePtr& core) {
    account::stop_stream(*core);
    core.reset();
  }
};

Env& env() {
  static Env e;
  return e;
}

using bench::Lap;
using bench::need;
using bench::Steps;
Steps g_steps;

// account::login and finish_login for a fresh profile with a link, one step
// at a time.
asio::awaitable<bool> stepped_login(CorePtr core, std::string handle, proto::links::HostRef link, Steps& steps) {
  Lap lap(steps);
  auto held = co_await core->account_lock.lock();
  auto store = need(co_await profile::check_generation(core), "generation check");
  lap.mark("profile opened (first operation, fresh profile)");

  need(profile::check_same_account(*store, handle), "same account");
  auto plan = need(co_await account::plan_login(store, handle, link), "plan");
  std::optional<net::PinGuard> pin_guard;
  if (plan.pin) pin_guard.emplace(core->pins, plan.host, *plan.pin);
  lap.mark("plan and pin");

  auto read_key = [&core, &store] { return account::load_device_key(*core, store->id()); };
  auto stored = need(co_await base::run_blocking(read_key), "device key read");
  if (stored) throw std::runtime_error("a fresh profile has no device key");
  lap.mark("device key read (credential store)");

  base::SecretString password(kPassword);
  auto ke1 = account::opaque::login_start(password.bytes().span());
  if (!ke1) throw std::runtime_error("KE1");
  lap.mark("KE1");

  host::HostTarget target{plan.origin, std::nullopt, core->client};
  wire::LoginStartReq start_req{plan.user, account::b64url_encode(ke1->ke1), std::nullopt};
  auto answer = need(co_await host::exchange_json<wire::LoginStartResp>(target, host::Verb::post,
                                                                        "/acct/v1/login/start", kPurpose, start_req),
                     "login start");
  lap.mark("POST /login/start");

  need(co_await account::check_instance_id(store, plan.origin, answer.instance_id), "instance id");
  auto suite = need(account::accept_suite(answer.suite, account::build_suite(*core)), "suite");
  auto ksf = suite.ksf();
  if (!ksf) throw std::runtime_error("ksf");
  auto ke2 = need(account::b64url_decode(answer.ke2), "ke2");
  lap.mark("instance id, suite and KE2 checks");

  const account::opaque::OpaqueIdentifiers ids{plan.user, answer.instance_id};
  auto stretch = [&] {
    return account::opaque::login_finish(std::move(ke1->state), password.bytes().span(), ke2, ids, *ksf);
  };
  auto finished = co_await base::run_blocking(stretch);
  if (!finished) throw std::runtime_error("local finish");
  lap.mark("local finish with the key stretch (Argon2id)");

  auto key = account::pending_or_new_device_key(*core);
  wire::LoginFinishReq finish_req;
  finish_req.login_id = answer.login_id;
  finish_req.ke3 = account::b64url_encode(finished->ke3);
  finish_req.device_name = core->config.device_name;
  finish_req.new_device = account::new_device_proof(key, answer.login_id);
  finish_req.replace_device = false;
  finish_req.reauth = false;
  lap.mark("device key made, new-device proof signed");

  auto outcome = need(co_await account::login_finish(target, finish_req), "login finish");
  auto* got = std::get_if<wire::SessionResp>(&outcome);
  if (!got) throw std::runtime_error("device_exists");
  wire::SessionResp session = std::move(*got);
  if (session.instance_id != answer.instance_id) throw std::runtime_error("instance id changed");
  need(account::check_session_handle(session.handle, plan.user, plan.host), "session handle");
  lap.mark("POST /login/finish");

  // The completion, as finish_login runs it.
  auto store_key = [&core, &store, &key] { return account::store_device_key(*core, store->id(), key); };
  need(co_await base::run_blocking(store_key), "device key stored");
  account::clear_pending_device_key(*core);
  lap.mark("completion: device key stored (credential store)");

  std::optional<std::string> pin = plan.pin;
  const auto now = static_cast<std::int64_t>(profile::now_unix_secs());
  need(co_await profile::upsert_account_host(store->pool(), plan.origin, pin, session.instance_id, now), "hosts row");
  lap.mark("completion: hosts row upserted");

  profile::Binding binding{session.instance_id, session.account_id, session.handle, plan.origin};
  need(co_await profile::store_binding(store, core->keystore, std::move(binding)), "binding");
  lap.mark("completion: binding (sealed row, credential store)");

  account::StoredSession kept;
  kept.token = session.session_token.clone();
  kept.account_id = session.account_id;
  kept.handle = session.handle;
  kept.device_id = session.device_id;
  kept.instance_id = session.instance_id;
  kept.origin = plan.origin;
  auto keep_session = [&core, &store, &kept] { return account::write_stored_session(*core->keystore, store->id(), kept); };
  need(co_await base::run_blocking(keep_session), "session entry");
  lap.mark("completion: session entry (credential store)");

  host::HostTarget authed{plan.origin, session.session_token.clone(), core->client};
  auto profile = need(co_await host::get_json<wire::Profile>(authed, "/acct/v1/profile", "account profile"),
                      "profile GET");
  lap.mark("completion: GET /profile");
  co_await account::cache_profile(store, profile);
  lap.mark("completion: profile cached (sealed row)");

  view::SessionView view{session.handle, session.account_id, session.device_id, plan.origin, session.instance_id,
                        std::move(profile)};
  base::SecretString stream_token = session.session_token.clone();
  account::set_session(*core, CurrentSession{std::move(session.session_token), view});
  const auto ex = co_await asio::this_coro::executor;
  account::start_stream(core, ex, plan.origin, std::move(stream_token));
  account::emit_session_changed(*core, *store);
  account::spawn_account_change(ex, core, AccountChange::LoggedIn);
  if (pin_guard) std::move(*pin_guard).keep();
  lap.mark("completion: session set, stream and guild hosts started, session.changed");
  co_return true;
}

// The yardstick of the stretch step: libsodium's Argon2id alone with the
// same parameters, on this machine in the same run.
void stretch_alone() {
  std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  std::array<std::uint8_t, 64> out{};
  const KdfParams kdf;
  if (crypto_pwhash(out.data(), out.size(), kPassword.data(), kPassword.size(), salt.data(), kdf.t_cost,
                    std::size_t{kdf.m_cost_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("crypto_pwhash");
  benchmark::DoNotOptimize(out);
}

// Each side's wall times per login, for the ratios printed at the end.
std::vector<double> g_login_ms, g_stretch_ms, g_pool_stretch_ms;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LoginSteps(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    state.PauseTiming();
    auto core = e.open_core();
    state.ResumeTiming();
    benchmark::DoNotOptimize(e.run(stepped_login(core, "alice@localhost", e.link(), g_steps)));
    state.PauseTiming();
    e.close(core);
    state.ResumeTiming();
  }
  g_steps.runs += static_cast<int>(state.iterations());
}
BENCHMARK(BM_LoginSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// The stretch alone as the login runs it: on the blocking pool, awaited
// from a coroutine on the runtime (the hand-off both ways included).
asio::awaitable<bool> stretch_on_pool() {
  auto job = [] {
    stretch_alone();
    return true;
  };
  co_return co_await base::run_blocking(job);
}

// account::login whole, the stretch alone on the bench's thread and the
// stretch alone on the blocking pool (where the login runs it), in turn:
// one of each per iteration, the order rotating every iteration, so that a
// machine whose load drifts weighs on all alike. The profile is opened by
// an app.status-like first operation outside the timing, so that this is
// the login alone; the logged-in core is closed before anything else runs,
// so that its stream does not weigh on a yardstick. The iteration's time is
// the login's.
void BM_LoginBesideStretch(benchmark::State& state) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  auto& e = env();
  int turn = 0;
  for (auto _ : state) {
    auto stretch_here = [] {
      const auto t0 = std::chrono::steady_clock::now();
      stretch_alone();
      g_stretch_ms.push_back(ms_since(t0));
    };
    auto stretch_pool = [&e] {
      const auto t0 = std::chrono::steady_clock::now();
      if (!e.run(stretch_on_pool())) throw std::runtime_error("stretch on the pool");
      g_pool_stretch_ms.push_back(ms_since(t0));
    };
    auto login = [&e, &state] {
      auto core = e.open_core();
      need(e.run(profile::check_generation(core)), "profile open");
      const auto t0 = std::chrono::steady_clock::now();
      auto r = e.run(account::login(core, "alice@localhost", base::SecretString(kPassword), false, e.link()));
      const double login_ms = ms_since(t0);
      if (!r || !std::holds_alternative<view::login_result::Ok>(*r)) throw std::runtime_error("login did not complete");
      g_login_ms.push_back(login_ms);
      state.SetIterationTime(login_ms / 1e3);
      e.close(core);
    };
    switch (turn++ % 3) {
      case 0: login(); stretch_here(); stretch_pool(); break;
      case 1: stretch_here(); stretch_pool(); login(); break;
      default: stretch_pool(); login(); stretch_here(); break;
    }
  }
}
BENCHMARK(BM_LoginBesideStretch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(24);

void print_steps() {
  const double sum = g_steps.print("one login");
  double login = 0;
  for (const auto& name : g_steps.order) {
    if (name.find("profile opened") == std::string::npos) login += g_steps.mean_ms(name);
  }
  if (g_steps.runs == 0) return;
  std::printf("  %9.2f  the login (every step but the profile's opening)\n", login);
  std::printf("  %9.2f  with the profile's opening\n", sum);
}

// The login beside each yardstick of the stretch, taken in turn: medians,
// 95th percentiles and means.
void print_ratios() {
  if (g_login_ms.empty() || g_stretch_ms.empty() || g_pool_stretch_ms.empty()) return;
  auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  std::printf("\n%zu logins, %zu stretches on this thread and %zu on the blocking pool in turn\n", g_login_ms.size(),
              g_stretch_ms.size(), g_pool_stretch_ms.size());
  const std::pair<const char*, const std::vector<double>*> sticks[] = {{"stretch alone", &g_stretch_ms},
                                                                       {"stretch on pool", &g_pool_stretch_ms}};
  for (const auto& [stick, v] : sticks) {
    const std::pair<const char*, double> rows[] = {{"median", 0.5}, {"p95   ", 0.95}};
    for (const auto& [name, q] : rows) {
      const double l = at(g_login_ms, q), s = at(*v, q);
      std::printf("login %s %8.2f ms   %-15s %s %8.2f ms   ratio %.3f\n", name, l, stick, name, s, l / s);
    }
    const double lm = mean(g_login_ms), sm = mean(*v);
    std::printf("login mean   %8.2f ms   %-15s mean   %8.2f ms   ratio %.3f\n", lm, stick, sm, lm / sm);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::run_benchmarks<benchmark::ConsoleReporter>(argc, argv);
  print_steps();
  print_ratios();
  return rc;
}
