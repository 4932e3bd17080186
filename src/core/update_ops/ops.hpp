#pragma once
// The five update operations, up to the hand-over to the updater step:
// check for a newer signed release, download and stage it, check the staged
// pair once more before the hand-over, report, and forget the last outcome.
// Outcomes are answers, not errors. Nothing is kept in memory: the staged
// pair and the last outcome live in the updates folder.
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/update_ops/fetch.hpp"
#include "core/update/manifest.hpp"
#include "core/update/paths.hpp"
#include "core/update/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace core::update {

namespace asio = boost::asio;

// The account instance the bound profile belongs to, its pin (from the
// profile's hosts row) put into the pin table; none without a bound profile.
asio::awaitable<std::optional<std::string>> feed_origin(CorePtr core);

struct FetchedManifest {
  manifest::VerifiedManifest verified;
  std::string text;  // exactly as fetched
};
struct NotPublished {};  // the feed answered 404
using ManifestOutcome = std::variant<FetchedManifest, NotPublished, UpdateFailure>;

asio::awaitable<ManifestOutcome> fetch_manifest(UpdateFetch& fetch, std::span<const VerifyingKey> keys);

// Whether that very version is staged and verifies; false on any failure.
asio::awaitable<bool> offer_is_staged(UpdatePaths paths, std::vector<VerifyingKey> keys, manifest::Version running,
                                      manifest::Version offered);

asio::awaitable<UpdateState> check(CorePtr core);
asio::awaitable<std::expected<UpdateStepResult, CoreError>> download(CorePtr core);
asio::awaitable<std::expected<UpdateStepResult, CoreError>> install(CorePtr core);
asio::awaitable<UpdateStatusView> status(CorePtr core);
asio::awaitable<void> ack(CorePtr core);

}  // namespace core::update
