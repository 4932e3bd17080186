/*
 * Replaces the account's password while holding the account lock. Local conditions are settled
 * first: the profile, the rule for the new password, the session and the device key. Only then
 * does the exchange with the instance begin, where the old password proves the user and yields the
 * id under which the new one is registered. The old password is moved into the login, while the
 * new one is borrowed by reference until its registration is finished.
 */
#include "core/account/password.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/device.hpp"
#include "core/account/end.hpp"
#include "core/account/login.hpp"
#include "core/account/opaque/bridge.hpp"
#include "core/account/opaque/opaque.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/host/host.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"

namespace core::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPasswordLabel = "account password";

// The four requests, from the re-authentication to the upload.
asio::awaitable<std::expected<void, CoreError>> change_with_instance(Core& core,
                                                                     std::shared_ptr<profile::ProfileStore> store,
                                                                     const AccountSession& session,
                                                                     const DeviceKey& key, std::string user,
                                                                     base::SecretString old_password,
                                                                     const base::SecretString& new_password) {
  const host::HostTarget& target = session.target;
  // One suite serves the whole change: the login start, the stretching of the new password and the
  // text sent with the upload. Using another in one place would make that text name costs the
  // upload was not made with.
  const opaque::OpaqueSuite suite = build_suite(core);

  auto proof = sign_with_device_key(key, kLoginLabel, user);
  // user is copied here, not moved, because the identifiers and the second device proof still need
  // it.
  auto start = login_start(std::move(store), target, target.origin, user, std::move(old_password), std::move(proof),
                           suite);
  auto login = co_await std::move(start);
  if (!login) co_return std::unexpected(std::move(login.error()));

  wire::LoginFinishReq reauth;
  reauth.login_id = login->login_id;
  reauth.ke3 = b64url_encode(login->ke3);
  reauth.device_name = core.config.device_name;
  reauth.replace_device = false;
  reauth.reauth = true;
  auto reauthed = co_await host::post_json<wire::LoginFinishResp>(target, host::Verb::post, "/acct/v1/login/finish",
                                                                  kPasswordLabel, reauth);
  if (!reauthed) {
    // A refusal by the instance is translated into a CoreError. Otherwise the error must already
    // hold one, as std::get throws on any other alternative.
    if (auto* refusal = std::get_if<net::ApiError>(&reauthed.error())) {
      co_return std::unexpected(api_error_to_core(*refusal));
    }
    co_return std::unexpected(std::move(std::get<CoreError>(reauthed.error())));
  }
  const auto* granted = std::get_if<wire::login_finish::Reauthenticated>(&*reauthed);
  // A full session answer here is no re-authentication: nothing of it is used.
  if (!granted) co_return std::unexpected(CoreError::internal("expected a reauth reply"));
  // This id links both password requests below to the re-authentication just granted.
  const std::string change_id = granted->login_id;

  auto started = opaque::registration_start(new_password.bytes().span());
  if (!started) co_return std::unexpected(opaque_error(started.error()));
  const wire::PasswordStartReq start_req{change_id, b64url_encode(started->request)};
  auto answer = co_await host::exchange_json<wire::PasswordStartResp>(target, host::Verb::post,
                                                                      "/acct/v1/password/start", kPasswordLabel,
                                                                      start_req);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  auto ksf = suite.ksf();
  if (!ksf) co_return std::unexpected(opaque_error(ksf.error()));
  // The client identity is the user name and the server identity is the instance id from the login
  // answer. Both are bound into the new envelope, so later logins must use the same pair.
  const opaque::OpaqueIdentifiers ids{user, login->instance_id};
  auto response = b64url_decode(answer->msg);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The lambda refers to locals of this coroutine, which stay alive in its frame during the
  // co_await. It moves the registration state out, so it may run only once.
  auto stretch = [&] {
    return opaque::registration_finish(std::move(started->state), new_password.bytes().span(), *response, ids, *ksf);
  };
  auto finished = co_await base::run_blocking(stretch);
  if (!finished) co_return std::unexpected(opaque_error(finished.error()));
  // A password change has no use for the export key, so it is cleared at once instead of lingering
  // through the last request.
  finished->export_key.clear();

  wire::PasswordFinishReq finish_req;
  finish_req.login_id = change_id;
  finish_req.upload = b64url_encode(finished->upload);
  // The first proof was moved into login_start, so the upload gets one signed anew over the same
  // label and user.
  finish_req.device_proof = sign_with_device_key(key, kLoginLabel, user);
  finish_req.suite = suite.to_text();
  co_return co_await host::send_json(target, host::Verb::post, "/acct/v1/password/finish", kPasswordLabel,
                                     finish_req);
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> change_password(std::shared_ptr<Core> core,
                                                               base::SecretString old_password,
                                                               base::SecretString new_password) {
  // Held until the coroutine ends. Store and session are read only after this, so they reflect
  // whatever the previous holder of the lock did.
  auto account_guard = co_await core->account_lock.lock();

  auto store = co_await profile::check_generation(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  if ((*store)->is_replaced()) co_return std::unexpected(CoreError::make(CoreErrorCode::ProfileReplaced));
  // Checked before the device key is read or a request is sent, so an unacceptable new password
  // costs neither.
  if (auto rule = check_password_rule(new_password.view()); !rule) co_return std::unexpected(std::move(rule.error()));
  auto session = require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto read_key = [&core, &store] { return load_device_key(*core, (*store)->id()); };
  auto key = co_await base::run_blocking(read_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Loading can succeed and still find no key. With a session present that means a damaged
  // profile, not a user who is logged out.
  if (!*key) co_return std::unexpected(CoreError::make(CoreErrorCode::ProfileDamaged));
  const std::string user(user_name_of(session->view.handle));

  // The session, the key and the new password go in by reference and must stay in this frame until
  // the call completes.
  auto changed = co_await change_with_instance(*core, *store, *session, **key, user, std::move(old_password),
                                               new_password);
  // Sees success and failure alike, and its result, not the raw one, decides both the log line and
  // the return value.
  auto outcome = co_await session_gone_check(core, std::move(changed));
  if (outcome) base::log::info("vellum_core::account", "password changed", {{"account", session->view.account_id}});
  co_return outcome;
}

}  // namespace core::account
