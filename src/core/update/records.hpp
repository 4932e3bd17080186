#pragma once
// The files of the updates folder: the staged download (`staged`), the last
// update's outcome (`result.json`) and the updater's text log (`update.log`).
// Readers never fail: a missing, oversized or damaged file reads as none.
#include "core/update/keys.hpp"
#include "core/update/manifest.hpp"
#include "core/update/paths.hpp"
#include "core/update/state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace core::update {

// result.json is read only up to this size.
inline constexpr std::uintmax_t kMaxResultBytes = 65'536;
// update.log starts again once it has grown past this.
inline constexpr std::uintmax_t kMaxLogBytes = 262'144;

// Replaces the file in one step through a fresh temporary beside it (never
// through a link planted there), creating the folders on the way.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view text);

// result.json as compact JSON.
std::expected<void, std::error_code> write_result(const UpdatePaths& paths, const UpdateResult& result);
// With its release notes cleaned.
std::optional<UpdateResult> read_result(const UpdatePaths& paths);
void remove_result(const UpdatePaths& paths) noexcept;

// One line "{ms} {message}" with CR and LF as spaces; every failure ignored.
void append_log(const UpdatePaths& paths, std::int64_t ms, std::string_view message) noexcept;

// Stores a download: `staged` emptied, the package, then latest.json, so
// that latest.json names only a package that is whole on disk.
std::expected<void, std::error_code> write_staged(const UpdatePaths& paths, std::string_view manifest_text,
                                                  std::span<const std::uint8_t> package, std::string_view file_name);

struct StagedUpdate {
  manifest::VerifiedManifest manifest;
  std::filesystem::path package_path;
};

struct StagedRefusal {
  enum class Kind : std::uint8_t { NotStaged, Refused, Io };
  Kind kind = Kind::NotStaged;
  manifest::VerifyError refused;  // Refused
  std::error_code io;             // Io
};

// The staged pair checked again: signature, rules, newer than `running`,
// then the package's size and digest.
std::expected<StagedUpdate, StagedRefusal> verify_staged(const UpdatePaths& paths, std::span<const VerifyingKey> keys,
                                                         const manifest::Version& running);

void clear_staged(const UpdatePaths& paths) noexcept;

// A regular file of at most `limit` bytes, whole (EFBIG when longer).
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace core::update
