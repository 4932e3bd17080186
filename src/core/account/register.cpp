/*
 * Registers an account in two exchanges with the instance, then hands the resulting session to
 * finish_login. check_registration settles local refusals before the first registration request.
 * The start answer supplies the instance id, the reg_session and the OPAQUE message from which the
 * finish request is built, with the password stretching run through run_blocking in between.
 * Failures are covered on the way: the pin sits in a guard until success, and a stream stopped
 * before the finish is started again by fail.
 */
#include "core/account/register.hpp"

#include "base/runtime.hpp"
#include "core/account/complete.hpp"
#include "core/account/device.hpp"
#include "core/account/login.hpp"
#include "core/account/opaque/bridge.hpp"
#include "core/account/opaque/opaque.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/host/host.hpp"
#include "core/profile/meta.hpp"
#include "core/wire/account.hpp"
#include "net/pins.hpp"
#include "proto/handle.hpp"

#include <boost/asio/this_coro.hpp>

namespace core::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRegisterLabel = "account register";

// A refusal the client makes itself, in the form of the instance's.
CoreError refused_as_server(net::ApiErrorCode code) { return CoreError{CoreErrorCode::Server, code, std::nullopt}; }

}  // namespace

std::expected<std::string, CoreError> check_registration(const std::optional<profile::Binding>& binding,
                                                         std::string_view origin, std::string_view user,
                                                         std::string_view password, std::string_view code) {
  // A bound profile registers only the user name it is bound to, on its own instance.
  if (binding && (user_name_of(binding->handle) != user || binding->origin != origin)) {
    return std::unexpected(CoreError::make(CoreErrorCode::ProfileBoundOther, std::string(kBoundOtherDetail)));
  }
  if (auto rule = check_password_rule(password); !rule) return std::unexpected(std::move(rule.error()));
  auto normal = proto::links::check_registration_code(code);
  if (!normal) return std::unexpected(refused_as_server(net::ApiErrorCode::InvalidRegCode));
  if (!proto::handle::check_user(user)) return std::unexpected(refused_as_server(net::ApiErrorCode::HandleInvalid));
  return std::move(*normal);
}

asio::awaitable<std::expected<view::SessionView, CoreError>> register_account(std::shared_ptr<Core> core,
                                                                             proto::links::HostRef host,
                                                                             std::string code, std::string user,
                                                                             base::SecretString password) {
  // Taken before the binding is read and held until the coroutine ends, so no other holder of this
  // lock can change the account between the checks and finish_login.
  auto account_guard = co_await core->account_lock.lock();

  auto store = co_await profile::check_generation(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  const auto binding = (*store)->binding();
  auto normal_code = check_registration(binding, host.origin, user, password.view(), code);
  if (!normal_code) co_return std::unexpected(std::move(normal_code.error()));

  // First contact: a bound profile trusts its hosts row's pin over the link's.
  std::optional<std::string> pin = host.pin;
  if (binding) {
    auto row = co_await profile::host_get((*store)->pool(), host.origin);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // Without a row, or with a row that has no pin, the link's pin stays in force. A failed read
    // ends the registration instead of falling back to the link.
    if (*row && (*row)->pin) pin = (*row)->pin;
  }
  std::optional<net::PinGuard> pin_guard;
  // In place before the first exchange. keep is called only after finish_login has succeeded, so
  // each earlier return drops the guard unkept. With no pin from either source there is no guard.
  if (pin) pin_guard.emplace(core->pins, host.host, *pin);

  std::optional<DeviceKey> key;
  bool stored_key = false;
  // An unbound profile, or one marked replaced, does not look for a stored key. A load that finds
  // none also falls through to the pending or new key, but a load that fails stops the
  // registration, so an unreadable key is not quietly exchanged for another.
  if (binding && !(*store)->is_replaced()) {
    auto read_key = [&core, &store] { return load_device_key(*core, (*store)->id()); };
    auto loaded = co_await base::run_blocking(read_key);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (*loaded) {
      key = std::move(**loaded);
      // key is filled in either way by the time it is used, so its origin has to be remembered
      // separately; it decides whether the resume proof is sent.
      stored_key = true;
    }
  }
  if (!key) key = pending_or_new_device_key(*core);

  // The token is left empty: both exchanges run outside a session, even when the profile has one.
  const host::HostTarget target{host.origin, std::nullopt, core->client};
  auto started = opaque::registration_start(password.bytes().span());
  if (!started) co_return std::unexpected(opaque_error(started.error()));

  const wire::RegisterStartReq start_req{user, *normal_code, b64url_encode(started->request)};
  auto answer = co_await host::exchange_json<wire::RegisterStartResp>(target, host::Verb::post,
                                                                      "/acct/v1/register/start", kRegisterLabel,
                                                                      start_req);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The id has to pass before it enters the OPAQUE identifiers and before time is spent on
  // stretching.
  auto known = co_await check_instance_id(*store, host.origin, answer->instance_id);
  if (!known) co_return std::unexpected(std::move(known.error()));

  const opaque::OpaqueSuite suite = build_suite(*core);
  auto ksf = suite.ksf();
  if (!ksf) co_return std::unexpected(opaque_error(ksf.error()));
  auto response = b64url_decode(answer->msg);
  if (!response) co_return std::unexpected(std::move(response.error()));

  // OPAQUE ties both identities into the registration, so a later login has to present the same
  // user name and instance id.
  const opaque::OpaqueIdentifiers ids{user, answer->instance_id};
  // The state is moved out, so this may run only once. The captured references hold because the
  // coroutine waits for the result before going on.
  auto stretch = [&] {
    return opaque::registration_finish(std::move(started->state), password.bytes().span(), *response, ids, *ksf);
  };
  auto finished = co_await base::run_blocking(stretch);
  if (!finished) co_return std::unexpected(opaque_error(finished.error()));
  finished->export_key.clear();  // unused here; wiped before it goes

  // The finish may replace the session the stream belongs to: the stream
  // stops around it.
  bool stream_stopped = false;
  if (binding && current_session(*core)) {
    stop_stream(*core);
    stream_stopped = true;
  }
  const auto ex = co_await asio::this_coro::executor;
  // A failure after the stop restarts the stream of whatever session is
  // current, so that a logged-in profile never stays without one.
  const auto fail = [&](CoreError e) -> std::expected<view::SessionView, CoreError> {
    if (stream_stopped) {
      if (auto current = session_with_token(*core)) start_stream(core, ex, current->view.origin, current->token.clone());
    }
    return std::unexpected(std::move(e));
  };

  wire::RegisterFinishReq finish_req;
  finish_req.reg_session = answer->reg_session;
  finish_req.handle = user;
  finish_req.reg_code = *normal_code;
  finish_req.upload = b64url_encode(finished->upload);
  finish_req.device_name = core->config.device_name;
  // Both proofs are made from this start answer's reg_session, so they cannot be carried over to
  // another attempt.
  finish_req.new_device = new_device_proof(*key, answer->reg_session);
  if (stored_key) finish_req.resume = resume_proof(*key, answer->reg_session);
  // Names the same suite whose ksf stretched the password above; the two must not drift apart.
  finish_req.suite = suite.to_text();
  auto session = co_await host::exchange_json<wire::SessionResp>(target, host::Verb::post, "/acct/v1/register/finish",
                                                                 kRegisterLabel, finish_req);
  if (!session) co_return fail(std::move(session.error()));
  // The password was registered under the start answer's instance id. If the start said inst-1 and
  // the finish says inst-2, the session is refused before finish_login sees it.
  if (session->instance_id != answer->instance_id) {
    co_return fail(CoreError::make(CoreErrorCode::InstanceChanged, "instance_id changed"));
  }
  if (auto same = check_session_handle(session->handle, user, host.host); !same) {
    co_return fail(std::move(same.error()));
  }

  auto view = co_await finish_login(core, *store, host.origin, pin, std::move(*session), std::move(*key));
  if (!view) co_return fail(std::move(view.error()));
  if (pin_guard) std::move(*pin_guard).keep();
  co_return std::move(*view);
}

}  // namespace core::account
