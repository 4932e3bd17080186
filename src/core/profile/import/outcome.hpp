#pragma once
// Why an import step was refused: a fixed code the pages translate, and a
// display text (with the path, error or counts) that only the log shows.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace core::profile::import {

// The first fifteen are the codes the pages know, in their fixed order;
// `not_fresh` is the apply's own refusal of a profile bound after staging.
enum class ImportCode : std::uint8_t {
  not_a_folder,
  not_brindle,
  maybe_parent,
  symlink,
  too_big,
  unreadable,
  old_running,
  same_folder,
  already_here,
  other_pc,
  damaged,
  older_copy,
  copy_failed,
  keystore,
  internal,
  not_fresh,
};

// The code's snake_case word.
std::string_view as_str(ImportCode code) noexcept;

struct ImportOutcome {
  ImportCode code = ImportCode::internal;
  std::string path;        // not_a_folder, not_brindle, maybe_parent, symlink, unreadable, copy_failed
  std::string text;        // damaged, keystore, internal; the error of unreadable and copy_failed
  std::uint64_t files = 0;  // too_big
  std::uint64_t bytes = 0;  // too_big

  static ImportOutcome at(ImportCode code, const std::filesystem::path& path);
  static ImportOutcome plain(ImportCode code);
  static ImportOutcome with_text(ImportCode code, std::string text);
  static ImportOutcome unreadable(const std::filesystem::path& path, const std::error_code& ec);
  static ImportOutcome unreadable(const std::filesystem::path& path, std::string error);
  static ImportOutcome copy_failed(const std::filesystem::path& path, const std::error_code& ec);
  static ImportOutcome copy_failed(const std::filesystem::path& path, std::string error);
  static ImportOutcome too_big(std::uint64_t files, std::uint64_t bytes);

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

// "not a folder: /x", "too big: 100001 files, 5 bytes", ...
std::string to_string(const ImportOutcome& o);

}  // namespace core::profile::import
