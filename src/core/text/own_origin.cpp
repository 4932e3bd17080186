/*
 * Asks for the account session and hands out its origin, turning a missing session into an empty
 * optional.
 */
#include "core/text/own_origin.hpp"

#include "core/guild/access.hpp"

namespace core::text {

boost::asio::awaitable<std::optional<std::string>> own_origin(CorePtr core) {
  auto account = co_await guild::require_account_session(std::move(core));
  if (!account) co_return std::nullopt;
  co_return std::move(account->origin);
}

}  // namespace core::text
