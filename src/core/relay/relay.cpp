/*
 * Checks where media traffic may go, opens the loopback listener and keeps the session table
 * behind it. An upstream comes out of pinned or direct, whose checks stand in front of its private
 * constructor. bind fixes the port and the token for the relay's life, so the mutex has just the
 * table to guard. register_session then hands out a key inside a URL, and upstream trades that key
 * for a copy of the entry until the key is unregistered or replaced.
 */
#include "core/relay/relay.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "net/guard.hpp"
#include "proto/url.hpp"

namespace core::relay {

namespace {

std::string origin_refused(std::string_view origin) {
  return fmt::format("relay upstream origin {} is not https://<host>[:port]", origin);
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

std::expected<RelayUpstream, std::string> RelayUpstream::pinned(std::string_view origin,
                                                                net::client::NetClient client) {
  // The URL parser drops surrounding blanks and inner tabs and newlines on
  // its own; a strict origin has none of them.
  for (const unsigned char c : origin) {
    if (c <= 0x20 || c == 0x7f) return std::unexpected(origin_refused(origin));
  }
  auto url = proto::url::parse(origin);
  // The query and fragment are tested for presence, not content, so a bare trailing "?" is refused
  // although nothing follows it.
  if (!url || url->scheme() != "https" || url->has_credentials() || !url->host_record() || url->query() ||
      url->fragment() || (url->pathname() != "" && url->pathname() != "/")) {
    return std::unexpected(origin_refused(origin));
  }
  // Only the parsed authority goes on: "/lk" is the fixed base path.
  return RelayUpstream(Pinned{url->host(), std::string(kMediaBasePath), std::move(client)});
}

std::expected<RelayUpstream, std::string> RelayUpstream::direct(const tcp::endpoint& address,
                                                                const net::NetConfig& policy) {
  const auto a = address.address();
  const std::string text = a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), address.port())
                                     : fmt::format("{}:{}", a.to_string(), address.port());
  // Loopback is required before the policy is asked, so a policy that allows private addresses
  // still cannot admit 10.0.0.5.
  if (!is_loopback(a) || address.port() == 0) {
    return std::unexpected(fmt::format("relay upstream {} is not a loopback socket address", text));
  }
  if (!net::guard::address_allowed(a, false, policy.allow_private, policy.allow_addresses)) {
    return std::unexpected(fmt::format("relay upstream {} is refused by the outbound address policy", text));
  }
  return RelayUpstream(Direct{address});
}

std::string random_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // The high half goes first and a zero half is still written: 0x0a gives "0a", so 16 bytes make
    // exactly 32 digits.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<BoundRelay, std::string> Relay::bind(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  tcp::acceptor listener(ex);
  // Port 0 lets the system choose; the real port is read back below because the session URLs carry
  // it. An early return closes the listener through its destructor.
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  if (listener.open(at.protocol(), ec); ec) return std::unexpected("relay listener: " + ec.message());
  if (listener.bind(at, ec); ec) return std::unexpected("relay bind: " + ec.message());
  if (listener.listen(kListenBacklog, ec); ec) return std::unexpected("relay listen: " + ec.message());
  if (listener.non_blocking(true, ec); ec) return std::unexpected("relay listener: " + ec.message());
  const auto local = listener.local_endpoint(ec);
  if (ec) return std::unexpected("relay listener: " + ec.message());
  if (local.port() == 0) return std::unexpected(std::string("OS returned port 0"));
  // The constructor is private, and std::make_shared could not reach it.
  std::shared_ptr<Relay> relay(new Relay(local.port(), random_id()));
  return BoundRelay{std::move(relay), std::move(listener)};
}

Relay::Session Relay::register_session(RelayUpstream upstream) {
  std::string key = random_id();
  std::lock_guard lock(mu_);
  sessions_.clear();
  sessions_.emplace(key, std::move(upstream));
  // url_for reads constant fields and takes no lock, so calling it with mu_ held cannot deadlock.
  // It must run before key is moved into the Session.
  std::string url = url_for(key);
  return Session{std::move(key), std::move(url)};
}

bool Relay::unregister(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

std::optional<RelayUpstream> Relay::upstream(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::string Relay::url_for(std::string_view key) const {
  return fmt::format("ws://127.0.0.1:{}/{}/{}", port_, token_, key);
}

}  // namespace core::relay
