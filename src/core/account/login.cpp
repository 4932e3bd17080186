/*
 * Runs an account login as one sequence under the account lock. login settles the host, user and
 * pin with plan_login, gets a login_id and KE3 from login_start, sends them with device proofs
 * through login_finish, and hands the granted session to finish_login. The device key is chosen
 * between the two requests, because its proofs cover the login_id that the first answer brings.
 * Answers are checked against the profile and the plan before they are used, and a step that fails
 * returns at once, which also takes back a pin installed for the attempt.
 */
#include "core/account/login.hpp"

#include "base/runtime.hpp"
#include "core/account/complete.hpp"
#include "core/account/device.hpp"
#include "core/account/opaque/bridge.hpp"
#include "core/account/opaque/opaque.hpp"
#include "core/account/restore.hpp"
#include "core/core.hpp"
#include "core/strings.hpp"
#include "core/profile/meta.hpp"
#include "net/config.hpp"
#include "proto/handle.hpp"

namespace core::account {

namespace {

constexpr std::string_view kLoginPurpose = "account login";

CoreError instance_changed(std::string detail) {
  return CoreError::make(CoreErrorCode::InstanceChanged, std::move(detail));
}

std::string_view before_at(std::string_view handle) { return handle.substr(0, handle.find('@')); }

}  // namespace

asio::awaitable<std::expected<LoginPlan, CoreError>> plan_login(std::shared_ptr<profile::ProfileStore> store,
                                                                std::string handle,
                                                                std::optional<proto::links::HostRef> link) {
  LoginPlan plan;
  // On a bound profile the typed handle is not read: user and origin come from the binding, and a
  // link may only confirm the origin.
  if (auto binding = store->binding()) {
    if (link && link->origin != binding->origin) {
      co_return std::unexpected(CoreError::make(CoreErrorCode::ProfileBoundOther,
                                                "the link points to another instance than this profile's"));
    }
    auto row = co_await profile::host_get(store->pool(), binding->origin);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // A pin already stored for the host wins over the link's. The link's pin counts only when
    // there is no row or the row has no pin, so a link cannot replace a known one.
    if (*row && (*row)->pin) {
      plan.pin = (*row)->pin;
    } else if (link && link->pin) {
      plan.pin = link->pin;
    }
    plan.user = std::string(before_at(binding->handle));
    plan.origin = binding->origin;
  } else {
    auto parsed = proto::handle::parse_handle(handle);
    if (!parsed) co_return std::unexpected(CoreError::bad_request("a fresh profile logs in with a full handle pseudo@instance"));
    const auto instance = proto::handle::instance_part(*parsed);
    if (link) {
      // Host names are compared without regard to case. Once they agree, the link supplies the
      // origin and the pin, which may be absent.
      if (net::ascii_lower(link->host) != net::ascii_lower(instance)) {
        co_return std::unexpected(CoreError::bad_request("the link is for another instance than the handle's"));
      }
      plan.origin = link->origin;
      plan.pin = link->pin;
    } else {
      plan.origin = "https://" + std::string(instance);
    }
    plan.user = std::string(proto::handle::user_part(*parsed));
  }
  // This host is the name the pin is installed under and the one the session's handle is checked
  // against.
  plan.host = origin_https_host(plan.origin).value_or(std::string{});
  co_return plan;
}

asio::awaitable<std::expected<void, CoreError>> check_instance_id(std::shared_ptr<profile::ProfileStore> store,
                                                                  std::string origin, std::string answered) {
  const auto mismatch = [] { return instance_changed("the instance answered with another instance_id"); };
  // The binding has a say only when it is for this origin. The hosts row is asked as well, which
  // covers an unbound profile that has met the host before.
  if (auto binding = store->binding(); binding && binding->origin == origin && binding->instance_id != answered) {
    co_return std::unexpected(mismatch());
  }
  auto row = co_await profile::host_get(store->pool(), origin);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A missing row, or a row without an instance_id, passes: there is nothing yet to contradict. A
  // failed read does not pass; it was returned as an error above.
  if (*row && (*row)->instance_id && *(*row)->instance_id != answered) co_return std::unexpected(mismatch());
  co_return std::expected<void, CoreError>{};
}

std::expected<void, CoreError> check_session_handle(std::string_view handle, std::string_view user,
                                                    std::string_view host) {
  auto parsed = proto::handle::parse_handle(handle);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!parsed || proto::handle::user_part(*parsed) != user ||
      net::ascii_lower(proto::handle::instance_part(*parsed)) != net::ascii_lower(host)) {
    return std::unexpected(instance_changed("the host answered for another handle or instance"));
  }
  return {};
}

CoreError api_error_to_core(const net::ApiError& e) { return CoreError{CoreErrorCode::Server, e.error, e.detail}; }

asio::awaitable<std::expected<LoginStartOutput, CoreError>> login_start(
    std::shared_ptr<profile::ProfileStore> store, const host::HostTarget& target, std::string origin, std::string user,
    base::SecretString password, std::optional<wire::DeviceProof> device_proof, opaque::OpaqueSuite build_suite) {
  auto started = opaque::login_start(password.bytes().span());
  if (!started) co_return std::unexpected(opaque_error(started.error()));

  wire::LoginStartReq req{user, b64url_encode(started->ke1), std::move(device_proof)};
  auto answer = co_await host::exchange_json<wire::LoginStartResp>(target, host::Verb::post, "/acct/v1/login/start",
                                                                   kLoginPurpose, req);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // Nothing of the password leaves this machine before the instance is known
  // to be the one the profile met before.
  auto known = co_await check_instance_id(store, origin, answer->instance_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  // The instance names the stretching parameters, so they are held against this build's suite
  // before any time or memory is spent on them.
  auto suite = accept_suite(answer->suite, build_suite);
  if (!suite) co_return std::unexpected(std::move(suite.error()));
  auto ksf = suite->ksf();
  if (!ksf) co_return std::unexpected(opaque_error(ksf.error()));
  auto ke2 = b64url_decode(answer->ke2);
  if (!ke2) co_return std::unexpected(std::move(ke2.error()));

  // Argon2id: tens of milliseconds and its memory, off the asynchronous workers.
  const opaque::OpaqueIdentifiers ids{user, answer->instance_id};
  // Capturing by reference works because these locals live in the coroutine frame, which waits for
  // the blocking call. The state is moved out, so this can run only once.
  auto stretch = [&] {
    return opaque::login_finish(std::move(started->state), password.bytes().span(), *ke2, ids, *ksf);
  };
  auto finished = co_await base::run_blocking(stretch);
  if (!finished) co_return std::unexpected(opaque_error(finished.error()));

  LoginStartOutput out;
  out.login_id = std::move(answer->login_id);
  out.ke3 = finished->ke3;
  out.instance_id = std::move(answer->instance_id);
  co_return out;
}

std::expected<FinishOutcome, CoreError> finish_outcome(std::expected<wire::LoginFinishResp, host::PostError> answer) {
  if (!answer) {
    if (auto* e = std::get_if<CoreError>(&answer.error())) return std::unexpected(std::move(*e));
    auto& refusal = std::get<net::ApiError>(answer.error());
    // This refusal is returned as a value, not as an error, because the caller can log in again
    // with replace_device set. An absent name becomes an empty string and an absent time becomes
    // 0.
    if (refusal.error == net::ApiErrorCode::DeviceExists) {
      return view::login_result::DeviceExists{refusal.device_name.value_or(std::string{}),
                                             refusal.created_at.value_or(0)};
    }
    return std::unexpected(api_error_to_core(refusal));
  }
  if (auto* session = std::get_if<wire::SessionResp>(&*answer)) return std::move(*session);
  // login sends reauth as false, so this kind of answer does not fit the request.
  if (std::holds_alternative<wire::login_finish::Reauthenticated>(*answer)) {
    return std::unexpected(CoreError::internal("unexpected reauth reply"));
  }
  return std::unexpected(CoreError{CoreErrorCode::Server, net::ApiErrorCode::Unknown, std::nullopt});
}

asio::awaitable<std::expected<FinishOutcome, CoreError>> login_finish(const host::HostTarget& target,
                                                                      const wire::LoginFinishReq& body) {
  auto answer = co_await host::post_json<wire::LoginFinishResp>(target, host::Verb::post, "/acct/v1/login/finish",
                                                                kLoginPurpose, body);
  co_return finish_outcome(std::move(answer));
}

opaque::OpaqueSuite build_suite(const Core& core) {
  return opaque::OpaqueSuite{core.config.kdf.m_cost_kib, core.config.kdf.t_cost, core.config.kdf.p_cost};
}

asio::awaitable<std::expected<view::LoginResult, CoreError>> login(std::shared_ptr<Core> core, std::string handle,
                                                                  base::SecretString password, bool replace_device,
                                                                  std::optional<proto::links::HostRef> link) {
  // Held by the coroutine frame until login returns, so the generation, the device key and the pin
  // are handled by one holder of the lock at a time.
  auto held = co_await core->account_lock.lock();
  auto store = co_await profile::check_generation(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  if (auto same = profile::check_same_account(**store, handle); !same) co_return std::unexpected(std::move(same.error()));
  // Answered here with the code for wrong credentials, before a pin is installed or a request is
  // sent.
  if (password.empty()) {
    co_return std::unexpected(CoreError{CoreErrorCode::Server, net::ApiErrorCode::InvalidCredentials, std::nullopt});
  }
  auto plan = co_await plan_login(*store, handle, std::move(link));
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // Released unkept on every way out but a completed login: the host's
  // earlier pin (or none) is back.
  std::optional<net::PinGuard> pin_guard;
  // Installed before the first request, so that both requests already run under it.
  if (plan->pin) pin_guard.emplace(core->pins, plan->host, *plan->pin);

  auto read_key = [&core, &store] { return load_device_key(*core, (*store)->id()); };
  auto stored = co_await base::run_blocking(read_key);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Read before pending_or_new_device_key is called below, so that a key left by an earlier
  // attempt can be told from one made now.
  std::optional<DeviceKey> pending = pending_device_key(*core);

  host::HostTarget target{plan->origin, std::nullopt, core->client};
  std::optional<wire::DeviceProof> proof;
  // A stored key signs the start request even if the device was replaced; whether it may resume is
  // decided after the answer.
  if (*stored) proof = sign_with_device_key(**stored, kLoginLabel, plan->user);
  const opaque::OpaqueSuite suite = build_suite(*core);
  auto started = co_await login_start(*store, target, plan->origin, plan->user, std::move(password), std::move(proof), suite);
  if (!started) co_return std::unexpected(std::move(started.error()));

  // The stored key resumes this device unless the instance replaced it; a
  // pending key from an earlier attempt (a device_exists answer) resumes
  // what that attempt may have registered.
  std::optional<DeviceKey> key;
  std::optional<wire::DeviceResume> resume;
  // A stored key that was not replaced is used and resumed. If it was replaced, another key is
  // taken with no resume proof, even when one is pending. With nothing stored, a pending key is
  // resumed, and a newly made key has nothing to resume.
  if (*stored && !(*store)->is_replaced()) {
    key = std::move(**stored);
    resume = resume_proof(*key, started->login_id);
  } else {
    key = pending_or_new_device_key(*core);
    if (!*stored && pending) resume = resume_proof(*pending, started->login_id);
  }
  wire::LoginFinishReq req;
  req.login_id = started->login_id;
  req.ke3 = b64url_encode(started->ke3);
  req.device_name = core->config.device_name;
  req.resume = std::move(resume);
  // Sent in every case, also beside a resume proof, and bound to this login_id like it.
  req.new_device = new_device_proof(*key, started->login_id);
  req.replace_device = replace_device;
  req.reauth = false;
  auto outcome = co_await login_finish(target, req);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The login is not complete, so the pin is taken back here too. The next call installs it again.
  if (auto* exists = std::get_if<view::login_result::DeviceExists>(&*outcome)) co_return view::LoginResult(*exists);

  auto& session = std::get<wire::SessionResp>(*outcome);
  // Both requests must have been answered by the same instance: the first answer's id was checked
  // against the profile, so equality extends that check to the session.
  if (session.instance_id != started->instance_id) co_return std::unexpected(instance_changed("instance_id changed"));
  // Must come before finish_login, which would otherwise complete the login with another account's
  // session.
  if (auto ok = check_session_handle(session.handle, plan->user, plan->host); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto view = co_await finish_login(core, *store, plan->origin, plan->pin, std::move(session), std::move(*key));
  if (!view) co_return std::unexpected(std::move(view.error()));
  // Reached only after finish_login succeeded. Keeping the pin earlier would leave it installed
  // when that step fails.
  if (pin_guard) std::move(*pin_guard).keep();
  co_return view::LoginResult(view::login_result::Ok{std::move(*view)});
}

}  // namespace core::account
