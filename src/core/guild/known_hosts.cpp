/*
 * Keeps the profile's joined guild hosts in one JSON file that is read whole and rewritten whole.
 * Every read goes through read_file, which tells a missing file from a damaged one: readers get an
 * empty list for both, but a save must move a damaged file aside before writing. Saves hold the
 * caller's mutex from the read to the write, while plain reads take no lock. The coroutines at the
 * end run the same blocking functions on the pool for the open profile.
 */
#include "core/guild/known_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/log_target.hpp"
#include "platform/atomic_file.hpp"

namespace core::guild {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// What the file holds: nothing yet, a list, or something that is not one.
struct FileRead {
  // `hosts` is filled for `list` alone, so the other two kinds leave it empty.
  enum class Kind { missing, list, damaged } kind = Kind::missing;
  std::vector<wire::KnownHost> hosts;
  std::string why;  // for a damaged file
};

FileRead read_file(const fs::path& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means there is no list yet. Any other failure, such as a denied permission,
    // counts as damaged, so that a save does not write over a file it could not read.
    if (errno != ENOENT) {
      out.kind = FileRead::Kind::damaged;
      out.why = std::strerror(errno);
    }
    return out;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it took any bytes; trying again loses nothing.
      if (errno == EINTR) continue;
      out.kind = FileRead::Kind::damaged;
      out.why = std::strerror(errno);
      ::close(fd);
      return out;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto hosts = wire::known_hosts_from_json(text);
  if (!hosts) {
    out.kind = FileRead::Kind::damaged;
    out.why = json::to_string(hosts.error());
    return out;
  }
  out.kind = FileRead::Kind::list;
  out.hosts = std::move(*hosts);
  return out;
}

std::int64_t unix_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would put a stray minus sign in the file
  // name.
  return secs < 0 ? 0 : secs;
}

// A free name beside the file for keeping a damaged copy.
fs::path aside_name(const fs::path& path) {
  const std::string base = path.filename().string() + ".invalid-" + std::to_string(unix_secs());
  fs::path candidate = path.parent_path() / base;
  std::error_code ec;
  // Tries the base name, then "-1", "-2" and so on, since a rename would replace an earlier copy.
  // symlink_status does not follow links, so a dangling link also counts as taken.
  for (int i = 1; fs::exists(fs::symlink_status(candidate, ec)); ++i)
    candidate = path.parent_path() / (base + "-" + std::to_string(i));
  return candidate;
}

void not_remembered(std::string_view origin, const std::string& error) {
  base::log::info(kGuildLogTarget, "joined host not remembered", {{"host", origin}, {"error", error}});
}

}  // namespace

std::vector<wire::KnownHost> read_known_hosts(const fs::path& profile_dir) {
  auto got = read_file(profile_dir / kKnownHostsFile);
  return std::move(got.hosts);
}

void remember_known_host(std::mutex& lock, const fs::path& profile_dir, std::string_view origin,
                         std::optional<std::string> pin) {
  // Held from the read to the write: two saves that read the same list would otherwise each write
  // it with their own host, and the later would drop the other's.
  std::lock_guard held(lock);
  const fs::path path = profile_dir / kKnownHostsFile;
  auto got = read_file(path);
  for (const auto& h : got.hosts)
    if (h.origin == origin) return;
  if (got.kind == FileRead::Kind::damaged) {
    const fs::path aside = aside_name(path);
    // If the rename fails, the save stops here: the new host goes unremembered, but the damaged
    // file stays as it was.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      not_remembered(origin, std::string("the damaged list could not be kept aside: ") + std::strerror(errno));
      return;
    }
    base::log::warn(kGuildLogTarget, "known hosts file did not read: kept aside",
                    {{"error", got.why}, {"file", aside.filename().string()}});
  }
  // After a damaged file the list is empty, so the new file starts with this host alone.
  got.hosts.push_back(wire::KnownHost{std::string(origin), std::move(pin)});
  const std::string text = wire::known_hosts_to_json(got.hosts);
  if (auto w = platform::write_file_atomic(path, text); !w) not_remembered(origin, w.error().message());
}

asio::awaitable<std::vector<wire::KnownHost>> load_known_hosts(Core& core) {
  auto job = [dir = core.profile.dir] { return read_known_hosts(dir); };
  co_return co_await base::run_blocking(job);
}

asio::awaitable<void> save_known_hosts(Core& core, std::string origin, std::optional<std::string> pin) {
  // The lock is taken on the blocking pool, never on a runtime thread.
  auto job = [&core, dir = core.profile.dir, origin = std::move(origin), pin = std::move(pin)]() mutable {
    // `core` is captured by reference, so the caller must keep it alive until the coroutine
    // finishes.
    remember_known_host(core.known_hosts_mu, dir, origin, std::move(pin));
  };
  co_await base::run_blocking(job);
}

}  // namespace core::guild
