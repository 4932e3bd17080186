#pragma once
// The user's preferences (the `settings` table, in clear text) as the core
// operations settings.get and settings.set see them, and app.status.
#include "core/view/request.hpp"
#include "core/view/status.hpp"
#include "core/core.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::account {

inline constexpr std::size_t kMaxDeviceIdBytes = 512;
inline constexpr std::string_view kDeviceIdTooLong = "device id too long";

// One setting of the open profile (opened and restored first). A forgotten
// profile reads none and refuses writes with `profile_damaged`.
boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> setting_read(std::shared_ptr<Core> core,
                                                                                        std::string key);
// Stores the text, or removes the row given none.
boost::asio::awaitable<std::expected<void, CoreError>> setting_write(std::shared_ptr<Core> core, std::string key,
                                                                     std::optional<std::string> value);

boost::asio::awaitable<std::expected<view::Settings, CoreError>> settings_get(std::shared_ptr<Core> core);
// Applies the patch one key at a time (language, microphone, speaker; an
// empty device id removes the choice), then answers the settings read back.
// The first failure ends it; the writes before it stay.
boost::asio::awaitable<std::expected<view::Settings, CoreError>> settings_set(std::shared_ptr<Core> core,
                                                                             view::SettingsPatch patch);

// The pages' view of the whole application: version, profile state, session,
// settings, whether the crash-report question was answered, home instance.
boost::asio::awaitable<std::expected<view::AppStatus, CoreError>> app_status(std::shared_ptr<Core> core);

// profile.new: a new, empty profile folder becomes the active one (the shell restarts).
boost::asio::awaitable<std::expected<void, CoreError>> new_profile_op(std::shared_ptr<Core> core);

}  // namespace core::account
