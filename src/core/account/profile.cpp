#include "core/account/profile.hpp"

#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/profile/meta.hpp"
#include "json/record.hpp"

namespace core::account {

asio::awaitable<void> cache_profile(std::shared_ptr<profile::ProfileStore> store, wire::Profile profile) {
  const std::string text = json::to_json(profile);
  auto sealed = store->seal("meta", kProfileCacheRow,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) co_return;
  auto written = co_await profile::meta_set(store->pool(), std::string(kProfileCacheRow), std::move(*sealed));
  (void)written;  // the cache is a convenience: a failed write keeps the older row
}

asio::awaitable<std::optional<wire::Profile>> cached_profile(std::shared_ptr<profile::ProfileStore> store) {
  auto row = co_await profile::meta_get(store->pool(), std::string(kProfileCacheRow));
  if (!row || !*row) co_return std::nullopt;
  auto plain = store->unseal("meta", kProfileCacheRow, **row);
  if (!plain) co_return std::nullopt;
  auto decoded = json::from_json<wire::Profile>(plain->view());
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

asio::awaitable<wire::Profile> publish_profile(std::shared_ptr<Core> core, wire::Profile profile) {
  if (auto store = core->profile_store()) co_await cache_profile(std::move(store), profile);
  {
    std::unique_lock lock(core->session_mu);
    if (core->session) core->session->view.profile = profile;
  }
  events::emit(core->bus, events::CoreEvent(events::ProfileUpdated{profile}));
  co_return profile;
}

}  // namespace core::account
