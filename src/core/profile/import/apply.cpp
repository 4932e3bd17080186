/*
 * Swaps a staged import into the data folder at start. apply_pending looks for the import folder,
 * opens the credential store and logs the result, while switch_to_staged does the work in a fixed
 * order: check the marker and the data folder, wait for the profile lock, refuse a bound profile,
 * then rename entries. swap_in records its moves in a shared list so that undo can reverse them
 * after a failure. Local Storage follows once that swap has succeeded, and its own failure does
 * not undo it. The replaced profile's credentials go last, when nothing can fail the import any
 * more.
 */
#include "core/profile/import/apply.hpp"

#include "base/log.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/import/files.hpp"
#include "core/profile/import/stage.hpp"
#include "keystore/wincred.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

namespace core::profile::import {
namespace {

constexpr std::string_view kTarget = "vellum_core::profile::import";
// READY is a few dozen bytes; anything much larger is no marker.
constexpr std::size_t kReadyLimit = 4096;
constexpr int kMaxBackupSuffix = 999;

// swap_in works through these in array order. Names not listed, such as logs, stay where they are,
// and Local Storage has its own step with retries. The -wal and -shm files go with profile.db so
// that one database is not left beside another's companions.
const std::array<std::string_view, 9> kSwapNames = {"profile_id",       "profile.db", "profile.db-wal",
                                                    "profile.db-shm",   "guild-hosts.json", "media",
                                                    "profiles",         "active-profile.txt", "shell.json"};

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_ready_id(const fs::path& file) {
  auto kind = entry_kind(file);
  if (!kind || !kind->is_file() || kind->size > kReadyLimit) return std::nullopt;
  // The entry may have changed since the check above: O_NOFOLLOW refuses a link, and O_NONBLOCK
  // keeps a FIFO from blocking the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte over the limit: a file that has grown since the size check fills all 4097 bytes and
  // is refused below, while exactly 4096 still pass.
  std::string text(kReadyLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kReadyLimit) return std::nullopt;
  text.resize(got);
  auto ready = json::from_json<Ready>(text);
  if (!ready || !is_valid_id(ready->profile_id)) return std::nullopt;
  return ready->profile_id;
}

fs::path aside_name(const fs::path& data_dir, std::uint64_t now_secs) {
  return data_dir / (std::string(kPendingName) + ".invalid-" + std::to_string(now_secs));
}

// Newest move first, because the rename does not replace: for profile.db the imported file must go
// back to the staging folder before the kept one can return to its place. Results are dropped, so
// one failed step does not stop the rest.
void undo(const std::vector<Move>& moves, const ApplyHooks& hooks) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) (void)hooks.rename(it->to, it->from);
}

}  // namespace

ApplyHooks ApplyHooks::standard() {
  ApplyHooks h;
  h.rename = [](const fs::path& from, const fs::path& to) { return rename_no_replace(from, to); };
  return h;
}

// For example webview2/EBWebView/Default/Local Storage becomes webview2-EBWebView-Default-Local
// Storage, so a nested entry sits directly in the backup and needs no parent folders there.
std::string join_parts(const fs::path& rel) {
  std::string out;
  for (const auto& part : rel) {
    if (!out.empty()) out += '-';
    out += part.string();
  }
  return out;
}

fs::path backup_folder_name(const fs::path& data_dir, std::uint64_t now_secs) {
  const std::string base = "before-import-" + std::to_string(now_secs);
  if (!present(data_dir / base)) return data_dir / base;
  for (int n = 2; n <= kMaxBackupSuffix; ++n) {
    fs::path p = data_dir / (base + "-" + std::to_string(n));
    if (!present(p)) return p;
  }
  // This folder may hold an earlier backup. The non-replacing rename then fails on the first name
  // that clashes, and switch_to_staged undoes the swap.
  return data_dir / base;
}

std::error_code swap_in(const std::vector<fs::path>& names, const fs::path& staged_data, const fs::path& data_dir,
                        const fs::path& backup, std::vector<Move>& moves, std::uint64_t& moved_in,
                        const ApplyHooks& hooks) {
  for (const auto& name : names) {
    const fs::path staged = staged_data / name;
    const fs::path current = data_dir / name;
    const bool staged_present = present(staged);
    // The old install had no settings of its own: this one's stay.
    if (name == "shell.json" && !staged_present) continue;
    // The current entry leaves even when nothing is staged under its name, so that no part of the
    // replaced profile mixes with the imported one.
    if (present(current)) {
      const fs::path kept = backup / join_parts(name);
      if (auto ec = hooks.rename(current, kept)) return ec;
      // Recorded only once the rename has succeeded, so undo does not try to reverse a move that
      // did not happen.
      moves.push_back({current, kept});
    }
    if (staged_present) {
      std::error_code ec;
      fs::create_directories(current.parent_path(), ec);
      if (ec) return ec;
      if (auto rc = hooks.rename(staged, current)) return rc;
      moves.push_back({staged, current});
      ++moved_in;
    }
  }
  return {};
}

bool carry_local_storage(const fs::path& data_dir, const fs::path& staged_data, const fs::path& backup,
                         std::chrono::milliseconds limit, const ApplyHooks& hooks) {
  const fs::path staged = staged_data / kLocalStorage;
  auto kind = entry_kind(staged);
  if (!kind || !kind->is_folder()) return false;
  const fs::path current = data_dir / kLocalStorage;
  const fs::path kept = backup / join_parts(kLocalStorage);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code last;
  for (;;) {
    std::error_code ec;
    if (!present(current)) {
      fs::create_directories(current.parent_path(), ec);
      if (!ec) ec = hooks.rename(staged, current);
      if (!ec) return true;
    } else if (!(ec = hooks.rename(current, kept))) {
      // The place is free now. If the staged folder cannot be moved in, the kept one is renamed
      // back so that the next round starts from the same state.
      fs::create_directories(current.parent_path(), ec);
      if (!ec) ec = hooks.rename(staged, current);
      if (!ec) return true;
      (void)hooks.rename(kept, current);
    }
    last = ec;
    // The deadline is tested after an attempt, so a limit of zero still gives one try.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(hooks.poll);
  }
  base::log::warn(kTarget, "import: local storage not carried over", {{"error", last.message()}});
  return false;
}

void forget_replaced_keys(keystore::SecretStore& store, std::string_view id) {
  if (!is_valid_id(id)) return;
  // The result tells an error, no entry and a value apart; only a definite absence of the binding
  // lets the deletion go on.
  auto binding = store.get(keystore_name(id, "binding"));
  // Bound to an account: its entries stay (the value read is wiped as it goes).
  if (!binding || *binding) return;
  auto names = store.list(keystore_name(id, ""));
  if (!names) return;
  // unique drops only neighbouring duplicates, so the names are sorted first and each is removed
  // once.
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  for (const auto& n : *names) (void)store.remove(n);
}

std::expected<std::optional<ImportApplied>, ImportOutcome> switch_to_staged(const fs::path& data_dir,
                                                                            keystore::SecretStore& store,
                                                                            std::uint64_t now_secs,
                                                                            std::chrono::milliseconds wait,
                                                                            const ApplyHooks& hooks) {
  const fs::path pending = data_dir / kPendingName;
  auto kind = entry_kind(pending);
  if (!kind) return std::unexpected(kind.error());
  // Success with an empty optional: having no import is the normal start, not a refusal.
  if (kind->is_missing()) return std::optional<ImportApplied>();
  if (!kind->is_folder())
    return std::unexpected(ImportOutcome::with_text(ImportCode::damaged, "import-pending is not a folder"));

  const fs::path staged_data = pending / "data";
  auto id = read_ready_id(pending / kReadyName);
  auto data = entry_kind(staged_data);
  // Both parts must hold up before the current profile is touched. Otherwise the import is renamed
  // aside so that the next start does not meet it again.
  if (!id || !data || !data->is_folder()) {
    (void)hooks.rename(pending, aside_name(data_dir, now_secs));
    return std::unexpected(ImportOutcome::with_text(ImportCode::damaged, "the staged copy is incomplete"));
  }

  // The lock and the id are looked up in the active profile's folder, which may lie under
  // profiles; the swap itself works on data_dir.
  const fs::path current = active_profile_dir(data_dir);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto held = lock_held(current);
    if (!held) return std::unexpected(held.error());
    if (!*held) break;
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(ImportOutcome::plain(ImportCode::old_running));
    std::this_thread::sleep_for(hooks.poll);
  }

  const auto current_id = read_profile_id(current);
  // The import was staged on a fresh profile; one bound to an account since
  // (after a failed restart, say) is never swapped away under the user.
  if (current_id) {
    auto binding = store.get(keystore_name(*current_id, "binding"));
    // Without an answer it is unknown whether the profile is bound, so nothing moves and the
    // import stays for a later start.
    if (!binding) return std::unexpected(ImportOutcome::with_text(ImportCode::keystore, keystore::to_string(binding.error())));
    if (*binding) {
      (void)hooks.rename(pending, aside_name(data_dir, now_secs));
      return std::unexpected(ImportOutcome::plain(ImportCode::not_fresh));
    }
  }

  const fs::path backup = backup_folder_name(data_dir, now_secs);
  std::error_code ec;
  fs::create_directories(backup, ec);
  if (ec) return std::unexpected(ImportOutcome::unreadable(backup, ec));

  std::vector<fs::path> names(kSwapNames.begin(), kSwapNames.end());
  std::vector<Move> moves;
  std::uint64_t moved_in = 0;
  // On failure the moves made so far are reversed, which empties a newly made backup folder so
  // that it can be removed.
  if (auto failed = swap_in(names, staged_data, data_dir, backup, moves, moved_in, hooks)) {
    undo(moves, hooks);
    std::error_code rm;
    fs::remove(backup, rm);  // only when empty
    return std::unexpected(ImportOutcome::copy_failed(data_dir, failed));
  }
  // The shorter wait counts: 3000 ms with the default of 8000, but 300 ms when the caller passes
  // 300. The rename after it takes import-pending away, so the next start does not apply the same
  // import again.
  if (carry_local_storage(data_dir, staged_data, backup, std::min(wait, kLocalStorageWait), hooks)) ++moved_in;
  (void)hooks.rename(pending, backup / "staged");
  // With equal ids the entries belong to the imported profile as well and must stay.
  if (current_id && *current_id != *id) forget_replaced_keys(store, *current_id);
  return std::optional<ImportApplied>(ImportApplied{*id, backup, moved_in});
}

std::optional<ImportApplied> apply_pending(const fs::path& data_dir, const OpenStore& open_store,
                                           std::chrono::milliseconds wait, const ApplyHooks& hooks) {
  if (!present(data_dir / kPendingName)) return std::nullopt;
  auto store = open_store();
  if (!store) {
    base::log::warn(kTarget, "import: keystore not available, nothing applied",
                    {{"error", keystore::to_string(store.error())}});
    return std::nullopt;
  }
  auto applied = switch_to_staged(data_dir, **store, now_unix_secs(), wait, hooks);
  if (!applied) {
    base::log::warn(kTarget, "import not applied",
                    {{"code", std::string(as_str(applied.error().code))}, {"error", to_string(applied.error())}});
    return std::nullopt;
  }
  // Empty when import-pending went away between the check above and the one in switch_to_staged;
  // nothing is logged then.
  if (*applied)
    base::log::info(kTarget, "import applied: the old profile is in place", {{"moved_in", (*applied)->moved_in}});
  return std::move(*applied);
}

std::optional<ImportApplied> apply_pending(const fs::path& data_dir, keystore::KeystoreSpec spec) {
  return apply_pending(data_dir, [spec] { return keystore::wincred::open(spec); });
}

}  // namespace core::profile::import
