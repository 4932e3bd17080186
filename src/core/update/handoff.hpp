#pragma once
// The application's side of a self-update: whether this copy may update
// itself (the portable layout), and the hand-over to the updater step,
// started from a copy of the program so that the program file itself can
// be replaced.
#include "platform/process.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::update::updater {

// The program's folder when the running file is the program file (its name
// compared without ASCII case) and the data folder is that folder's `data`
// (trailing separators aside, compared without ASCII case); none otherwise.
std::optional<std::filesystem::path> check_portable(const std::filesystem::path& exe,
                                                    const std::filesystem::path& data_dir);

// Copies the running program into the updates folder's helper folder and
// starts that copy detached with the nine arguments of the updater step;
// the error's text on a failure, when nothing was handed over.
std::expected<void, std::string> launch_helper(const std::filesystem::path& exe, const std::filesystem::path& portable,
                                               const std::filesystem::path& updates, std::string_view version,
                                               const platform::Spawner& spawner = platform::posix_spawner);

}  // namespace core::update::updater
