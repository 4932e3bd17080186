/*
 * Runs the update steps as coroutines, from asking the account's instance for a signed manifest to
 * staging its package, checking the staged pair again and reporting on it. check and download
 * share one path: feed_origin, update_client_for_url, then fetch_manifest, and both stop unless
 * the manifest's version is above the running one. File checks and writes go as lambdas to
 * base::run_blocking; they capture the coroutine's locals by reference, so those locals must live
 * until the await returns. Refusals travel as UpdateFailure inside the answer, while download and
 * install turn an exception from the job into a CoreError.
 */
#include "core/update_ops/ops.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/restore.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/strings.hpp"
#include "core/update/helpers.hpp"
#include "core/update/housekeeping.hpp"
#include "core/update/package.hpp"
#include "core/update/records.hpp"
#include "core/voice/voice.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace core::update {

namespace {

constexpr std::string_view kTarget = "vellum_core::update";
constexpr std::string_view kManifestPath = "/app/latest.json";
// Room for a manifest past the envelope limit, so that one a little too
// long is refused by the check (bad_manifest), not by the fetch.
constexpr std::uint64_t kManifestFetchLimit = 65'536;

using step_result::Ok;

UpdateFailed failed(UpdateFailure f) { return UpdateFailed{f}; }

// Certificate and pin errors are kept apart so that the user learns the host was reached but not
// accepted. Every other error, a server's refusal included, becomes Unreachable.
UpdateFailure fetch_failure(const CoreError& e) {
  const bool tls = e.code == CoreErrorCode::TlsUntrusted || e.code == CoreErrorCode::PinMismatch;
  return tls ? UpdateFailure::Untrusted : UpdateFailure::Unreachable;
}

// The three kinds that mean an unusable manifest leave the switch and share the final return. Size
// and hash mismatches concern the package, not the manifest, hence BadPackage.
UpdateFailure verify_failure(const manifest::VerifyError& e) {
  using K = manifest::VerifyError::Kind;
  switch (e.kind) {
    case K::BadSignature: return UpdateFailure::BadSignature;
    case K::SizeMismatch:
    case K::ShaMismatch: return UpdateFailure::BadPackage;
    case K::NotNewer: return UpdateFailure::Downgrade;
    case K::NotEnvelope:
    case K::NotManifest:
    case K::Rule: break;
  }
  return UpdateFailure::BadManifest;
}

// An exception_ptr can only be read by throwing it again. The pointer must not be null, which is
// why both callers test it first.
std::string join_detail(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return std::string("join: ") + x.what();
  } catch (...) {
    return "join: the blocking task failed";
  }
}

// Holds update_busy from a successful claim until the operation ends in
// any way, its coroutine destroyed unfinished included.
class BusyClaim {
 public:
  explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {
    bool expected = false;
    // A failed exchange means another operation holds the flag. Dropping the pointer then keeps
    // this object's destructor from clearing a claim it never made.
    if (!flag.compare_exchange_strong(expected, true)) flag_ = nullptr;
  }
  ~BusyClaim() {
    if (flag_) clear_busy(*flag_);
  }
  // A copy would clear the flag a second time, possibly after another operation had claimed it.
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  bool held() const noexcept { return flag_ != nullptr; }

 private:
  std::atomic<bool>* flag_;
};

// The package file read through a private mapping: its ZIP directory is
// looked at without reading the whole file in.
bool file_has_exe(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // mmap rejects a length of zero, so an empty file is refused here, together with directories and
  // other things that are not regular files.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed, so the close can come first and serve
  // both the failed and the successful case.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  const bool has = package_has_exe(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  return has;
}

}  // namespace

asio::awaitable<std::optional<std::string>> feed_origin(CorePtr core) {
  auto store = co_await account::restore_session(core);
  if (!store) co_return std::nullopt;
  const auto st = (*store)->status(false);
  // Being logged out is no obstacle: a bound profile is enough to know which instance to ask. The
  // binding is tested as well, because the code below dereferences it.
  const bool bound = std::holds_alternative<view::profile_status::BoundLoggedOut>(st) ||
                     std::holds_alternative<view::profile_status::LoggedIn>(st) ||
                     std::holds_alternative<view::profile_status::Replaced>(st);
  const auto binding = (*store)->binding();
  if (!bound || !binding) co_return std::nullopt;
  // The pin has to be in the table before the caller starts fetching from this origin. A failed
  // lookup, a missing row or a row without a pin adds nothing, and the origin is still returned.
  auto row = co_await profile::host_get((*store)->pool(), binding->origin);
  if (row && *row && (*row)->pin) {
    if (auto host = origin_https_host(binding->origin)) core->pins.insert(*host, *(*row)->pin);
  }
  co_return binding->origin;
}

asio::awaitable<ManifestOutcome> fetch_manifest(UpdateFetch& f, std::span<const VerifyingKey> keys) {
  auto body = co_await fetch(f, kManifestPath, "app-update-manifest", kManifestFetchLimit);
  if (!body) {
    const auto& e = body.error();
    // A missing manifest is a normal answer of the feed, not a failure: check reports it as up to
    // date, download as NoUpdate.
    if (e.code == CoreErrorCode::Server && e.server == net::ApiErrorCode::NotFound) co_return NotPublished{};
    co_return fetch_failure(e);
  }
  auto verified = manifest::verify_signed(*body, keys);
  if (!verified) co_return verify_failure(verified.error());
  // The text is copied from the very bytes that were verified, because download stages it and
  // verify_staged checks it again with the keys.
  co_return FetchedManifest{std::move(*verified), std::string(body->begin(), body->end())};
}

asio::awaitable<bool> offer_is_staged(UpdatePaths paths, std::vector<VerifyingKey> keys, manifest::Version running,
                                      manifest::Version offered) {
  auto job = [&] {
    auto staged = verify_staged(paths, keys, running);
    // An older staged version does not count: with 1.2.0 staged and 1.3.0 offered the answer is
    // false, and download goes on to fetch 1.3.0.
    return staged && staged->manifest.version == offered;
  };
  try {
    co_return co_await base::run_blocking(job);
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<UpdateState> check(CorePtr core) {
  const auto& keys = core->update_keys;
  const auto running = own_version(core->config.version);
  // Without a readable version of its own the program cannot compare anything, so it reports the
  // configured text and no latest version, without touching the network.
  if (!running) co_return update_state::UpToDate{core->config.version, std::nullopt};
  const auto origin = co_await feed_origin(core);
  if (!origin) co_return update_state::Unconfigured{};
  auto f = update_client_for_url(*core, *origin);
  auto got = co_await fetch_manifest(f, keys);
  if (auto* reason = std::get_if<UpdateFailure>(&got)) {
    base::log::info(kTarget, "update check failed", {{"reason", to_string(*reason)}});
    co_return failed(*reason);
  }
  if (std::holds_alternative<NotPublished>(got)) co_return update_state::UpToDate{manifest::to_string(*running), std::nullopt};
  const auto& m = std::get<FetchedManifest>(got).verified;
  // An equal or lower published version is still shown as latest: running 1.2.0 against a
  // published 1.1.0 gives UpToDate with both numbers.
  if (!(m.version > *running))
    co_return update_state::UpToDate{manifest::to_string(*running), manifest::to_string(m.version)};
  const bool staged = co_await offer_is_staged(updates_dir(core->profile.dir), keys, *running, m.version);
  const auto version = manifest::to_string(m.version);
  base::log::info(kTarget, "update available", {{"version", version}, {"staged", staged}});
  co_return update_state::Available{
      UpdateOffer{version, manifest::to_string(*running), m.manifest.size, m.manifest.notes, staged}};
}

asio::awaitable<std::expected<UpdateStepResult, CoreError>> download(CorePtr core) {
  const auto& keys = core->update_keys;
  if (co_await voice::in_call(core)) co_return failed(UpdateFailure::InCall);
  const auto running = own_version(core->config.version);
  if (!running) co_return failed(UpdateFailure::NoUpdate);
  const auto origin = co_await feed_origin(core);
  if (!origin) co_return failed(UpdateFailure::NoUpdate);

  // The claim lasts until this coroutine's frame lets go of it, on every return below. A second
  // download meanwhile gets Busy at once instead of waiting.
  const BusyClaim busy(core->update_busy);
  if (!busy.held()) co_return failed(UpdateFailure::Busy);

  auto f = update_client_for_url(*core, *origin);
  auto got = co_await fetch_manifest(f, keys);
  if (auto* reason = std::get_if<UpdateFailure>(&got)) co_return failed(*reason);
  if (std::holds_alternative<NotPublished>(got)) co_return failed(UpdateFailure::NoUpdate);
  auto& fetched = std::get<FetchedManifest>(got);
  const auto& m = fetched.verified;
  if (!(m.version > *running)) co_return failed(UpdateFailure::NoUpdate);
  const auto version = manifest::to_string(m.version);

  const auto paths = updates_dir(core->profile.dir);
  // Repeating a download that already succeeded costs one manifest fetch and a check of the staged
  // pair, but no second package transfer.
  if (co_await offer_is_staged(paths, keys, *running, m.version)) co_return Ok{version};

  // File name and size both come from the verified manifest, and the size serves as the fetch
  // limit, so a longer body is not accepted.
  auto package = co_await fetch(f, "/app/" + m.manifest.file, "app-update-download", m.manifest.size);
  if (!package) co_return failed(fetch_failure(package.error()));

  enum class Stored : std::uint8_t { Ok, BadPackage, Disk };
  std::error_code write_error;
  auto job = [&] {
    // The order matters: the archive is searched for its executable only once the bytes match the
    // manifest. Nothing reaches the disk unless both tests pass.
    if (!manifest::check_package(m.manifest, *package) || !package_has_exe(*package)) return Stored::BadPackage;
    auto written = write_staged(paths, fetched.text, *package, m.manifest.file);
    if (written) return Stored::Ok;
    write_error = written.error();
    return Stored::Disk;
  };
  Stored stored = Stored::Disk;
  std::exception_ptr crashed;
  try {
    stored = co_await base::run_blocking(job);
  } catch (...) {
    crashed = std::current_exception();
  }
  // A thrown exception is an internal error, unlike a write that reports failure, which becomes
  // the Disk answer below. Returning here also keeps the preset value of stored from being taken
  // for a result.
  if (crashed) co_return std::unexpected(CoreError::internal(join_detail(crashed)));
  switch (stored) {
    case Stored::BadPackage: co_return failed(UpdateFailure::BadPackage);
    case Stored::Disk:
      base::log::warn(kTarget, "update package not written", {{"error", write_error.message()}});
      co_return failed(UpdateFailure::Disk);
    case Stored::Ok: break;
  }
  base::log::info(kTarget, "update downloaded and verified", {{"version", version}});
  co_return Ok{version};
}

asio::awaitable<std::expected<UpdateStepResult, CoreError>> install(CorePtr core) {
  const auto& keys = core->update_keys;
  if (co_await voice::in_call(core)) co_return failed(UpdateFailure::InCall);
  const auto running = own_version(core->config.version);
  if (!running) co_return failed(UpdateFailure::NoUpdate);
  const auto paths = updates_dir(core->profile.dir);

  // Only a pair that fails its checks is thrown away: one that verifies
  // stays for the updater step, which checks it once more.
  auto job = [&]() -> UpdateStepResult {
    auto staged = verify_staged(paths, keys, *running);
    if (!staged) {
      // A missing pair or a read error says nothing against the files, so they stay. Only Refused
      // goes on to clear_staged, and its reason is translated as for a fetched manifest.
      switch (staged.error().kind) {
        case StagedRefusal::Kind::NotStaged: return failed(UpdateFailure::NotStaged);
        case StagedRefusal::Kind::Io: return failed(UpdateFailure::Disk);
        case StagedRefusal::Kind::Refused: break;
      }
      clear_staged(paths);
      return failed(verify_failure(staged.error().refused));
    }
    if (!file_has_exe(staged->package_path)) {
      clear_staged(paths);
      return failed(UpdateFailure::BadPackage);
    }
    return Ok{manifest::to_string(staged->manifest.version)};
  };
  std::exception_ptr crashed;
  // This value only fills the variable until the job answers; if the job throws, the return on
  // crashed comes first.
  UpdateStepResult answer = failed(UpdateFailure::Disk);
  try {
    answer = co_await base::run_blocking(job);
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return std::unexpected(CoreError::internal(join_detail(crashed)));
  co_return answer;
}

asio::awaitable<UpdateStatusView> status(CorePtr core) {
  const auto& keys = core->update_keys;
  const auto paths = updates_dir(core->profile.dir);
  const auto running = own_version(core->config.version);
  UpdateStatusView view{core->config.version, std::nullopt, std::nullopt};
  auto job = [&] {
    UpdateStatusView v{core->config.version, std::nullopt, std::nullopt};
    load_state(paths, keys);
    if (running) {
      // A pair that does not verify is shown as not staged but left in place; removing it is up to
      // install.
      if (auto staged = verify_staged(paths, keys, *running)) v.staged = manifest::to_string(staged->manifest.version);
    }
    v.last_result = read_result(paths);
    return v;
  };
  // view already holds the running version, so an exception in the job costs only the two optional
  // parts of the report.
  try {
    view = co_await base::run_blocking(job);
  } catch (...) {
    // staged and last_result stay null
  }
  co_return view;
}

// No session, feed or busy claim is needed: the removal works on the same updates folder from
// which status reads last_result.
asio::awaitable<void> ack(CorePtr core) {
  remove_result(updates_dir(core->profile.dir));
  co_return;
}

}  // namespace core::update
