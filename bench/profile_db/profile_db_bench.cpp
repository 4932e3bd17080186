// meta_set and meta_get on a real profile.db (WAL, synchronous NORMAL) in a
// scratch folder, from 1 and from 4 concurrent tasks on a 4-thread runtime,
// beside the same statements through plain SQLite on the caller's thread
// (its own connection to the same file, same pragmas, statements prepared
// once). Throughput is items_per_second (statements, all tasks together);
// latency counters are per statement, in microseconds, as a caller awaits it.
// The run ends with each single-task case's latency over plain SQLite's, the
// means and the medians (on a busy machine the means follow the scheduler).
// The _busy cases run the same beside one CPU hog per core, started by the
// benchmark for the case: every core it may use busy.
// floor_get/floor_set are the floor of any off-thread design: plain SQLite's
// statement handed to one dedicated thread by the simplest sleeping hand-off
// (a futex ping-pong, no spin on either side), timed on the caller.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../bench_main.hpp"
#include "base/runtime.hpp"
#include "core/profile/db.hpp"
#include "core/profile/meta.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace prof = core::profile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOpsPerTask = 200;

struct Fixture {
  base::Runtime rt{4};
  std::filesystem::path dir;
  std::optional<prof::Pool> pool;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto fut = asio::co_spawn(
        rt.executor(),
        [this]() -> asio::awaitable<bool> {
          auto p = co_await prof::open_db(dir);
          if (!p) co_return false;
          pool.emplace(std::move(*p));
          co_return true;
        },
        asio::use_future);
    if (!fut.get()) throw std::runtime_error("open_db failed");
  }
  ~Fixture() {
    pool.reset();
    rt.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

enum class Op { set, get };

// One thread per usable core spinning until the case ends.
class Hogs {
 public:
  Hogs() {
    const unsigned n = base::usable_cores();
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1442695040888963407u;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Hogs() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// Runs `tasks` tasks of kOpsPerTask statements each; gives every statement's latency.
std::vector<double> round(Op op, int tasks) {
  auto& f = fixture();
  std::mutex mu;
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(tasks) * kOpsPerTask);
  std::atomic<int> left{tasks};
  std::promise<void> done;
  auto task = [&](int id) -> asio::awaitable<void> {
    const prof::Pool pool = *f.pool;
    const std::string key = "bench-" + std::to_string(id);
    prof::Bytes value(72, static_cast<std::uint8_t>(id));  // about a sealed record's size
    std::vector<double> mine;
    mine.reserve(kOpsPerTask);
    for (int i = 0; i < kOpsPerTask; ++i) {
      const auto t0 = Clock::now();
      bool ok;
      if (op == Op::set) {
        ok = (co_await prof::meta_set(pool, key, value)).has_value();
      } else {
        ok = (co_await prof::meta_get(pool, key)).has_value();
      }
      if (!ok) std::abort();
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    }
    if (--left == 0) done.set_value();
  };
  for (int i = 0; i < tasks; ++i) asio::co_spawn(f.rt.executor(), task(i), asio::detached);
  done.get_future().wait();
  return lat;
}

struct Latency {
  std::vector<double> all;
  void add(const std::vector<double>& lat) { all.insert(all.end(), lat.begin(), lat.end()); }
  void report(benchmark::State& state) {
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
    double sum = 0;
    for (double v : all) sum += v;
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    state.counters["lat_mean_us"] = sum / static_cast<double>(all.size());
    state.counters["lat_p50_us"] = pct(0.50);
    state.counters["lat_p99_us"] = pct(0.99);
  }
};

void run(benchmark::State& state, Op op) {
  const int tasks = static_cast<int>(state.range(0));
  if (op == Op::get) round(Op::set, tasks);  // the keys exist
  Latency lat;
  for (auto _ : state) lat.add(round(op, tasks));
  lat.report(state);
}

void meta_set(benchmark::State& state) { run(state, Op::set); }
void meta_get(benchmark::State& state) { run(state, Op::get); }
void meta_set_busy(benchmark::State& state) {
  Hogs hogs;
  run(state, Op::set);
}
void meta_get_busy(benchmark::State& state) {
  Hogs hogs;
  run(state, Op::get);
}

// The same statements on a connection of our own, run where they are asked.
class Plain {
 public:
  Plain() {
    const auto file = fixture().dir / "profile.db";
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL",
                               "PRAGMA secure_delete = ON"})
      if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(pragma);
    set_ = prepare("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    get_ = prepare("SELECT value FROM meta WHERE key = ?");
  }
  ~Plain() {
    sqlite3_finalize(set_);
    sqlite3_finalize(get_);
    sqlite3_close_v2(db_);
  }

  void set(const std::string& key, const prof::Bytes& value) {
    sqlite3_bind_text64(set_, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_blob64(set_, 2, value.data(), value.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(set_);
    sqlite3_reset(set_);
    sqlite3_clear_bindings(set_);
    if (rc != SQLITE_DONE) std::abort();
  }
  prof::Bytes get(const std::string& key) {
    sqlite3_bind_text64(get_, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (sqlite3_step(get_) != SQLITE_ROW) std::abort();
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(get_, 0));
    prof::Bytes v(p, p + sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
    sqlite3_clear_bindings(get_);
    return v;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

// kOpsPerTask calls of `one`, each one's latency in microseconds.
template <class F>
std::vector<double> timed_calls(F&& one) {
  std::vector<double> mine;
  mine.reserve(kOpsPerTask);
  for (int i = 0; i < kOpsPerTask; ++i) {
    const auto t0 = Clock::now();
    one();
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return mine;
}

// One statement of plain SQLite on the benchmark's key.
struct PlainKey {
  Plain db;
  const std::string key = "bench-0";
  const prof::Bytes value = prof::Bytes(72, 0);
  PlainKey() { db.set(key, value); }
  void run(Op op) {
    if (op == Op::set) {
      db.set(key, value);
    } else {
      benchmark::DoNotOptimize(db.get(key));
    }
  }
};

void plain(benchmark::State& state, Op op) {
  PlainKey db;
  Latency lat;
  for (auto _ : state) lat.add(timed_calls([&] { db.run(op); }));
  lat.report(state);
}

void plain_set(benchmark::State& state) { plain(state, Op::set); }
void plain_get(benchmark::State& state) { plain(state, Op::get); }
void plain_set_busy(benchmark::State& state) {
  Hogs hogs;
  plain(state, Op::set);
}
void plain_get_busy(benchmark::State& state) {
  Hogs hogs;
  plain(state, Op::get);
}

// How the floor's two threads run: as they come; both asking for short turns
// as our worker does; both on the first usable processor, so that every
// wake-up is onto the waker's own.
enum class Hand { plain, short_turns, one_cpu };

void settle(Hand hand) {
  if (hand == Hand::short_turns) base::ask_short_turns();
  if (hand == Hand::one_cpu) {
    cpu_set_t all, one;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) std::abort();
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) std::abort();
  }
}

// Plain's statements on a thread of their own: the caller wakes it and sleeps
// until it is woken back, every time.
class Floor {
 public:
  explicit Floor(Hand hand) : hand_(hand), thread_([this] { loop(); }) {}
  ~Floor() {
    word_.store(kStop);
    wake();
    thread_.join();
  }

  void call(Op op) {
    op_ = op;
    word_.store(kAsked);
    wake();
    while (word_.load() == kAsked) wait(kAsked);
    word_.store(kIdle);
  }

 private:
  enum : int { kIdle, kAsked, kDone, kStop };
  void wait(int expected) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
  void wake() { ::syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  void loop() {
    settle(hand_);
    PlainKey db;
    for (;;) {
      int v;
      while ((v = word_.load()) != kAsked && v != kStop) wait(v);
      if (v == kStop) return;
      db.run(op_);
      word_.store(kDone);
      wake();
    }
  }

  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  std::atomic<int> word_{kIdle};
  Op op_ = Op::get;  // written before kAsked, read after it
  const Hand hand_;
  std::thread thread_;
};

// The caller is the benchmark's thread, or one of its own when it must be
// settled (each round: a benchmark's thread runs every case).
void floor_case(benchmark::State& state, Op op, Hand hand = Hand::plain) {
  Floor db(hand);
  db.call(Op::set);  // the thread is up and the key exists
  auto calls = [&] { return timed_calls([&] { db.call(op); }); };
  Latency lat;
  for (auto _ : state) {
    if (hand == Hand::plain) {
      lat.add(calls());
      continue;
    }
    std::vector<double> mine;
    std::thread([&] {
      settle(hand);
      mine = calls();
    }).join();
    lat.add(mine);
  }
  lat.report(state);
}

void floor_set(benchmark::State& state) { floor_case(state, Op::set); }
void floor_get(benchmark::State& state) { floor_case(state, Op::get); }
void floor_set_busy(benchmark::State& state) {
  Hogs hogs;
  floor_case(state, Op::set);
}
void floor_get_busy(benchmark::State& state) {
  Hogs hogs;
  floor_case(state, Op::get);
}
void floor_short_get_busy(benchmark::State& state) {
  Hogs hogs;
  floor_case(state, Op::get, Hand::short_turns);
}
void floor_one_cpu_get_busy(benchmark::State& state) {
  Hogs hogs;
  floor_case(state, Op::get, Hand::one_cpu);
}

// Prints the runs as usual, then each single-task case's latency over plain SQLite's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      for (const char* c : {"lat_mean_us", "lat_p50_us"})
        if (auto it = r.counters.find(c); it != r.counters.end()) figures_[{r.benchmark_name(), c}] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, theirs] : {std::pair{"meta_set/1/real_time", "plain_set/real_time"},
                                       std::pair{"floor_set/real_time", "plain_set/real_time"},
                                       std::pair{"meta_set/1/real_time", "floor_set/real_time"},
                                       std::pair{"meta_get/1/real_time", "plain_get/real_time"},
                                       std::pair{"floor_get/real_time", "plain_get/real_time"},
                                       std::pair{"meta_get/1/real_time", "floor_get/real_time"},
                                       std::pair{"meta_set_busy/1/real_time", "plain_set_busy/real_time"},
                                       std::pair{"floor_set_busy/real_time", "plain_set_busy/real_time"},
                                       std::pair{"meta_set_busy/1/real_time", "floor_set_busy/real_time"},
                                       std::pair{"meta_get_busy/1/real_time", "plain_get_busy/real_time"},
                                       std::pair{"floor_get_busy/real_time", "plain_get_busy/real_time"},
                                       std::pair{"meta_get_busy/1/real_time", "floor_get_busy/real_time"},
                                       std::pair{"floor_short_get_busy/real_time", "plain_get_busy/real_time"},
                                       std::pair{"floor_one_cpu_get_busy/real_time", "plain_get_busy/real_time"}}) {
      for (const char* c : {"lat_mean_us", "lat_p50_us"}) {
        const auto o = figures_.find({ours, c}), p = figures_.find({theirs, c});
        if (o == figures_.end() || p == figures_.end()) continue;
        std::printf("%-11s %-27s %8.2f us  %-25s %8.2f us  ratio %.2f\n", c, ours, o->second, theirs, p->second,
                    o->second / p->second);
      }
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, double> figures_;
};

}  // namespace

BENCHMARK(meta_set)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_set)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_set)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(meta_get)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_get)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_get)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(meta_set_busy)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_set_busy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_set_busy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(meta_get_busy)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_get_busy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_get_busy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_short_get_busy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floor_one_cpu_get_busy)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks<RatioReporter>(argc, argv); }
