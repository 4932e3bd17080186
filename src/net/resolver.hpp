#pragma once
// Name resolution for every outbound connection: configured maps or the
// system's lookup, then the outbound guard. Nothing is cached.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/config.hpp"
#include "net/errors.hpp"

namespace net::resolver {

using Endpoints = std::vector<ip::tcp::endpoint>;

// Lower-cases ASCII letters and checks the result as an instance name; a
// refusal carries the name exactly as given.
std::expected<std::string, ResolveError> normalize_name(std::string_view name);

class Resolver {
 public:
  explicit Resolver(const NetConfig& config);
  static std::shared_ptr<Resolver> create(const NetConfig& config) { return std::make_shared<Resolver>(config); }

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The kept socket addresses (never empty), in candidate order, each with
  // the port it came with (0 from the system lookup). Cancelling the wait
  // abandons a system lookup; it still counts.
  boost::asio::awaitable<std::expected<Endpoints, ResolveError>> lookup(std::string name) const;
  // The same, as the HTTP client carries it: a refusal wrapped as a failure.
  boost::asio::awaitable<std::expected<Endpoints, Failure>> resolve(std::string name) const;

  std::uint64_t system_dns_lookups() const noexcept { return system_dns_lookups_.load(std::memory_order_relaxed); }
  bool allow_private() const noexcept { return allow_private_; }
  std::span<const ip::address> allow_addresses() const noexcept { return allow_addresses_; }

  // The sequence map's answer for a normalised name, counting the query.
  std::optional<ip::tcp::endpoint> next_sequence_address(const std::string& name) const;

  // Replaces the system lookup, for tests of the normal mode. Set before use.
  using SystemLookup = std::function<std::expected<Endpoints, std::string>(const std::string& name)>;
  void set_system_lookup_for_test(SystemLookup fn) { system_lookup_ = std::move(fn); }

 private:
  std::vector<ip::address> allow_addresses_;
  std::vector<HostRule> trusted_hosts_;
  std::map<std::string, ip::tcp::endpoint> override_map_;
  std::map<std::string, Endpoints> sequence_map_;
  std::optional<std::map<std::string, ip::tcp::endpoint>> test_map_;
  bool allow_private_;
  SystemLookup system_lookup_;

  mutable std::mutex counters_mu_;
  mutable std::map<std::string, std::uint64_t> counters_;
  mutable std::atomic<std::uint64_t> system_dns_lookups_{0};
};

// The operating system's name lookup (blocking), port 0.
std::expected<Endpoints, std::string> system_lookup(const std::string& name);

}  // namespace net::resolver
