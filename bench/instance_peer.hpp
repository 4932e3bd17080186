#pragma once
// What the benchmarks against the test instance share: running a coroutine
// of the core to its end from the benchmark's thread, and the instance's pin
// in the form libcurl takes it.
#include <sodium.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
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
