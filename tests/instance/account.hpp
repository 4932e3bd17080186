#pragma once
// The account side of the test instance: accounts, devices, sessions and
// the pending registration and login steps (the shared state), the account
// API under /acct/v1/ with /healthz, and the account stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instance/server.hpp"
#include "opaque_server/server.hpp"

namespace instance {

// The instance's clock for time stamps and expiries, in seconds since the epoch.
std::int64_t now_s();

// How the instance behaves; every member has the value a conforming
// instance would use.
struct AccountOptions {
  std::string name = "localhost";  // host name: handles, healthz, Host checks
  std::string authority;           // what Host must say: name, or name:port
  std::string instance_id;
  std::vector<std::string> roles{"account"};
  std::string service = "vizariz";
  std::string version = "0.0.0-test";
  std::uint32_t proto = 1;
  bool test_hooks = true;
  // The suite seeded accounts are registered with, and the one a login
  // start for an unknown account announces.
  std::string seed_suite = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m8192-t1-p1";
  // Announced by every login start instead of the account's own suite.
  std::optional<std::string> login_suite;
  // A timed device proof is refused when its ts is further from now.
  std::chrono::seconds proof_window{300};
  // Check the request heads as this client writes them (no User-Agent,
  // Accept */*, Host, exact websocket handshake headers).
  bool strict_headers = true;
  // When set, every request must carry x-brindle-client with this value.
  std::optional<std::string> client_header;
  std::size_t avatar_max_bytes = 2 * 1024 * 1024;
  // The account stream.
  bool stream_ready = true;           // answer auth with ready
  bool stream_heartbeat_ack = true;   // answer heartbeats
  enum class TooOld : std::uint8_t { No, Frame, Close } stream_too_old = TooOld::No;
  // Close every stream with this code right after its auth.
  std::optional<std::uint16_t> stream_close_after_auth;
  std::chrono::milliseconds stream_auth_timeout{10'000};
};

// Server frames of the account stream.
namespace frames {
std::string ready();
std::string heartbeat_ack();
std::string profile_updated(std::string_view handle);
std::string revoked(std::string_view reason);
std::string client_too_old();
}  // namespace frames

struct Device {
  std::uint32_t id = 0;
  std::string name;
  std::array<std::uint8_t, 32> key{};
  std::int64_t created_at = 0;
};

struct ProfileData {
  std::string display_name;
  std::string description_md;
  std::optional<std::string> avatar_sha256;
  std::string avatar_bytes;
  std::string avatar_type;
  std::uint32_t pv = 1;
};

// A copy of an account as tests look at it.
struct AccountView {
  std::string user;
  std::string account_id;
  std::string suite;
  ProfileData profile;
  std::vector<Device> devices;
  std::size_t sessions = 0;
  bool disabled = false;
};

// What an identity token says; the guild host side checks tokens with it.
struct IdentityClaims {
  std::string account_id;
  std::string handle;
  std::uint32_t device_id = 0;
  std::string aud;
  std::string nonce;
  std::int64_t exp = 0;
};

class AccountState {
 public:
  explicit AccountState(AccountOptions options);
  ~AccountState();

  const AccountOptions& options() const { return options_; }
  std::string origin() const { return "https://" + options_.authority; }

  // --- set-up and inspection (any thread) ---
  // Registers an account the way a client would (runs the stretch of the
  // seed suite) with one device when a key is given; answers the account id.
  std::string seed_account(std::string_view user, std::string_view password,
                           std::optional<std::array<std::uint8_t, 32>> device_key = std::nullopt,
                           std::string_view device_name = "seeded device");
  void add_reg_code(std::string_view code, int uses = 1);
  std::optional<AccountView> account(std::string_view user) const;
  // A session for an account's device, as a login would make it.
  std::optional<std::string> open_session(std::string_view user, std::uint32_t device_id);
  void disable_account(std::string_view user);
  // Bytes GET /acct/v1/avatars/{sha256} answers besides the accounts' own
  // avatars: any bytes under any name, so that tests can serve mismatches.
  void put_avatar(std::string_view sha256, std::string bytes);
  // PUT /acct/v1/profile/avatar answers this avatar_sha256 instead of the
  // stored avatar's own (none: its own), as a faulty instance would.
  void answer_avatar_sha256(std::optional<std::string> sha256);

  // --- the account stream (any thread) ---
  // To every authenticated stream of the account; answers how many got it.
  std::size_t push_frame(std::string_view user, const std::string& frame);
  std::size_t close_streams(std::string_view user, std::uint16_t code);
  std::size_t drop_streams(std::string_view user);
  std::size_t stall_streams(std::string_view user);
  std::size_t stream_count(std::string_view user) const;
  // Ends the account's sessions as the instance would for that reason and
  // tells their streams ("device_replaced" keeps the sessions, refused).
  void revoke(std::string_view user, std::string_view reason);
  // Every text message the clients sent on their streams.
  std::vector<std::string> stream_messages() const;

  // Proofs that do not stop a request (a login start's device proof, a
  // login's resume) are only recorded; tests look here.
  struct ProofCheck {
    std::string label;
    std::string user;
    bool verified = false;
  };
  std::vector<ProofCheck> proof_log() const;

  // --- for the guild host side ---
  std::optional<IdentityClaims> verify_identity_token(std::string_view token) const;
  const std::array<std::uint8_t, 32>& identity_public_key() const { return identity_pk_; }

  // --- the handlers ---
  void install(Router& router);

  struct Impl;

 private:
  AccountOptions options_;
  std::unique_ptr<Impl> impl_;
  std::array<std::uint8_t, 32> identity_pk_{};
  std::vector<ProofCheck> proof_log_;  // under the state's lock
};

// Strict base64url without padding (the canonical encoding only).
std::optional<std::string> b64url_decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);

}  // namespace instance
