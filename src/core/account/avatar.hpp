#pragma once
// The account's avatar on the account instance: profile.set_avatar and
// profile.remove_avatar. The page's bytes are never sent as they came: they
// are rebuilt as a still image of at most 512 x 512 pixels first. Both are
// account writes, under the account lock and the guards of profile.update.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/view/request.hpp"
#include "core/wire/profile.hpp"

namespace core {
class Core;
}

namespace core::account {

namespace asio = boost::asio;

// The upload's content type: the three avatar types as themselves, anything
// else as "application/octet-stream".
std::string_view avatar_content_type(std::string_view mime) noexcept;

// Prepares and uploads the image; when the instance names it by the digest
// of what was sent, it goes into the media cache (then `media.ready`); the
// profile read back is published and the guild hosts asked to identify again.
asio::awaitable<std::expected<wire::Profile, CoreError>> set_avatar(std::shared_ptr<Core> core, view::UploadFile file);

// Removes the avatar; the instance's profile is published and the guild
// hosts asked to identify again. The cache keeps the old image.
asio::awaitable<std::expected<wire::Profile, CoreError>> remove_avatar(std::shared_ptr<Core> core);

}  // namespace core::account
