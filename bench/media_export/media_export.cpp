// Two downloads through the core against the standalone test instance (a
// process of its own, so that only the client's memory is measured), each
// beside libcurl fetching the same route from the same instance with the
// same guild session:
//
// - attachment.export of a 200 MiB attachment: the GET, the SHA-256 check,
//   the write under a temporary name with its sync and rename, the mark;
//   beside libcurl writing the GET to a file. The process's peak resident
//   size is taken around our run alone (reset before it): the body is held
//   once, so the peak should stay within the body and 48 MiB.
// - a cache-miss media.fetch of a 2 MB PNG: the GET, the checks (hash,
//   type, header) and the cache's write; beside libcurl's GET and a SHA-256.
//
// Ours and libcurl take turns within each benchmark, one run each per
// iteration, and the figure is the median of the iterations' ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_main.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/host.hpp"
#include "core/guild/task.hpp"
#include "core/media/image.hpp"
#include "instance/process.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kExportBytes = 200u * 1024 * 1024;
constexpr std::uint32_t kImageSide = 820;  // noise: 820 x 820 RGB is about 2 MB as PNG

long status_kib(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}
// Sets the peak resident size back to the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Rig {
  platform::testing::TempDir tmp;
  std::unique_ptr<instance::Process> inst;
  std::string origin, pin, guild_session;
  std::uint16_t port = 0;
  base::Runtime rt{2};
  std::shared_ptr<keystore::testing::MemoryStore> store = std::make_shared<keystore::testing::MemoryStore>();
  CorePtr core;
  std::string export_sha, image_sha;
  fs::path saved;
  bool ok = false;

  Rig() {
    base::log::set_level(base::log::Level::warn);
    std::ofstream(tmp / "instance.json")
        << R"({"port":0,"name":"localhost","guild":{},"accounts":[{"handle":"alice","password":"alice's long password",)"
        << R"("device_key":"BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","device_name":"laptop"}]})";
    inst = std::make_unique<instance::Process>(BRINDLE_TEST_INSTANCE_BIN, (tmp / "instance.json").string(), true);
    const auto ready = instance::json::parse(inst->line());
    if (!ready || !ready->find("pin") || !ready->find("port")) return;
    pin = ready->find("pin")->text;
    port = static_cast<std::uint16_t>(ready->find("port")->as_u32().value_or(0));
    origin = "https://localhost:" + std::to_string(port);
    const std::string token = inst->text({"open_session", "alice", "1"});
    inst->text({"user_id", "localhost", "alice"});
    export_sha = inst->text({"put_generated_attachment", "localhost", std::to_string(kExportBytes), "7"});
    image_sha = put_noise_png();

    saved = tmp / "saved.bin";
    auto cfg = core_config(tmp / "profile", "0.1.3");
    cfg.net.test_map.emplace();
    (*cfg.net.test_map)["localhost"] = {asio::ip::address_v4::loopback(), port};
    cfg.save_dialog = [to = saved](std::string_view) { return std::optional<fs::path>(to); };
    OpenSteps steps = OpenSteps::standard();
    steps.update_keys = [] { return std::vector<update::VerifyingKey>{update::VerifyingKey{}}; };
    steps.open_keystore = [s = store](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return s; };
    auto opened = Core::open(std::move(cfg), steps);
    if (!opened) return;
    core = std::move(*opened);
    core->pins.insert("localhost", pin);
    view::SessionView view;
    view.origin = origin;
    view.handle = "alice@localhost";
    core->session = CurrentSession{base::SecretString(token), view};
    if (!run(account::restore_session(core))) return;
    auto made = guild::host_entry(*core, origin, pin);
    if (!made) return;
    guild::HostPtr host = made->first;
    guild::ensure_task(host, core, rt.executor());
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const bool live = host->state.read([&](const guild::GuildState& s) {
        if (s.state != view::HostConnState::Ready || !s.guild_session) return false;
        guild_session = std::string(s.guild_session->view());
        return true;
      });
      if (live) break;
      std::this_thread::sleep_for(10ms);
    }
    ok = !guild_session.empty();
  }
  ~Rig() {
    if (core) {
      core->guilds_started.store(false);
      for (auto& h : core->hosts->handles()) guild::send_command(*h, guild::HostCommand{guild::HostCommand::Stop{}});
    }
    core.reset();
    rt.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw), asio::use_future).get();
  }
  api::Answer call(const std::string& text) { return run(api::dispatch(core, *view::CoreRequest::from_text(text))); }

  // A PNG of noise (it does not compress), put on the host under its name.
  std::string put_noise_png() {
    media::DecodedImage im;
    im.width = im.height = kImageSide;
    im.layout = media::PixelLayout::Rgb8;
    im.pixels.resize(std::size_t{kImageSide} * kImageSide * 3);
    std::mt19937 rng(11);
    for (auto& p : im.pixels) p = static_cast<std::uint8_t>(rng());
    auto png = media::encode_image(im, media::ImageFormat::Png, "image/png");
    const fs::path file = tmp / "noise.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->bytes->data()), static_cast<std::streamsize>(png->size()));
    return inst->text({"put_attachment_file", "localhost", file.string()});
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// libcurl on the same route with the same session; the body to a sink.
bool curl_get(const std::string& sha, std::size_t (*sink)(char*, std::size_t, std::size_t, void*), void* to) {
  Rig& r = rig();
  CURL* c = curl_easy_init();
  const std::string url = r.origin + "/guild/v1/attachments/" + sha;
  const std::string resolve = "localhost:" + std::to_string(r.port) + ":127.0.0.1";
  const std::string auth = "Authorization: Bearer " + r.guild_session;
  curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The instance's certificate is self-signed; ours checks its pin.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, to);
  const CURLcode res = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hosts);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return res == CURLE_OK && status == 200;
}

std::size_t to_file(char* p, std::size_t size, std::size_t n, void* f) {
  return std::fwrite(p, size, n, static_cast<std::FILE*>(f)) * size;
}
std::size_t to_hash(char* p, std::size_t size, std::size_t n, void* st) {
  crypto_hash_sha256_update(static_cast<crypto_hash_sha256_state*>(st), reinterpret_cast<unsigned char*>(p), size * n);
  return size * n;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point at) { return std::chrono::duration<double, std::milli>(Clock::now() - at).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One timed run of a side: its wall time in ms, or none when it failed.
using Side = std::function<std::optional<double>()>;

// Ours and libcurl take turns, once each per iteration (the first to go
// changes every iteration), so that a machine whose load drifts weighs on
// both alike. Counters: each side's median, and the median of the
// iterations' ratios.
void in_turn(benchmark::State& state, const Side& ours, const Side& peer) {
  std::vector<double> a, b, ratios;
  bool ours_first = true;
  for (auto _ : state) {
    std::optional<double> o, p;
    if (ours_first) {
      o = ours();
      p = o ? peer() : std::nullopt;
    } else {
      p = peer();
      o = p ? ours() : std::nullopt;
    }
    ours_first = !ours_first;
    if (!o || !p) return state.SkipWithError(o ? "libcurl failed" : "ours failed");
    state.SetIterationTime(*o / 1e3);
    a.push_back(*o);
    b.push_back(*p);
    ratios.push_back(*o / *p);
  }
  state.counters["ours_ms"] = median(a);
  state.counters["curl_ms"] = median(b);
  state.counters["ratio"] = median(ratios);
}

void BM_Export(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  const std::string request = R"({"op":"attachment.export","host":")" + r.origin + R"(","sha256":")" + r.export_sha +
                              R"(","name":"big.bin"})";
  const fs::path out = r.tmp / "curl.bin";
  long peak_growth = 0;
  auto ours = [&]() -> std::optional<double> {
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto at = Clock::now();
    const auto got = r.call(request);
    const double ms = ms_since(at);
    peak_growth = std::max(peak_growth, status_kib("VmHWM:") - before);
    if (!got || fs::file_size(r.saved) != kExportBytes) return std::nullopt;
    fs::remove(r.saved);
    return ms;
  };
  auto peer = [&]() -> std::optional<double> {
    const auto at = Clock::now();
    std::FILE* f = std::fopen(out.c_str(), "wb");
    const bool got = curl_get(r.export_sha, to_file, f);
    std::fclose(f);
    const double ms = ms_since(at);
    if (!got || fs::file_size(out) != kExportBytes) return std::nullopt;
    fs::remove(out);
    return ms;
  };
  in_turn(state, ours, peer);
  state.counters["peak_over_body_MiB"] =
      static_cast<double>(peak_growth) / 1024.0 - static_cast<double>(kExportBytes) / (1024.0 * 1024.0);
}

void BM_Fetch(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  const std::string request = R"({"op":"media.fetch","source":{"kind":"attachment","host":")" + r.origin +
                              R"(","sha256":")" + r.image_sha + R"("}})";
  auto ours = [&]() -> std::optional<double> {
    r.core->media->clear();  // every fetch is a miss
    const auto at = Clock::now();
    const bool got = r.call(request).has_value();
    const double ms = ms_since(at);
    return got ? std::optional<double>(ms) : std::nullopt;
  };
  auto peer = [&]() -> std::optional<double> {
    const auto at = Clock::now();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    if (!curl_get(r.image_sha, to_hash, &st)) return std::nullopt;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    benchmark::DoNotOptimize(digest);
    return ms_since(at);
  };
  in_turn(state, ours, peer);
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_Fetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// Ends with each pair's medians, the median ratio and the target.
class ExportReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    constexpr double kTarget = 1.3;
    for (const char* name : {"BM_Export", "BM_Fetch"}) {
      const auto* ours = counter(name, "ours_ms");
      const auto* peer = counter(name, "curl_ms");
      const auto* ratio = counter(name, "ratio");
      if (!ours || !peer || !ratio) continue;
      std::printf("%-10s ours %10.3f ms   libcurl %10.3f ms   ratio %.2f (target %.1f: %s)\n", name, ours->value,
                  peer->value, ratio->value, kTarget, ratio->value <= kTarget ? "met" : "not met");
    }
    if (const auto* peak = counter("BM_Export", "peak_over_body_MiB")) {
      std::printf("BM_Export  peak RSS %.1f MiB over the body (allowed 48: %s)\n", peak->value,
                  peak->value <= 48 ? "met" : "not met");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = bench::run_benchmarks<ExportReporter>(argc, argv);
  curl_global_cleanup();
  return rc;
}
