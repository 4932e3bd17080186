#pragma once
// `guild-hosts.json` in the profile folder: every guild host the profile has
// joined, in the order they were first remembered. The list only grows.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/wire/known_host.hpp"

namespace core {
class Core;
}

namespace core::guild {

inline constexpr std::string_view kKnownHostsFile = "guild-hosts.json";

// Blocking. The listed hosts; empty, without a log, for a file that is
// missing, unreadable or not a list of hosts.
std::vector<wire::KnownHost> read_known_hosts(const std::filesystem::path& profile_dir);

// Blocking, under `lock` for the whole step. Appends the host unless its
// origin is listed (a listed host keeps its pin; nothing is written). A file
// that exists but does not read as a list is renamed aside
// ("guild-hosts.json.invalid-<unix secs>", with a warning) before the new
// list replaces it, so no remembered host is lost to a damaged file. A
// failure is logged ("joined host not remembered"), never reported.
void remember_known_host(std::mutex& lock, const std::filesystem::path& profile_dir, std::string_view origin,
                         std::optional<std::string> pin);

// The same for the open profile's folder, on the blocking pool.
boost::asio::awaitable<std::vector<wire::KnownHost>> load_known_hosts(Core& core);
boost::asio::awaitable<void> save_known_hosts(Core& core, std::string origin, std::optional<std::string> pin);

}  // namespace core::guild
