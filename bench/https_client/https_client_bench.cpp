// 2,000 small GETs over TLS to a local nginx, one after another and with 8 in
// flight, through the shared client and through libcurl on the same server:
// each on one thread (our runtime with one worker, a curl multi handle), then
// both with 8 threads (our runtime with 8 workers, 8 curl easy handles).
// Each run also counts the distinct server connections it used, which is the
// number of TLS handshakes (pooled connections must be reused, not redone),
// and the client process's CPU time per request. nginx runs as many workers
// as the client has threads, so that the server is not what caps the rate.
#include "../bench_main.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "net/client.hpp"
#include "net/test_peers.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace net::testing;
namespace asio = boost::asio;

constexpr int kRequests = 2000;
constexpr int kInFlight = 8;
const char* kHost = "peer.test";

// nginx answers with the number of the connection it used.
const char* kLocations = R"(
    location = /small { keepalive_requests 1000000; return 200 "c=$connection"; }
)";

struct Server {
  explicit Server(int workers) : nginx(dir, cert, kLocations, workers) {}
  fs::path dir = temp_dir("https-bench");
  Cert cert = make_cert(dir, kHost);
  Nginx nginx;
  ~Server() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return std::string("https://") + kHost + "/small"; }
};

// The server for a client of `threads` threads; one at a time.
Server& server(int threads) {
  static std::optional<Server> s;
  static int workers = 0;
  if (!s || workers != threads) {
    s.reset();
    s.emplace(threads);
    workers = threads;
  }
  return *s;
}

// The distinct connection numbers seen in answers.
class Connections {
 public:
  void saw(std::string_view body) {
    std::lock_guard lock(mu_);
    ids_.emplace(body);
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// The client logs one record per request; the records are built as in the
// program and then dropped, so the terminal is not what is measured.
struct NullSink : base::log::Sink {
  void write(const base::log::Record&) override {}
};

struct Ours {
  base::Runtime rt;
  net::client::NetClient client;
  Connections seen;

  Server& srv;
  explicit Ours(unsigned threads) : rt(threads), client(make(server(static_cast<int>(threads)))), srv(server(static_cast<int>(threads))) {}
  static net::client::NetClient make(Server& srv) {
    auto cfg = config_for(kHost, srv.nginx.port(), srv.cert.pin);
    cfg.client_header = "brindle bench";
    auto c = net::client::build_client(cfg);
    if (!c) throw std::runtime_error(net::to_string(c.error()));
    return std::move(*c);
  }

  // `count` requests one after another; the first failure, if any.
  asio::awaitable<std::string> worker(int count) {
    for (int i = 0; i < count; ++i) {
      net::client::OutboundRequest req;
      req.url = srv.url();
      req.purpose = "bench";
      req.limit = 4096;
      auto r = co_await net::client::send(client, std::move(req));
      if (!r) co_return net::to_string(r.error());
      if (r->status != 200) co_return "status " + std::to_string(r->status);
      seen.saw(std::string_view(reinterpret_cast<const char*>(r->body.data()), r->body.size()));
    }
    co_return std::string();
  }

  std::string run(int workers) {
    std::vector<std::future<std::string>> done;
    for (int w = 0; w < workers; ++w) done.push_back(asio::co_spawn(rt.executor(), worker(kRequests / workers), asio::use_future));
    std::string failure;
    for (auto& f : done) {
      auto e = f.get();
      if (failure.empty()) failure = std::move(e);
    }
    return failure;
  }
};

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Curl {
  struct Transfer {
    CURL* easy = nullptr;
    std::string body;
  };
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  std::vector<Transfer> transfers;
  CURLM* multi = nullptr;
  Connections seen;

  // n transfers, for a client of `threads` threads.
  Curl(int n, int threads) : transfers(static_cast<std::size_t>(n)) {
    Server& srv = server(threads);
    const auto entry = std::string(kHost) + ":" + std::to_string(srv.nginx.port()) + ":127.0.0.1";
    resolve = curl_slist_append(nullptr, entry.c_str());
    headers = curl_slist_append(nullptr, "x-brindle-client: brindle bench");
    for (auto& t : transfers) {
      t.easy = curl_easy_init();
      // The name resolves to nginx's port only through the URL's port.
      const auto url = std::string("https://") + kHost + ":" + std::to_string(srv.nginx.port()) + "/small";
      curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(t.easy, CURLOPT_RESOLVE, resolve);
      curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(t.easy, CURLOPT_CAINFO, srv.cert.cert.c_str());
      curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
      // No SIGPIPE handler swapped around every call: like Asio, curl then sends
      // with MSG_NOSIGNAL, and the process ignores the signal besides.
      curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
      if (std::getenv("BENCH_CURL_VERBOSE")) curl_easy_setopt(t.easy, CURLOPT_VERBOSE, 1L);
    }
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(n));
  }
  ~Curl() {
    for (auto& t : transfers) curl_easy_cleanup(t.easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }

  std::string check(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return "status " + std::to_string(status);
    seen.saw(t.body);
    t.body.clear();
    return {};
  }

  std::string sequential() {
    auto& t = transfers.front();
    for (int i = 0; i < kRequests; ++i) {
      if (auto rc = curl_easy_perform(t.easy); rc != CURLE_OK) return curl_easy_strerror(rc);
      if (auto e = check(t); !e.empty()) return e;
    }
    return {};
  }

  // One easy handle per thread, each sending its share one after another.
  std::string threads() {
    std::vector<std::string> failures(transfers.size());
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < transfers.size(); ++w)
      workers.emplace_back([this, w, &failures] {
        auto& t = transfers[w];
        for (int i = 0; i < kRequests / static_cast<int>(transfers.size()); ++i) {
          if (auto rc = curl_easy_perform(t.easy); rc != CURLE_OK) {
            failures[w] = curl_easy_strerror(rc);
            return;
          }
          if (auto e = check(t); !e.empty()) {
            failures[w] = e;
            return;
          }
        }
      });
    for (auto& w : workers) w.join();
    for (auto& f : failures)
      if (!f.empty()) return f;
    return {};
  }

  std::string in_flight() {
    int started = 0, finished = 0;
    for (auto& t : transfers) {
      curl_multi_add_handle(multi, t.easy);
      ++started;
    }
    while (finished < kRequests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        const auto rc = m->data.result;
        curl_multi_remove_handle(multi, m->easy_handle);
        if (rc != CURLE_OK) return curl_easy_strerror(rc);
        if (auto e = check(*t); !e.empty()) return e;
        ++finished;
        if (started < kRequests) {
          curl_multi_add_handle(multi, t->easy);
          ++started;
        }
      }
      if (finished < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return {};
  }
};

// CPU time of this process over all its threads (nginx is a child, not counted).
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Runs one batch of requests per iteration; a failed request ends the benchmark.
template <class Batch>
void drive(benchmark::State& state, const Connections& seen, Batch batch) {
  const double cpu_before = process_cpu_us();
  for (auto _ : state)
    if (auto e = batch(); !e.empty()) return state.SkipWithError(e.c_str());
  const double requests = static_cast<double>(state.iterations()) * kRequests;
  state.counters["req/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["cpu_us/req"] = (process_cpu_us() - cpu_before) / requests;
  state.counters["connections"] = static_cast<double>(seen.count());
}

void BM_ours_sequential(benchmark::State& state) {
  Ours o(1);
  drive(state, o.seen, [&] { return o.run(1); });
}
void BM_ours_in_flight(benchmark::State& state) {
  Ours o(1);
  drive(state, o.seen, [&] { return o.run(kInFlight); });
}
void BM_curl_sequential(benchmark::State& state) {
  Curl c(1, 1);
  drive(state, c.seen, [&] { return c.sequential(); });
}
void BM_curl_in_flight(benchmark::State& state) {
  Curl c(kInFlight, 1);
  drive(state, c.seen, [&] { return c.in_flight(); });
}
// Both again with 8 threads.
void BM_ours_threads(benchmark::State& state) {
  Ours o(kInFlight);
  drive(state, o.seen, [&] { return o.run(kInFlight); });
}
void BM_curl_threads(benchmark::State& state) {
  Curl c(kInFlight, kInFlight);
  drive(state, c.seen, [&] { return c.threads(); });
}

BENCHMARK(BM_ours_sequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_curl_sequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ours_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_curl_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ours_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_curl_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints the runs as usual, then ours against libcurl for each way of sending.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) continue;
      if (auto it = r.counters.find("req/s"); it != r.counters.end()) rate_[r.run_name.function_name] = it->second;
      if (auto it = r.counters.find("cpu_us/req"); it != r.counters.end()) cpu_[r.run_name.function_name] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_ours_sequential", "BM_curl_sequential"},
        {"BM_ours_in_flight", "BM_curl_in_flight"},
        {"BM_ours_threads", "BM_curl_threads"},
    };
    for (const auto& [o, c] : pairs) {
      const auto ours = rate_.find(o), curl = rate_.find(c);
      if (ours == rate_.end() || curl == rate_.end()) continue;
      std::printf("%-18s %8.0f req/s  %-18s %8.0f req/s  ratio %.3f\n", o, ours->second, c, curl->second,
                  ours->second / curl->second);
      const auto ocpu = cpu_.find(o), ccpu = cpu_.find(c);
      if (ocpu == cpu_.end() || ccpu == cpu_.end()) continue;
      std::printf("%-18s %8.1f us/req %-18s %8.1f us/req ratio %.3f (CPU)\n", o, ocpu->second, c, ccpu->second,
                  ocpu->second / ccpu->second);
    }
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  base::log::set_sink(std::make_shared<NullSink>());
  const int rc = bench::run_benchmarks<RatioReporter>(argc, argv);
  curl_global_cleanup();
  return rc;
}
