#pragma once
// The test instance: a TLS server on a loopback port with the account API,
// the account stream and whatever other handlers are plugged into its
// router, run on a thread of its own. Tests start it in-process; the
// standalone binary starts it from a JSON configuration file.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "instance/account.hpp"
#include "instance/certs.hpp"
#include "instance/guild.hpp"
#include "instance/server.hpp"
#include "instance/update.hpp"

namespace instance {

class TestInstance;

struct SeedAccount {
  std::string user;
  std::string password;
  std::optional<std::string> device_key;  // base64url of an Ed25519 public key
  std::string device_name = "seeded device";
  bool disabled = false;
};

struct InstanceConfig {
  std::uint16_t port = 0;  // 0: a free port
  CertMode cert_mode = CertMode::SelfSigned;
  std::optional<std::string> cert_dir;  // where the certificates are written, when set
  AccountOptions account;
  ServerLimits limits;
  std::vector<SeedAccount> accounts;
  std::vector<std::pair<std::string, int>> reg_codes;
  std::vector<Fault> faults;
  int stall_accepts = 0;
  // The guild host side (the gateway and /guild/v1/); none: account only.
  std::optional<GuildOptions> guild;
  // Called before the server listens: more handlers (the guild host side).
  std::vector<std::function<void(Router&, TestInstance&)>> plug_ins;
};

// The configuration file's JSON; the failure text names the member at fault.
std::expected<InstanceConfig, std::string> parse_config(std::string_view text);

class TestInstance {
 public:
  static std::expected<std::unique_ptr<TestInstance>, std::string> start(InstanceConfig config);
  ~TestInstance();
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  std::string origin() const { return accounts_->origin(); }
  const std::string& pin() const { return certs_.pin; }
  const std::string& instance_id() const { return accounts_->options().instance_id; }
  const std::string& name() const { return accounts_->options().name; }
  std::uint16_t port() const { return port_; }
  const CertBundle& certs() const { return certs_; }

  AccountState& accounts() { return *accounts_; }
  Traffic& traffic() { return traffic_; }
  // The guild host side; only with InstanceConfig::guild.
  GuildHost& guilds() { return *guilds_; }
  // The update feed under /app/ (nothing published at start).
  UpdateFeed& updates() { return *updates_; }
  bool serves_guilds() const { return guilds_ != nullptr; }
  boost::asio::io_context& io() { return *io_; }

  // A new leaf under the same CA (test-CA mode only): new connections get
  // it, and its pin is the new pin().
  std::expected<void, std::string> renew_leaf();

  // The ready line of the standalone binary: origin, pin, instance id,
  // name, port, the CA file (null without one) and the update feed's key,
  // as compact JSON.
  std::string ready_line(const std::optional<std::string>& ca_file) const;

  // Stops the server; later calls do nothing.
  void stop();

 private:
  TestInstance() = default;

  CertBundle certs_;
  std::vector<std::string> cert_names_;
  std::unique_ptr<UpdateFeed> updates_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<AccountState> accounts_;
  std::unique_ptr<GuildHost> guilds_;
  Router router_;
  Traffic traffic_;
  std::uint16_t port_ = 0;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Server> server_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace instance
