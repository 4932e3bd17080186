// message.send with three 50 MB files through api::dispatch to the test
// instance (a process of its own) over loopback TLS under its pin: the files
// made ready, the host reached, each file streamed over a connection of its
// own, the message posted. Beside it, libcurl POSTs the same three bodies to
// the same route with the same token, on one kept-alive connection. Both run
// again with the instance reading bodies at 20 MB/s.
//
// Also counted: the progress events of our send per second (the pages are
// promised at most four) and, before the rest, the peak resident memory of a
// send of ten 20 MB files from the pages' request text, against the text,
// the decoded files and 32 MiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_main.hpp"
#include "../instance_peer.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/guild/access.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/host.hpp"
#include "core/guild/task.hpp"
#include "instance/json.hpp"
#include "instance/process.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFiles = 3;
constexpr std::size_t kFileBytes = 50'000'000;
constexpr std::size_t kRssFiles = 10;
constexpr std::size_t kRssFileBytes = 20'000'000;
constexpr std::uint64_t kSlowRead = 20'000'000;  // bytes a second
constexpr std::uint64_t kRssSlack = 32ull << 20;
constexpr double kThroughputTarget = 0.9;  // of libcurl's
constexpr double kEventsTarget = 4.0;      // a second

using bench::curl_pin;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// CPU time of the whole process (every thread) so far.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A field of /proc/self/status in bytes.
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

struct Env {
  platform::testing::TempDir tmp;
  std::unique_ptr<instance::Process> inst;
  std::uint16_t port = 0;
  std::string pin, origin, guild, channel, token;
  base::Runtime rt{4};
  std::shared_ptr<keystore::testing::MemoryStore> ks = std::make_shared<keystore::testing::MemoryStore>();
  CorePtr core;
  guild::HostPtr entry;
  std::vector<std::vector<std::uint8_t>> files;

  // Progress events of the send under way, stamped as they arrive.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, events::UploadProgress>> progress;
  std::future<void> listener;

  Env() {
    base::log::set_level(base::log::Level::warn);
    // Alice's device key is 32 bytes of which the first is 1, as base64url. The
    // heads are not held to ours, so that libcurl's are taken too.
    std::ofstream(tmp / "instance.json")
        << R"({"port":0,"name":"localhost","guild":{},"strict_headers":false,)"
        << R"("accounts":[{"handle":"alice","password":"alice's long password",)"
        << R"("device_key":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","device_name":"laptop"}]})";
    inst = std::make_unique<instance::Process>(BRINDLE_TEST_INSTANCE_BIN, (tmp / "instance.json").string(), true);
    const auto ready = instance::json::parse(inst->line());
    if (!ready || !ready->find("pin") || !ready->find("port")) throw std::runtime_error("no ready line");
    pin = ready->find("pin")->text;
    port = static_cast<std::uint16_t>(ready->find("port")->as_u32().value_or(0));
    origin = "https://localhost:" + std::to_string(port);
    const std::string session = inst->text({"open_session", "alice", "1"});

    auto config = core_config(tmp / "profile", "0.1.0");
    config.net.test_map.emplace();
    (*config.net.test_map)["localhost"] = {asio::ip::address_v4::loopback(), port};
    auto steps = OpenSteps::standard();
    steps.open_keystore = [this](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    if (!opened) throw std::runtime_error("core: " + to_string(opened.error()));
    core = std::move(*opened);
    core->pins.insert("localhost", pin);
    view::SessionView view;
    view.origin = origin;
    view.handle = "alice@localhost";
    core->session = CurrentSession{base::SecretString(session), view};
    if (!run(account::restore_session(core))) throw std::runtime_error("restore");

    inst->text({"user_id", "localhost", "alice"});
    guild = inst->text({"create_guild", "localhost", "bench"});
    channel = inst->text({"create_channel", "localhost", guild, "files"});
    inst->command({"set_upload_limit", "localhost", "1024"});

    std::tie(entry, token) = bench::connect_host(core, rt, origin, pin);
    for (std::size_t i = 0; i < kFiles; ++i) files.push_back(random_bytes(kFileBytes, static_cast<unsigned>(i + 1)));

    auto listen = [](events::Receiver rx, Env* self) -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await rx.recv();
        if (std::holds_alternative<sync::Closed>(got)) co_return;
        auto* e = std::get_if<events::EventPtr>(&got);
        if (!e) continue;
        if (const auto* p = std::get_if<events::UploadProgress>(&(*e)->kind())) {
          std::lock_guard l(self->mu);
          self->progress.emplace_back(Clock::now(), *p);
        }
      }
    };
    listener = asio::co_spawn(asio::make_strand(rt.executor()), listen(core->bus.subscribe(), this), asio::use_future);
  }

  ~Env() {
    core->guilds_started.store(false);
    asio::co_spawn(rt.executor(), guild::conn::stop_task(3s, entry), asio::use_future).get();
    entry.reset();
    core->bus.close();
    listener.get();
    core.reset();
    inst.reset();
    rt.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return bench::run_to_end(rt, std::move(aw));
  }

  void read_at(std::uint64_t rate) { inst->command({"read_uploads_at", std::to_string(rate)}); }

  // The request the pages send, its files already decoded (as reading the
  // request's text does straight into the buffers the upload sends).
  view::CoreRequest request(const std::string& nonce) const {
    view::request::MessageSend r;
    r.guild = view::GuildRef{origin, guild};
    r.channel_id = channel;
    r.content = "files";
    r.nonce = nonce;
    for (std::size_t i = 0; i < files.size(); ++i) {
      r.attachments.push_back(view::UploadFile{"file" + std::to_string(i) + ".bin", view::UploadBytes{files[i], true}});
    }
    return view::CoreRequest(std::move(r));
  }
};

Env& env() {
  static Env e;
  return e;
}

// What one of our sends showed: its wall and CPU time and its progress.
struct OurRun {
  double seconds = 0, cpu_ms = 0;
  std::size_t busiest = 0;  // events but the final one within one second, at most
  double min_gap_ms = 1e9;
};

std::optional<OurRun> ours_once(Env& e, const std::string& nonce, std::string& error) {
  auto req = e.request(nonce);
  {
    std::lock_guard l(e.mu);
    e.progress.clear();
  }
  OurRun r;
  const double cpu_at = process_cpu_ms();
  const auto at = Clock::now();
  auto answer = e.run(api::dispatch(e.core, std::move(req)));
  r.seconds = std::chrono::duration<double>(Clock::now() - at).count();
  r.cpu_ms = process_cpu_ms() - cpu_at;
  if (!answer) {
    error = to_string(answer.error());
    return std::nullopt;
  }
  // The final event may be published a moment before the answer is read.
  std::this_thread::sleep_for(20ms);
  std::lock_guard l(e.mu);
  // The final event may follow the one before at once; the others stand
  // apart by the throttle (on the core's clock: these are arrival times).
  const std::size_t counted = e.progress.empty() ? 0 : e.progress.size() - 1;
  for (std::size_t i = 0; i < counted; ++i) {
    std::size_t in = 0;
    while (i + in < counted && e.progress[i + in].first - e.progress[i].first < 1s) ++in;
    r.busiest = std::max(r.busiest, in);
    if (i > 0) {
      const auto gap = e.progress[i].first - e.progress[i - 1].first;
      r.min_gap_ms = std::min(r.min_gap_ms, std::chrono::duration<double, std::milli>(gap).count());
    }
  }
  return r;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// libcurl POSTing the same bodies to the same route on one kept-alive connection.
class Curl {
 public:
  explicit Curl(const Env& e) : e_(e), curl_(curl_easy_init()) {
    resolve_ = "localhost:" + std::to_string(e.port) + ":127.0.0.1";
    resolves_ = curl_slist_append(nullptr, resolve_.c_str());
    auth_ = "Authorization: Bearer " + e.token;
    headers_ = curl_slist_append(nullptr, auth_.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
    headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
    pin_ = curl_pin(e.pin);
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolves_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
    // The pin is the trust, as on our side.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~Curl() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolves_);
    curl_easy_cleanup(curl_);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // The wall time of the three POSTs; none when one failed.
  std::optional<double> once(double& cpu_ms, std::string& error) {
    const double cpu_at = process_cpu_ms();
    const auto at = Clock::now();
    for (std::size_t i = 0; i < e_.files.size(); ++i) {
      const std::string url =
          e_.origin + "/guild/v1/attachments?guild_id=" + e_.guild + "&name=file" + std::to_string(i) + ".bin";
      curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, e_.files[i].data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e_.files[i].size()));
      const CURLcode rc = curl_easy_perform(curl_);
      long status = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        error = rc != CURLE_OK ? curl_easy_strerror(rc) : "refused";
        return std::nullopt;
      }
    }
    cpu_ms = process_cpu_ms() - cpu_at;
    return std::chrono::duration<double>(Clock::now() - at).count();
  }

 private:
  const Env& e_;
  CURL* curl_;
  std::string resolve_, auth_, pin_;
  curl_slist* resolves_ = nullptr;
  curl_slist* headers_ = nullptr;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and libcurl in turn, once each per iteration, so that a machine whose
// load changes weighs on both alike; the iteration's time is ours.
void paired(benchmark::State& state, std::uint64_t rate) {
  Env& e = env();
  e.read_at(rate);
  Curl curl(e);
  std::vector<double> ours_mbps, peer_mbps, ratios, ours_cpu, peer_cpu;
  std::size_t busiest = 0;
  double min_gap_ms = 1e9;
  const double bytes = static_cast<double>(kFiles * kFileBytes);
  int n = 0;
  for (auto _ : state) {
    std::string error;
    auto o = ours_once(e, "bench-" + std::to_string(++n), error);
    double cpu = 0;
    auto p = o ? curl.once(cpu, error) : std::nullopt;
    if (!o || !p) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(o->seconds);
    ours_mbps.push_back(bytes / o->seconds / 1e6);
    peer_mbps.push_back(bytes / *p / 1e6);
    ratios.push_back(*p / o->seconds);
    ours_cpu.push_back(o->cpu_ms);
    peer_cpu.push_back(cpu);
    busiest = std::max(busiest, o->busiest);
    min_gap_ms = std::min(min_gap_ms, o->min_gap_ms);
  }
  e.read_at(0);
  state.counters["ours_MBps"] = median(ours_mbps);
  state.counters["curl_MBps"] = median(peer_mbps);
  state.counters["ratio"] = median(ratios);
  state.counters["ours_cpu_ms"] = median(ours_cpu);
  state.counters["curl_cpu_ms"] = median(peer_cpu);
  state.counters["events_1s"] = static_cast<double>(busiest);
  state.counters["min_gap_ms"] = min_gap_ms;
}

void BM_Upload3x50MB(benchmark::State& state) { paired(state, 0); }
void BM_Upload3x50MB_Read20MBps(benchmark::State& state) { paired(state, kSlowRead); }

BENCHMARK(BM_Upload3x50MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_Upload3x50MB_Read20MBps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The peak resident memory of a send of ten 20 MB files, from the request
// text on: what it adds above the text itself and the decoded files.
void measure_rss() {
  Env& e = env();
  std::string text = R"({"op":"message.send","guild":{"host":")" + e.origin + R"(","guild_id":")" + e.guild +
                     R"("},"channel_id":")" + e.channel + R"(","content":"rss","nonce":"rss","attachments":[)";
  text.reserve(text.size() + kRssFiles * (base::b64url_encoded_size(kRssFileBytes) + 64));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const auto base = status_bytes("VmRSS");
  for (std::size_t i = 0; i < kRssFiles; ++i) {
    const auto bytes = random_bytes(kRssFileBytes, static_cast<unsigned>(100 + i));
    text += (i ? "," : "");
    text += R"({"name":"f)" + std::to_string(i) + R"(.bin","bytes_b64":")" + base::b64url_encode(bytes) + "\"}";
  }
  text += "]}";
  auto req = view::CoreRequest::from_text(text);
  if (!req) throw std::runtime_error("rss request");
  auto answer = e.run(api::dispatch(e.core, std::move(*req)));
  const auto peak = status_bytes("VmHWM");
  const std::uint64_t decoded = kRssFiles * kRssFileBytes;
  const std::uint64_t allowed = text.size() + decoded + kRssSlack;
  const std::uint64_t used = peak > base ? peak - base : 0;
  std::printf("peak RSS of a send of %zu x %zu bytes: %.1f MiB above the start; allowed %.1f MiB (text %.1f + files %.1f "
              "+ 32): %s%s\n",
              kRssFiles, kRssFileBytes, used / 1048576.0, allowed / 1048576.0, text.size() / 1048576.0,
              decoded / 1048576.0, used <= allowed ? "met" : "MISSED", answer ? "" : " (the send failed)");
}

class UploadReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_Upload3x50MB", "BM_Upload3x50MB_Read20MBps"}) {
      const auto* ours = counter(name, "ours_MBps");
      const auto* peer = counter(name, "curl_MBps");
      const auto* ratio = counter(name, "ratio");
      const auto* events = counter(name, "events_1s");
      if (!ours || !peer || !ratio || !events) continue;
      std::printf("%-28s ours %7.1f MB/s   libcurl %7.1f MB/s   ratio %.2f (target >= %.1f: %s)\n", name,
                  ours->value, peer->value, ratio->value, kThroughputTarget,
                  ratio->value >= kThroughputTarget ? "met" : "MISSED");
      std::printf("%-28s %.0f progress events in the busiest second (target <= %.0f: %s)\n", name, events->value,
                  kEventsTarget, events->value <= kEventsTarget ? "met" : "MISSED");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  measure_rss();
  const int rc = bench::run_benchmarks<UploadReporter>(argc, argv);
  curl_global_cleanup();
  return rc;
}
