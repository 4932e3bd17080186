// A full registration and a full login (client and test server), with the
// build's Argon2id costs and with the identity stretch, timing each step.
// Each step's mean is reported in milliseconds as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/account/opaque/opaque.hpp"
#include "opaque_server/server.hpp"
#include "opaque_server/support.hpp"

namespace op = core::account::opaque;
using namespace opaque_server;

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kCredential = "account-1";
// Registration and both sides of the login get these same identities. OPAQUE binds them into the
// envelope and the key exchange, so a side given other values would make the login fail and must()
// throw.
const op::OpaqueIdentifiers kIds{std::string("alice"), std::string("01J0INSTANCE")};

// Picks the key stretch from the benchmark's argument: 0 gives the identity stretch, any other
// value the build's own.
op::Ksf ksf_for(int which) {
  if (which == 0) return identity_ksf();
  auto k = op::OpaqueSuite::build().ksf();
  if (!k) throw std::runtime_error("no KSF");
  return *k;
}

// This label is fixed text, not read from the suite, so it has to be kept in step with the build's
// costs by hand.
const char* ksf_name(int which) { return which == 0 ? "identity" : "argon2id-m65536-t3-p1"; }

// Turns a failed step into an exception, so that a broken exchange ends the run instead of being
// timed as a good one.
template <class T>
T must(std::expected<T, op::OpaqueError> r) {
  if (!r) throw std::runtime_error(op::to_string(r.error()));
  return std::move(*r);
}

// Adds the time fn takes to the step's total, in milliseconds.
template <class F>
auto timed(double& total_ms, F&& fn) {
  // The total is added to, not set, so one slot gathers a step's time over all iterations; if fn
  // throws, nothing is added.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fn();
  total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

void report(benchmark::State& state, const char* name, double total_ms) {
  // kAvgIterations divides the sum by the iteration count: 500 ms over 10 iterations is shown as
  // 50.
  state.counters[name] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}

// ms must point to at least four doubles, one per step in the order they run.
Record register_once(const ServerKeys& keys, const op::Ksf& ksf, double* ms) {
  auto start = timed(ms[0], [&] { return must(op::registration_start(op::as_bytes(kPassword))); });
  auto response = timed(ms[1], [&] { return must(registration_response(keys, start.request, op::as_bytes(kCredential))); });
  auto fin = timed(ms[2], [&] {
    return must(op::registration_finish(std::move(start.state), op::as_bytes(kPassword), response, kIds, ksf));
  });
  return timed(ms[3], [&] { return must(Record::decode(fin.upload)); });
}

void BM_Registration(benchmark::State& state) {
  const auto ksf = ksf_for(static_cast<int>(state.range(0)));
  state.SetLabel(ksf_name(static_cast<int>(state.range(0))));
  // The server's keys are made once, before the loop, so their cost is in no counter.
  const auto keys = ServerKeys::generate();
  double ms[4] = {};
  for (auto _ : state) benchmark::DoNotOptimize(register_once(keys, ksf, ms));
  report(state, "client_start_ms", ms[0]);
  report(state, "server_response_ms", ms[1]);
  report(state, "client_finish_ms", ms[2]);
  report(state, "server_record_ms", ms[3]);
}

void BM_Login(benchmark::State& state) {
  const auto ksf = ksf_for(static_cast<int>(state.range(0)));
  state.SetLabel(ksf_name(static_cast<int>(state.range(0))));
  const auto keys = ServerKeys::generate();
  double unused[4] = {};
  // Logins need a record to run against; its registration times go to a separate array to stay out
  // of the login's figures.
  const Record record = register_once(keys, ksf, unused);
  double ms[4] = {};
  for (auto _ : state) {
    auto ke1 = timed(ms[0], [&] { return must(op::login_start(op::as_bytes(kPassword))); });
    auto ke2 = timed(ms[1], [&] {
      return must(generate_ke2(keys, record, op::as_bytes(kCredential), ke1.ke1, kIds));
    });
    auto done = timed(ms[2], [&] {
      return must(op::login_finish(std::move(ke1.state), op::as_bytes(kPassword), ke2.ke2, kIds, ksf));
    });
    // The server checks the client's last message against the state it kept from its own reply,
    // which is moved in and so serves one login.
    auto session = timed(ms[3], [&] { return must(finish(std::move(ke2.state), done.ke3)); });
    benchmark::DoNotOptimize(session.data());
  }
  report(state, "client_ke1_ms", ms[0]);
  report(state, "server_ke2_ms", ms[1]);
  report(state, "client_ke3_ms", ms[2]);
  report(state, "server_check_ms", ms[3]);
}

}  // namespace

BENCHMARK(BM_Registration)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Only the client's finishing step takes the stretch, so client_ke3_ms is where the two arguments
// should differ.
BENCHMARK(BM_Login)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
