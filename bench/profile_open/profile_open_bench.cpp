// Opening a profile with the real file credential store and a real
// profile.db: cold (the open creates the profile) and warm (the open raises
// the generation of an existing one). Counters give the credential-store
// operations of one open.
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/store.hpp"
#include "keystore/wincred.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace prof = core::profile;
namespace fs = std::filesystem;

namespace {

// Counts what passes through to the real store.
class Counting final : public keystore::SecretStore {
 public:
  explicit Counting(std::shared_ptr<keystore::SecretStore> s) : inner_(std::move(s)) {}
  std::string debug() const override { return inner_->debug(); }
  keystore::BackendKind kind() const noexcept override { return inner_->kind(); }
  std::expected<void, keystore::KeystoreError> set(std::string_view n, std::span<const std::uint8_t> s) override {
    ++sets;
    return inner_->set(n, s);
  }
  std::expected<std::optional<base::SecretBytes>, keystore::KeystoreError> get(std::string_view n) override {
    // Counted before the call, so a lookup that fails or finds nothing still adds one.
    ++gets;
    return inner_->get(n);
  }
  // Removals and listings pass through uncounted, so they never show in the reported figures.
  std::expected<bool, keystore::KeystoreError> remove(std::string_view n) override { return inner_->remove(n); }
  std::expected<std::vector<std::string>, keystore::KeystoreError> list(std::string_view p) override {
    return inner_->list(p);
  }
  // Atomic because the opens run on the runtime's threads while the benchmark thread resets and
  // reads the counts.
  std::atomic<int> gets{0}, sets{0};

 private:
  std::shared_ptr<keystore::SecretStore> inner_;
};

fs::path scratch(const char* what) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string, which then
  // holds the final path.
  std::string tmpl = (fs::temp_directory_path() / (std::string("brindle-bench-") + what + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

struct Env {
  base::Runtime rt{2};
  fs::path root = scratch("open");
  std::shared_ptr<Counting> ks;

  Env() {
    base::log::set_level(base::log::Level::warn);
    ::setenv("BRINDLE_CREDENTIAL_DIR", (root / "credentials").c_str(), 1);
    auto store = keystore::wincred::open();
    if (!store) throw std::runtime_error("no credential store");
    ks = std::make_shared<Counting>(*store);
  }
  ~Env() {
    // The runtime stops before the folder goes, so no task is left working on files being deleted.
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    rt.shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the open on the runtime and blocks the caller until it finishes; an exception from the
  // coroutine is rethrown by get().
  std::shared_ptr<prof::ProfileStore> open(const fs::path& folder) {
    fs::create_directories(folder);  // the folder lock makes it in the program
    auto fut = asio::co_spawn(rt.executor(), prof::open_store(folder, ks), asio::use_future);
    auto s = fut.get();
    if (!s) throw std::runtime_error("open failed: " + core::to_string(s.error()));
    return *s;
  }
};

void report(benchmark::State& state, Env& env) {
  // A double, so the averages keep their fraction: 5 gets over 2 iterations report 2.5.
  const double n = static_cast<double>(state.iterations());
  state.counters["keystore_gets"] = env.ks->gets / n;
  state.counters["keystore_sets"] = env.ks->sets / n;
}

void BM_OpenCold(benchmark::State& state) {
  Env env;
  int i = 0;
  for (auto _ : state) {
    // A new folder each time (p0, p1, ...), as a repeated one would already hold a profile and
    // make the open warm.
    fs::path folder = env.root / ("p" + std::to_string(i++));
    benchmark::DoNotOptimize(env.open(folder));
  }
  report(state, env);
}

void BM_OpenWarm(benchmark::State& state) {
  Env env;
  fs::path folder = env.root / "warm";
  // Creates the profile outside the timed loop. The counts are then zeroed, or 10 iterations would
  // be charged with 11 opens.
  env.open(folder);
  env.ks->gets = 0;
  env.ks->sets = 0;
  for (auto _ : state) benchmark::DoNotOptimize(env.open(folder));
  report(state, env);
}

}  // namespace

BENCHMARK(BM_OpenCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWarm)->Unit(benchmark::kMillisecond);
