// A phone photo made an avatar. The photo is a 4000 x 3000 JPEG with EXIF
// orientation 6 (what a phone held upright writes), made here by Pillow from
// a gradient, a few shapes and seeded noise, so nothing big is committed.
//
// BM_PrepareAvatar is media::accept_avatar_image on its bytes (decode,
// orientation, Lanczos to fit 512, JPEG at quality 90); Pillow does the same
// in the same run (open, ImageOps.exif_transpose, resize LANCZOS, save JPEG
// quality 90), timed inside Python, and the ratio is printed.
//
// BM_SetAvatarSteps runs the steps of profile.set_avatar one by one through
// the same functions, from the page's request text to the published profile,
// against the test instance over pinned TLS, with the time of each step;
// BM_SetAvatar is api::dispatch of the same request, the real thing. The
// media cache is cleared between runs so that each one writes its file.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "../instance_peer.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/avatar.hpp"
#include "core/account/end.hpp"
#include "core/account/login.hpp"
#include "core/account/profile.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/api/dispatch.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/host/host.hpp"
#include "core/media/image.hpp"
#include "core/media/resize.hpp"
#include "core/media/rules.hpp"
#include "core/strings.hpp"
#include "core/wire/account.hpp"
#include "instance/instance.hpp"
#include "keystore/testing/memory_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace core;
using Clock = std::chrono::steady_clock;

// Used twice and must stay one value: the instance seeds alice's account with it, and logged_in()
// signs in with it.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kProductionSuite =
    "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m65536-t3-p1";

// The photo's maker; the same seed gives the same file on every run.
constexpr const char* kMakePhoto = R"PY(
import random, sys
from PIL import Image, ImageChops, ImageDraw
w, h = 4000, 3000
noise = Image.frombytes('L', (w, h), random.Random(1).randbytes(w * h)).point(lambda v: v // 16)
gx = Image.linear_gradient('L').rotate(90).resize((w, h))
gy = Image.linear_gradient('L').resize((w, h))
photo = Image.merge('RGB', (ImageChops.add(gx, noise), ImageChops.add(gy, noise),
                            ImageChops.add(ImageChops.invert(gx), noise)))
d = ImageDraw.Draw(photo)
r = random.Random(2)
for _ in range(60):
    x, y, s = r.randrange(w), r.randrange(h), r.randrange(40, 600)
    d.ellipse((x, y, x + s, y + s * 2 // 3), fill=(r.randrange(256), r.randrange(256), r.randrange(256)))
exif = Image.Exif()
exif[0x0112] = 6
photo.save(sys.argv[1], 'JPEG', quality=90, exif=exif)
)PY";

// Pillow's preparation of the same file: N runs, the mean and the best in
// ms, the output's size, then the mean of each stage (decode, transpose,
// resize, encode) in ms.
constexpr const char* kPillowPrepare = R"PY(
import io, sys, time
from PIL import Image, ImageOps
data = open(sys.argv[1], 'rb').read()
stages = [0.0, 0.0, 0.0, 0.0]
def prepare():
    t0 = time.perf_counter()
    im = Image.open(io.BytesIO(data)); im.load()
    t1 = time.perf_counter()
    im = ImageOps.exif_transpose(im)
    t2 = time.perf_counter()
    scale = min(512 / im.width, 512 / im.height, 1)
    size = (max(1, round(im.width * scale)), max(1, round(im.height * scale)))
    if size != im.size:
        im = im.resize(size, Image.LANCZOS)
    t3 = time.perf_counter()
    out = io.BytesIO()
    im.save(out, 'JPEG', quality=90)
    t4 = time.perf_counter()
    for i, d in enumerate((t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
        stages[i] += d
    return im.size
prepare()
stages = [0.0, 0.0, 0.0, 0.0]
times = []
n = int(sys.argv[2])
for _ in range(n):
    t = time.perf_counter(); size = prepare(); times.append(time.perf_counter() - t)
print(sum(times) / n * 1000, min(times) * 1000, size[0], size[1], *(x / n * 1000 for x in stages))
)PY";

// The stream is a temporary, so the text is flushed and the file closed at the end of that
// statement, before the returned path is handed to the interpreter.
std::string write_script(const std::filesystem::path& dir, const char* name, const char* text) {
  const auto path = dir / name;
  std::ofstream(path) << text;
  return path.string();
}

// A file that cannot be opened gives an empty vector, not an error; Env's constructor tests for
// that.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// What all the benchmarks share. Members are destroyed in reverse order, so the folder, declared
// first, goes last, after the core, the runtime and the instance. The photo is made at
// construction; the instance and the core come only with the first logged_in(), so the preparation
// benchmarks run without them.
struct Env {
  platform::testing::TempDir tmp;
  std::filesystem::path photo_path = tmp / "phone.jpg";
  std::vector<std::uint8_t> photo;
  std::unique_ptr<instance::TestInstance> inst;
  base::Runtime rt{2};
  CorePtr core;

  Env() {
    base::log::set_level(base::log::Level::warn);
    const auto maker = write_script(tmp.path(), "make_photo.py", kMakePhoto);
    if (std::system(("/usr/bin/python3 " + maker + " " + photo_path.string()).c_str()) != 0)
      throw std::runtime_error("Pillow could not make the photo (python3-pil is installed by scripts/setup)");
    photo = read_file(photo_path);
    if (photo.empty()) throw std::runtime_error("no photo");
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return bench::run_to_end(rt, std::move(aw));
  }

  // The instance and a core logged in as a new user would be, once.
  const CorePtr& logged_in() {
    // Both set_avatar benchmarks get the same core, so the instance start and the login happen
    // once, before the first timed loop.
    if (core) return core;
    instance::InstanceConfig c;
    c.account.seed_suite = std::string(kProductionSuite);
    instance::SeedAccount alice;
    alice.user = "alice";
    alice.password = std::string(kPassword);
    c.accounts.push_back(alice);
    auto started = instance::TestInstance::start(std::move(c));
    if (!started) throw std::runtime_error("test instance: " + started.error());
    inst = std::move(*started);

    auto config = core_config(tmp / "profile", "0.1.0");
    config.device_name = "bench laptop";
    // The map is optional and starts out empty, so it is emplaced before the next line writes
    // through it. The entry sends the name localhost to the loopback address and the port the
    // instance really listens on.
    config.net.test_map.emplace();
    (*config.net.test_map)["localhost"] = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), inst->port());
    auto steps = OpenSteps::standard();
    auto ks = std::make_shared<keystore::testing::MemoryStore>();
    // Replaces only the step that opens the credential store; the others stay standard. The lambda
    // holds the shared pointer, so the store outlives this function's locals whatever the spec
    // asks for.
    steps.open_keystore = [ks](keystore::KeystoreSpec)
        -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> { return ks; };
    auto opened = Core::open(std::move(config), steps);
    if (!opened) throw std::runtime_error("core did not open: " + to_string(opened.error()));
    core = std::move(*opened);

    // The link gives the login the instance's own origin, port and certificate pin, next to the
    // alice@localhost address that names the account.
    proto::links::HostRef link;
    link.origin = inst->origin();
    link.host = "localhost";
    link.port = inst->port();
    link.pin = inst->pin();
    // A result without an error is not yet a login: login_result has other alternatives, and only
    // Ok lets the benchmarks go on.
    auto r = run(account::login(core, "alice@localhost", base::SecretString(kPassword), false, link));
    if (!r || !std::holds_alternative<view::login_result::Ok>(*r)) throw std::runtime_error("login did not complete");
    return core;
  }

  // What the page sends: the photo under its file name, base64url.
  std::string request_text() const {
    // Joined by hand without escaping, which holds because the file name is plain and base64url
    // uses only letters, digits, '-' and '_'. The text is about 4/3 of the photo: 3 MB of JPEG
    // becomes 4 MB of request.
    return R"({"op":"profile.set_avatar","file":{"name":"IMG_0412.jpg","bytes_b64":")" +
           base::b64url_encode(std::span<const std::uint8_t>(photo)) + "\"}}";
  }

  // The core is null when only the preparation benchmarks ran. Otherwise the stream is stopped
  // while the core still exists, and this reference is dropped before the members, the runtime and
  // the instance among them, are destroyed.
  ~Env() {
    if (core) {
      account::stop_stream(*core);
      core.reset();
    }
  }
};

// Built at the first call and destroyed after main returns, so the photo is still on disk when the
// reporter runs Pillow on it at the end.
Env& env() {
  static Env e;
  return e;
}

using bench::Lap;
using bench::need;
using bench::Steps;
// Filled by BM_SetAvatarSteps and read by print_steps() after all benchmarks are done.
Steps g_steps;

// profile.set_avatar from the request's text, one step at a time, as
// api::dispatch and account::set_avatar run it.
asio::awaitable<bool> stepped_set_avatar(CorePtr core, const std::string& text, Steps& steps) {
  // text and steps are references, so the caller's objects must outlive the coroutine;
  // BM_SetAvatarSteps waits for its end through run().
  Lap lap(steps);
  auto request = view::CoreRequest::from_text(text);
  if (!request) throw std::runtime_error("request did not decode");
  // set points into request, which therefore has to stay in this frame, unmoved, until the
  // preparation has read the photo's bytes.
  auto* set = std::get_if<view::request::ProfileSetAvatar>(&*request);
  if (!set || !set->file.bytes.valid) throw std::runtime_error("not a set_avatar request");
  lap.mark("request decoded (JSON, base64url of the photo)");

  // The guard is a named local, so the lock is held to the end of the coroutine: across the
  // preparation, both requests to the host and the publishing.
  auto held = co_await core->account_lock.lock();
  auto store = need(co_await profile::check_generation(core), "generation check");
  need(account::ensure_not_replaced(*store), "replaced");
  auto session = need(account::require_session(*core), "session");
  lap.mark("account lock, generation check, guards, session");

  // Captures by reference are enough here: the frame is suspended in the co_await, and so alive,
  // until the job has ended. On the blocking pool the decode does not occupy the runtime's two
  // threads.
  auto job = [&set] { return media::accept_avatar_image(set->file.bytes.bytes); };
  auto prepared = need(co_await base::run_blocking(job), "preparation");
  lap.mark("preparation on the blocking pool (decode, orientation, Lanczos, JPEG q90)");

  // The body gets its own copy of the bytes, because prepared is still needed after the PUT for
  // the digest and the cache.
  host::RawBody body{host::Bytes(prepared.view().begin(), prepared.view().end()),
                     std::string(account::avatar_content_type(prepared.mime))};
  auto sent = co_await host::call(session.target, host::Verb::put, "/acct/v1/profile/avatar", "account avatar",
                                  std::move(body), host::kJsonLimit);
  // The check gets the answer before need() does, errors included, since need() would throw on an
  // error and the check would never see it.
  sent = co_await account::session_gone_check(core, std::move(sent));
  auto stored = need(host::decode_answer<wire::AvatarResp>(need(std::move(sent), "PUT")), "avatar answer");
  lap.mark("PUT /profile/avatar");

  // Has to come before the put, which moves prepared away. The file is cached under the digest
  // from the host's answer, so that digest must be the one of these very bytes.
  if (media::sha256_hex(prepared.view()) != stored.avatar_sha256) throw std::runtime_error("digest differs");
  // Moves prepared out, so this can run only once and prepared must not be read afterwards.
  auto put = [&core, &stored, &prepared] {
    return core->media->put(media::MediaKind::Avatar, stored.avatar_sha256, std::move(prepared)).has_value();
  };
  if (!co_await base::run_blocking(put)) throw std::runtime_error("cache put");
  // Sent only after the put succeeded, so a listener that reacts by asking for this digest finds
  // the file in the cache.
  events::emit(core->bus, events::MediaReady{media::MediaKind::Avatar, stored.avatar_sha256});
  lap.mark("digest, cache put on the blocking pool, media.ready");

  auto profile = co_await host::get_json<wire::Profile>(session.target, "/acct/v1/profile", "account profile");
  profile = co_await account::session_gone_check(core, std::move(profile));
  auto got = need(std::move(profile), "profile GET");
  lap.mark("GET /profile");

  co_await account::publish_changed_profile(core, std::move(got));
  lap.mark("profile published (sealed row, profile.updated), re-identify started");
  co_return true;
}

// Times the whole preparation on the calling thread. The library's mean and the best_ms kept here
// are what the reporter sets beside Pillow's.
void BM_PrepareAvatar(benchmark::State& state) {
  const auto& photo = env().photo;
  double best_ms = 1e300;  // the machine is shared: the best run is set beside Pillow's best too
  for (auto _ : state) {
    const auto t = Clock::now();
    auto blob = media::accept_avatar_image(photo);
    if (!blob) throw std::runtime_error("preparation: " + to_string(blob.error()));
    benchmark::DoNotOptimize(blob->size());
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  state.counters["best_ms"] = best_ms;
  // One more preparation, after the timed loop, only to read the output's size for the counters.
  auto blob = media::accept_avatar_image(photo);
  // Pillow's script gives a size to compare with: upright the photo is 3000 x 4000, the scale is
  // min(512 / 3000, 512 / 4000) = 0.128, and the result is 384 x 512.
  const auto size = media::read_image_size(blob->view(), blob->mime);
  state.counters["out_w"] = size ? size->width : 0;
  state.counters["out_h"] = size ? size->height : 0;
  state.counters["in_MB"] = static_cast<double>(photo.size()) / 1e6;
}
// The /min_time and /real_time suffixes do not disturb the reporter's lookup, since FigureReporter
// files its figures under the bare function name.
BENCHMARK(BM_PrepareAvatar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The preparation's stages alone, to set beside Pillow's.
void BM_Stage_decode(benchmark::State& state) {
  const auto& photo = env().photo;
  for (auto _ : state) {
    // The image is declared outside the timed part and assigned inside it, so its large pixel
    // buffer is released below while the clock is stopped and only the decode is counted.
    state.PauseTiming();
    media::DecodedImage im;
    state.ResumeTiming();
    benchmark::DoNotOptimize(im = need(media::decode_limited(photo, media::ImageFormat::Jpeg), "decode"));
    state.PauseTiming();
    im = {};
    state.ResumeTiming();
  }
}
void BM_Stage_orientation6(benchmark::State& state) {
  // Static because the library may enter this function several times while it looks for an
  // iteration count; the photo is decoded only for the first.
  static const auto im = need(media::decode_limited(env().photo, media::ImageFormat::Jpeg), "decode");
  for (auto _ : state) {
    state.PauseTiming();
    // The decoded image is already upright, 3000 x 4000. Orientation 8 is the opposite quarter
    // turn of 6, so this gives 4000 x 3000 as stored, and the timed call turns it upright again.
    // im itself stays untouched for the next round.
    auto copy = apply_orientation(im, 8);  // back to as stored, outside the timing
    state.ResumeTiming();
    benchmark::DoNotOptimize(copy = media::apply_orientation(std::move(copy), 6));
  }
}
void BM_Stage_lanczos(benchmark::State& state) {
  static const auto im = need(media::decode_limited(env().photo, media::ImageFormat::Jpeg), "decode");
  const auto [w, h] = media::fit_within(im.width, im.height, media::kAvatarSide);
  for (auto _ : state) benchmark::DoNotOptimize(media::resize_lanczos3(im, w, h));
}
void BM_Stage_encode(benchmark::State& state) {
  // The full image lives only inside the lambda; what stays is the small one, so the loop times
  // the encoding of an avatar-sized picture.
  static const auto im = [] {
    auto full = need(media::decode_limited(env().photo, media::ImageFormat::Jpeg), "decode");
    const auto [w, h] = media::fit_within(full.width, full.height, media::kAvatarSide);
    return media::resize_lanczos3(full, w, h);
  }();
  for (auto _ : state) benchmark::DoNotOptimize(need(media::encode_image(im, media::ImageFormat::Jpeg, media::kJpeg), "encode"));
}
BENCHMARK(BM_Stage_decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Stage_orientation6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Stage_lanczos)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Stage_encode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_SetAvatarSteps(benchmark::State& state) {
  auto& e = env();
  const auto& core = e.logged_in();
  // Built once before the loop, so the page's share of the work, the base64url encoding, is not in
  // the figures.
  const std::string text = e.request_text();
  for (auto _ : state) {
    state.PauseTiming();
    core->media->clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(e.run(stepped_set_avatar(core, text, g_steps)));
  }
  // Added up rather than set, so that with repetitions the count still matches the laps gathered
  // in g_steps.
  g_steps.runs += static_cast<int>(state.iterations());
}
BENCHMARK(BM_SetAvatarSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SetAvatar(benchmark::State& state) {
  auto& e = env();
  const auto& core = e.logged_in();
  const std::string text = e.request_text();
  for (auto _ : state) {
    state.PauseTiming();
    core->media->clear();
    state.ResumeTiming();
    // Decoding is inside the timing here as well, as it is the first step of stepped_set_avatar;
    // the two benchmarks thus cover the same span.
    auto request = view::CoreRequest::from_text(text);
    if (!request) throw std::runtime_error("request did not decode");
    auto answer = e.run(api::dispatch(core, std::move(*request)));
    if (!answer) throw std::runtime_error("profile.set_avatar: " + to_string(answer.error()));
  }
}
BENCHMARK(BM_SetAvatar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The negative times mean that Pillow gave no figures; the reporter tests mean_ms > 0 before it
// divides by it.
struct PillowFigures {
  double mean_ms = -1, best_ms = -1;
  int w = 0, h = 0;
  double stage_ms[4] = {};
};
// Runs the script in its own process and reads the one line it prints. The script makes one
// warm-up run whose times it throws away, then the given number of counted ones.
PillowFigures pillow_prepare(int runs) {
  auto& e = env();
  const auto script = write_script(e.tmp.path(), "pillow_prepare.py", kPillowPrepare);
  const auto cmd = "/usr/bin/python3 " + script + " " + e.photo_path.string() + " " + std::to_string(runs);
  PillowFigures f;
  FILE* p = popen(cmd.c_str(), "r");
  // A null pipe means the command could not be launched at all. A missing Pillow shows up below
  // instead, as output without the eight numbers.
  if (!p) return f;
  // The order must match the script's print: mean, best, width, height, then the four stages. A
  // short read resets everything, so no half-filled figures get out.
  if (std::fscanf(p, "%lf %lf %d %d %lf %lf %lf %lf", &f.mean_ms, &f.best_ms, &f.w, &f.h, &f.stage_ms[0],
                  &f.stage_ms[1], &f.stage_ms[2], &f.stage_ms[3]) != 8)
    f = {};
  pclose(p);
  return f;
}

class Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  // Called once all benchmarks have run. If a filter left out BM_PrepareAvatar there is nothing to
  // compare, and Pillow is not started either.
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (const Figure* ours = figure("BM_PrepareAvatar")) {
      const auto pil = pillow_prepare(20);
      const auto* w = counter("BM_PrepareAvatar", "out_w");
      const auto* h = counter("BM_PrepareAvatar", "out_h");
      std::printf("\n12-MP JPEG, orientation 6, to an avatar (%.0f x %.0f, JPEG q90):\n", w ? w->value : 0.0,
                  h ? h->value : 0.0);
      const auto* best = counter("BM_PrepareAvatar", "best_ms");
      if (pil.mean_ms > 0) {
        // Nanoseconds over 1e6 give ms, Pillow's unit: 60 ms against 50 ms prints a ratio of 1.20,
        // which just meets the target. Lower is better.
        std::printf("  mean: ours %.1f ms   Pillow %.1f ms (of 20, %d x %d)   ratio %.2f (target 1.2)\n",
                    ours->real_ns / 1e6, pil.mean_ms, pil.w, pil.h, ours->real_ns / 1e6 / pil.mean_ms);
        if (best)
          std::printf("  best: ours %.1f ms   Pillow %.1f ms   ratio %.2f\n", best->value, pil.best_ms,
                      best->value / pil.best_ms);
      }
      else
        std::printf("  Pillow missing: no comparison\n");
      // decode_limited turns the image upright itself: its row holds both.
      const char* names[] = {"BM_Stage_decode", "BM_Stage_orientation6", "BM_Stage_lanczos", "BM_Stage_encode"};
      // names, labels and peer share one index, so their rows must stay in the same order.
      const char* labels[] = {"decode + orientation", "  of it, orientation", "Lanczos to fit 512", "JPEG q90"};
      // Pillow's decode and transpose are added for the first row because ours does both in one
      // call. Stages of 40, 10, 20 and 5 ms give rows of 50, 10, 20 and 5; the second is part of
      // the first, so it does not count again towards the total.
      const double peer[] = {pil.stage_ms[0] + pil.stage_ms[1], pil.stage_ms[1], pil.stage_ms[2], pil.stage_ms[3]};
      // A stage that was filtered out loses its row; with Pillow missing the row stays and shows
      // 0.0 for it.
      for (int i = 0; i < 4; ++i)
        if (const Figure* st = figure(names[i]))
          std::printf("    %-22s ours %7.1f ms   Pillow %7.1f ms\n", labels[i], st->real_ns / 1e6,
                      pil.mean_ms > 0 ? peer[i] : 0.0);
    }
  }
};

// Prints nothing when BM_SetAvatarSteps did not run, which also covers a start refused for its
// arguments.
void print_steps() {
  if (g_steps.runs == 0) return;
  const double sum = g_steps.print("profile.set_avatar with the photo");
  std::printf("  %9.2f  the steps together\n", sum);
}

}  // namespace

int main(int argc, char** argv) {
  // The reporter's comparison is printed inside this call, so the table of steps comes after it.
  const int rc = bench::run_benchmarks<Reporter>(argc, argv);
  print_steps();
  return rc;
}
