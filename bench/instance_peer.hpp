#pragma once
// What the benchmarks against the test instance share: running a coroutine
// of the core to its end from the benchmark's thread, and the instance's pin
// in the form libcurl takes it.
#include <sodium.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/host.hpp"
#include "core/guild/conn/conn.hpp"

#include <chrono>
#include <thread>

namespace bench {

// The result need not be default-constructible.
template <class T>
T run_to_end(base::Runtime& rt, boost::asio::awaitable<T> aw) {
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    std::optional<T> out;
    out.emplace(co_await std::move(a));
    co_return out;
  };
  return std::move(*boost::asio::co_spawn(rt.executor(), wrap(std::move(aw)), boost::asio::use_future).get());
}

// The guild host's entry, its gateway started and ready with a guild
// session (at most 20 s of waiting), and that session's token.
inline std::pair<core::guild::HostPtr, std::string> connect_host(const core::CorePtr& core, base::Runtime& rt,
                                                                const std::string& origin, const std::string& pin) {
  using namespace std::chrono_literals;
  auto made = core::guild::host_entry(*core, origin, pin);
  if (!made) throw std::runtime_error("host entry");
  core::guild::HostPtr entry = made->first;
  core::guild::ensure_task(entry, core, rt.executor());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!entry->state.read([](const core::guild::GuildState& s) {
    return s.state == core::view::HostConnState::Ready && s.guild_session != nullptr;
  })) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the host was not ready");
    std::this_thread::sleep_for(2ms);
  }
  auto token = entry->state.read([](const core::guild::GuildState& s) { return std::string(s.guild_session->view()); });
  return {std::move(entry), std::move(token)};
}

// Milliseconds per step of an operation taken apart, summed over the runs,
// in the steps' order.
struct Steps {
  std::vector<std::string> order;
  std::map<std::string, double> total_ms;
  int runs = 0;

  double mean_ms(const std::string& name) const { return runs ? total_ms.at(name) / runs : 0.0; }
  // Each step's mean under the heading; gives their sum.
  double print(const char* heading) const {
    if (runs == 0) return 0.0;
    std::printf("\nms per step of %s (mean of %d):\n", heading, runs);
    double sum = 0;
    for (const auto& name : order) {
      const double ms = mean_ms(name);
      sum += ms;
      std::printf("  %9.2f  %s\n", ms, name.c_str());
    }
    return sum;
  }
};

// Marks the end of each step: the time since the last mark goes to its name.
class Lap {
 public:
  explicit Lap(Steps& s) : steps_(s), at_(std::chrono::steady_clock::now()) {}
  void mark(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    if (!steps_.total_ms.contains(name)) steps_.order.push_back(name);
    steps_.total_ms[name] += std::chrono::duration<double, std::milli>(now - at_).count();
    at_ = now;
  }

 private:
  Steps& steps_;
  std::chrono::steady_clock::time_point at_;
};

// A step's result, or the benchmark ends with what failed.
template <class T>
T need(std::expected<T, core::CoreError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + to_string(r.error()));
  return std::move(*r);
}
inline void need(std::expected<void, core::CoreError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + to_string(r.error()));
}

// "sha256//" and the standard base64 of a base64url pin.
inline std::string curl_pin(const std::string& b64url) {
  std::vector<unsigned char> raw(64);
  std::size_t n = 0;
  if (sodium_base642bin(raw.data(), raw.size(), b64url.data(), b64url.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    throw std::runtime_error("pin");
  }
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return "sha256//" + out;
}

}  // namespace bench
