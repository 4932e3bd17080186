#pragma once
// Replacing the program files with an update's, and which names may take part.
#include <optional>
#include <string_view>

namespace core::update::swap {

// The path itself when it may name a program file inside the portable
// folder (in a package below the product folder, or in a backup's record):
// 1 to 256 bytes, at most four parts split at '/', each 1 to 64 bytes of
// ASCII letters, digits, '-', '.' and '_', neither beginning nor ending with
// '.', no device name before a part's first '.', and a first part that is not
// one of the data, update or backup folders. None otherwise.
std::optional<std::string_view> check_relative_path(std::string_view path) noexcept;

}  // namespace core::update::swap
