#pragma once
// The own-instance probe: the account's own instance may host communities
// too. One probe per start of the guild module asks the instance's health
// answer a few times and, when it lists the community role, makes the
// instance one of the profile's guild hosts.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace core::guild {

// The waits before the tries: about 0, 1, 3, 7, 15, 31 and 61 s after the start.
inline constexpr std::chrono::seconds kProbeWaits[] = {std::chrono::seconds(0),  std::chrono::seconds(1),
                                                       std::chrono::seconds(2),  std::chrono::seconds(4),
                                                       std::chrono::seconds(8),  std::chrono::seconds(16),
                                                       std::chrono::seconds(30)};

// The probe of the start that made `epoch`; it goes on only while the module
// stays started under that epoch. It holds the core weakly while it waits.
boost::asio::awaitable<void> probe_own_instance(WeakCore core, std::uint64_t epoch);

// Starts the probe on a strand of `ex`; nobody waits for it.
void spawn_host_task(const boost::asio::any_io_executor& ex, const CorePtr& core, std::uint64_t epoch);

}  // namespace core::guild
