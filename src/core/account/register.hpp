#pragma once
// Creating an account with a sign-up link and logging this installation in
// to it: the local checks (nothing is sent when one refuses), the OPAQUE
// registration with the instance, then the login completion.
#include "base/secret.hpp"
#include "core/view/status.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/profile/store.hpp"
#include "proto/links.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::account {

inline constexpr std::string_view kBoundOtherDetail = "this profile is already bound to an account";

// The checks made before anything is sent, in the order that decides which
// error a request with several faults gets: the profile's binding, the
// password rule, the registration code, the user name. Answers the code in
// its normal form.
std::expected<std::string, CoreError> check_registration(const std::optional<profile::Binding>& binding,
                                                         std::string_view origin, std::string_view user,
                                                         std::string_view password, std::string_view code);

// `account.register`: the new session's view.
boost::asio::awaitable<std::expected<view::SessionView, CoreError>> register_account(
    std::shared_ptr<Core> core, proto::links::HostRef host, std::string code, std::string user,
    base::SecretString password);

}  // namespace core::account
