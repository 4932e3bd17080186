#include "core/profile/erase.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/media/cache.hpp"
#include "core/profile/folders.hpp"
#include "platform/atomic_file.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cerrno>

namespace core::profile {
namespace {

constexpr std::string_view kTarget = "vellum_core::profile";

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The `folder` entry names another folder that still exists: not this one,
// by this name or another. A folder that is gone holds no copy.
bool names_other_folder(std::string_view entry, const std::filesystem::path& folder) {
  if (entry == folder_entry_text(folder)) return false;
  const std::filesystem::path other{std::string(entry)};
  std::error_code ec;
  if (!std::filesystem::is_directory(other, ec)) return false;
  return !std::filesystem::equivalent(other, folder, ec);
}

}  // namespace

std::string to_string(const ForgetOutcome& o) {
  if (o.kind == ForgetOutcome::Kind::OlderCopyFiles) return "OlderCopyFiles";
  return o.revoked ? "Profile { revoked: true }" : "Profile { revoked: false }";
}

EraseHooks EraseHooks::standard() {
  EraseHooks h;
  h.remove_file = [](const std::filesystem::path& p) -> std::error_code {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    return {errno, std::generic_category()};
  };
  h.now = [] { return Clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { return timer_sleep(d); };
  return h;
}

asio::awaitable<std::expected<bool, CoreError>> is_older_copy(std::shared_ptr<keystore::SecretStore> ks,
                                                              std::shared_ptr<const ProfileStore> store,
                                                              std::filesystem::path folder) {
  if (store->health() != ProfileHealth::damaged) co_return co_await read_generation(ks, store);

  // A damaged store may still be a stale copy; forgetting it must not take
  // the entries the copy in use needs. With a generation settled by the open
  // (the store was damaged after it read both copies), that decides.
  if (store->generation() != 0) {
    auto job = [&ks, &store] { return keystore_get(*ks, keystore_name(store->id(), "generation")); };
    auto entry = co_await base::run_blocking(job);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (auto rec = parse_gen_record(*entry)) co_return rec->gen != store->generation();
  }
  // Otherwise the database's generation is out of reach; every good open
  // records its folder, so an entry naming another folder means another
  // copy has been opened since this one last was.
  auto job = [&ks, &store] { return keystore_get(*ks, keystore_name(store->id(), "folder")); };
  auto entry = co_await base::run_blocking(job);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return *entry && names_other_folder((*entry)->view(), folder);
}

asio::awaitable<std::expected<void, CoreError>> sweep_credentials(std::shared_ptr<keystore::SecretStore> ks,
                                                                  std::string profile_id) {
  const std::string prefix = keystore_name(profile_id, "");
  auto list = [&ks, &prefix] { return ks->list(prefix); };
  auto names = co_await base::run_blocking(list);
  if (!names) co_return std::unexpected(core_error_from_keystore(names.error()));
  for (const std::string& name : *names) {
    auto remove = [&ks, &name] { return ks->remove(name); };
    (void)co_await base::run_blocking(remove);  // an entry that will not go is passed over
  }
  co_return std::expected<void, CoreError>{};
}

namespace {

// Deletes one file, trying again while it is held open, within the window.
asio::awaitable<std::expected<void, CoreError>> delete_one(const std::filesystem::path& folder, std::string_view name,
                                                           const EraseHooks& hooks) {
  const std::filesystem::path path = folder / name;
  const auto deadline = hooks.now() + kDeleteWindow;
  auto pause = kFirstPause;
  for (;;) {
    const std::error_code ec = hooks.remove_file(path);
    if (!ec || ec == std::errc::no_such_file_or_directory) co_return std::expected<void, CoreError>{};
    // The deadline is looked at only after a failed attempt, so one
    // attempt always follows each pause.
    if (!is_in_use_error(ec) || hooks.now() >= deadline) {
      auto io = core_error_from_io(ec);
      co_return std::unexpected(CoreError::internal("cannot delete " + std::string(name) + ": " + *io.detail));
    }
    co_await hooks.sleep(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The temporary files an atomic write stopped at its rename left in the
// folder (a `guild-hosts.json` one holds host origins and pins), in name order.
std::vector<std::string> writer_leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!platform::is_atomic_temp_name(name)) continue;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (type == std::filesystem::file_type::regular || type == std::filesystem::file_type::symlink)
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> delete_profile_files(std::filesystem::path folder,
                                                                     const EraseHooks& hooks) {
  for (std::string_view name : kProfileFiles) {
    if (auto r = co_await delete_one(folder, name, hooks); !r) co_return r;
  }
  for (const std::string& name : writer_leftovers(folder)) {
    if (auto r = co_await delete_one(folder, name, hooks); !r) co_return r;
  }
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<ForgetOutcome, CoreError>> erase_files(std::shared_ptr<ProfileStore> store,
                                                                     std::filesystem::path folder,
                                                                     std::shared_ptr<media::MediaCache> media,
                                                                     ForgetOutcome outcome, const EraseHooks& hooks) {
  store->set_health(ProfileHealth::forgotten);
  co_await store->pool().close();
  if (auto r = co_await delete_profile_files(folder, hooks); !r) co_return std::unexpected(std::move(r.error()));
  if (media) media->clear();
  base::log::info(kTarget, "profile forgotten", {{"outcome", to_string(outcome)}});
  co_return outcome;
}

}  // namespace core::profile
