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
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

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

void BM_ExportOurs(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  const std::string request = R"({"op":"attachment.export","host":")" + r.origin + R"(","sha256":")" + r.export_sha +
                              R"(","name":"big.bin"})";
  long peak_growth = 0;
  for (auto _ : state) {
    const long before = status_kib("VmRSS:");
    reset_peak();
    const auto got = r.call(request);
    peak_growth = std::max(peak_growth, status_kib("VmHWM:") - before);
    if (!got || fs::file_size(r.saved) != kExportBytes) return state.SkipWithError("the export failed");
    state.PauseTiming();
    fs::remove(r.saved);
    state.ResumeTiming();
  }
  state.counters["peak_over_body_MiB"] =
      static_cast<double>(peak_growth) / 1024.0 - static_cast<double>(kExportBytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}

void BM_ExportCurl(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  const fs::path out = r.tmp / "curl.bin";
  for (auto _ : state) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    const bool got = curl_get(r.export_sha, to_file, f);
    std::fclose(f);
    if (!got || fs::file_size(out) != kExportBytes) return state.SkipWithError("curl failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}

void BM_FetchOurs(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  const std::string request = R"({"op":"media.fetch","source":{"kind":"attachment","host":")" + r.origin +
                              R"(","sha256":")" + r.image_sha + R"("}})";
  for (auto _ : state) {
    state.PauseTiming();
    r.core->media->clear();  // every fetch is a miss
    state.ResumeTiming();
    if (!r.call(request)) return state.SkipWithError("the fetch failed");
  }
}

void BM_FetchCurl(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ok) return state.SkipWithError("the rig did not start");
  for (auto _ : state) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    if (!curl_get(r.image_sha, to_hash, &st)) return state.SkipWithError("curl failed");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK(BM_ExportOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExportCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FetchOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FetchCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = bench::run_benchmarks<bench::WallRatioReporter>(
      argc, argv, "libcurl",
      std::vector<bench::WallPair>{{"BM_ExportOurs", "BM_ExportCurl"}, {"BM_FetchOurs", "BM_FetchCurl"}});
  curl_global_cleanup();
  return rc;
}
