#pragma once
// Logging in to an existing account: where the account lives (the plan),
// the two OPAQUE requests to its instance, and the checks that the instance
// is the one the profile knows and that the session it grants is for the
// account that asked.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "core/account/opaque/protocol.hpp"
#include "core/account/opaque/suite.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"
#include "proto/links.hpp"

namespace core {
class Core;
}

namespace core::account {

namespace asio = boost::asio;

// Worked out before any request; memory only.
struct LoginPlan {
  std::string user;    // the user name sent to the instance: the handle before its '@'
  std::string origin;  // where the account instance is
  std::optional<std::string> pin;  // installed for this attempt when present
  std::string host;    // the origin's host in lower case, empty for a non-https origin
  friend bool operator==(const LoginPlan&, const LoginPlan&) = default;
};

// Where a login goes: from the binding (and the pin of its hosts row) on a
// bound profile, from the typed handle and the link on a fresh one. The
// caller has checked the handle against the binding already.
asio::awaitable<std::expected<LoginPlan, CoreError>> plan_login(std::shared_ptr<profile::ProfileStore> store,
                                                                std::string handle,
                                                                std::optional<proto::links::HostRef> link);

struct LoginStartOutput {
  std::string login_id;
  std::array<std::uint8_t, opaque::kKe3Size> ke3{};
  std::string instance_id;  // as the instance answered
};

// The OPAQUE login against the instance, up to KE3: the start request, the
// instance and suite checks, then the local finish with the key stretch on
// the blocking pool. `device_proof` goes with the start when given.
asio::awaitable<std::expected<LoginStartOutput, CoreError>> login_start(
    std::shared_ptr<profile::ProfileStore> store, const host::HostTarget& target, std::string origin, std::string user,
    base::SecretString password, std::optional<wire::DeviceProof> device_proof, opaque::OpaqueSuite build_suite);

// What the profile knows of the origin (its binding, its hosts row) must
// agree with the instance_id an instance answered.
asio::awaitable<std::expected<void, CoreError>> check_instance_id(std::shared_ptr<profile::ProfileStore> store,
                                                                  std::string origin, std::string answered);

// The session is for the user that asked, at the host that was asked
// (trailing dots of the host aside, letter case ignored).
std::expected<void, CoreError> check_session_handle(std::string_view handle, std::string_view user,
                                                    std::string_view host);

// An instance's refusal as the pages see it: `server`, its code, its detail.
CoreError api_error_to_core(const net::ApiError& e);

// The login finish's answer, sorted: a session to complete, the device_exists
// refusal as an answer, or a failure.
using FinishOutcome = std::variant<wire::SessionResp, view::login_result::DeviceExists>;
std::expected<FinishOutcome, CoreError> finish_outcome(std::expected<wire::LoginFinishResp, host::PostError> answer);

// POST /acct/v1/login/finish, sorted by finish_outcome.
asio::awaitable<std::expected<FinishOutcome, CoreError>> login_finish(const host::HostTarget& target,
                                                                      const wire::LoginFinishReq& body);

// The suite this build registers with, from the core's stretching parameters.
opaque::OpaqueSuite build_suite(const Core& core);

// The page operation account.login. Holds the core's account lock for its
// whole run; a link's pin stays installed only when the login completes.
asio::awaitable<std::expected<view::LoginResult, CoreError>> login(std::shared_ptr<Core> core, std::string handle,
                                                                  base::SecretString password, bool replace_device,
                                                                  std::optional<proto::links::HostRef> link);

}  // namespace core::account
