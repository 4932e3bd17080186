#pragma once
// The account profile on the account instance: the pages' profile.get and
// profile.update, and what happens to every fresh profile the instance
// sends: cached sealed in the profile database, put into the session view,
// announced with profile.updated.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"
#include "core/wire/profile.hpp"

namespace core {
class Core;
}

namespace core::account {

namespace asio = boost::asio;

// The meta row a later restore shows before the instance answers.
inline constexpr std::string_view kProfileCacheRow = "profile_cache";

// profile.get: the account's profile from the instance, published.
asio::awaitable<std::expected<wire::Profile, CoreError>> get_profile(std::shared_ptr<Core> core);

// profile.update: both texts sent exactly as given (the instance alone
// decides what it accepts); the answer published, then every connected guild
// host asked to identify the account again. Holds the account lock.
asio::awaitable<std::expected<wire::Profile, CoreError>> update_profile(std::shared_ptr<Core> core,
                                                                        std::string display_name,
                                                                        std::string description_md);

// Caches, updates the session view, announces; answers the profile. Never fails.
asio::awaitable<wire::Profile> publish_profile(std::shared_ptr<Core> core, wire::Profile profile);

// After a change the account made itself: publish_profile, then every
// connected guild host asked (detached) to identify the account again.
asio::awaitable<wire::Profile> publish_changed_profile(std::shared_ptr<Core> core, wire::Profile profile);

// The sealed meta row "profile_cache". Never fails: a failure leaves the
// previous row, silently.
asio::awaitable<void> cache_profile(std::shared_ptr<profile::ProfileStore> store, wire::Profile profile);

// The cached profile, or none when there is no row or it does not open or decode.
asio::awaitable<std::optional<wire::Profile>> cached_profile(std::shared_ptr<profile::ProfileStore> store);

}  // namespace core::account
