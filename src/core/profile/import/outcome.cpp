/*
 * Builds refusals and turns them into words. The factory functions fill just the fields that
 * belong to a code and leave the rest at their defaults, so two outcomes compare equal when code
 * and details match. as_str gives the bare code word, while to_string adds the path, error text or
 * counts and so relies on the factory having filled them. A new code needs a case in both
 * switches.
 */
#include "core/profile/import/outcome.hpp"

#include <fmt/format.h>

namespace core::profile::import {

std::string_view as_str(ImportCode code) noexcept {
  // Without a default label, compilers that check enum switches can report a code that has no
  // case.
  switch (code) {
    case ImportCode::not_a_folder: return "not_a_folder";
    case ImportCode::not_brindle: return "not_brindle";
    case ImportCode::maybe_parent: return "maybe_parent";
    case ImportCode::symlink: return "symlink";
    case ImportCode::too_big: return "too_big";
    case ImportCode::unreadable: return "unreadable";
    case ImportCode::old_running: return "old_running";
    case ImportCode::same_folder: return "same_folder";
    case ImportCode::already_here: return "already_here";
    case ImportCode::other_pc: return "other_pc";
    case ImportCode::damaged: return "damaged";
    case ImportCode::older_copy: return "older_copy";
    case ImportCode::copy_failed: return "copy_failed";
    case ImportCode::keystore: return "keystore";
    case ImportCode::internal: return "internal";
    case ImportCode::not_fresh: return "not_fresh";
  }
  // Reached only by a value that is none of the enumerators, for example one cast from a number.
  return "internal";
}

// The path is kept as a string, so later changes to the caller's path do not show in the outcome.
ImportOutcome ImportOutcome::at(ImportCode code, const std::filesystem::path& path) {
  ImportOutcome o;
  o.code = code;
  o.path = path.string();
  return o;
}

// For codes whose display text needs no detail, such as old_running; a code that prints a path
// would show an empty one.
ImportOutcome ImportOutcome::plain(ImportCode code) {
  ImportOutcome o;
  o.code = code;
  return o;
}

ImportOutcome ImportOutcome::with_text(ImportCode code, std::string text) {
  ImportOutcome o;
  o.code = code;
  o.text = std::move(text);
  return o;
}

// The error code is reduced to its message here, so equality later compares the text and not the
// number.
ImportOutcome ImportOutcome::unreadable(const std::filesystem::path& path, const std::error_code& ec) {
  return unreadable(path, ec.message());
}

ImportOutcome ImportOutcome::unreadable(const std::filesystem::path& path, std::string error) {
  ImportOutcome o = at(ImportCode::unreadable, path);
  o.text = std::move(error);
  return o;
}

// Which path to pass is the caller's choice: the source when reading failed, the destination when
// writing failed.
ImportOutcome ImportOutcome::copy_failed(const std::filesystem::path& path, const std::error_code& ec) {
  return copy_failed(path, ec.message());
}

ImportOutcome ImportOutcome::copy_failed(const std::filesystem::path& path, std::string error) {
  ImportOutcome o = at(ImportCode::copy_failed, path);
  o.text = std::move(error);
  return o;
}

// The counts are those that broke a limit, with the refused file included: too_big(4, 16) prints
// "too big: 4 files, 16 bytes".
ImportOutcome ImportOutcome::too_big(std::uint64_t files, std::uint64_t bytes) {
  ImportOutcome o;
  o.code = ImportCode::too_big;
  o.files = files;
  o.bytes = bytes;
  return o;
}

// Each case prints only the fields its code uses; a path or text set on another code is not shown.
std::string to_string(const ImportOutcome& o) {
  switch (o.code) {
    case ImportCode::not_a_folder: return fmt::format("not a folder: {}", o.path);
    case ImportCode::not_brindle: return fmt::format("no Brindle data found in {}", o.path);
    case ImportCode::maybe_parent: return fmt::format("this is the folder that holds the Brindle folder: {}", o.path);
    case ImportCode::symlink: return fmt::format("a link or junction at {}", o.path);
    case ImportCode::too_big: return fmt::format("too big: {} files, {} bytes", o.files, o.bytes);
    case ImportCode::unreadable: return fmt::format("cannot read {}: {}", o.path, o.text);
    case ImportCode::old_running: return "the old Brindle is running";
    case ImportCode::same_folder: return "the old folder is this install's own data folder";
    case ImportCode::already_here: return "this profile is already the one in use here";
    case ImportCode::other_pc: return "the keys of this profile are not on this PC / Windows account";
    case ImportCode::damaged: return fmt::format("the old profile is damaged: {}", o.text);
    case ImportCode::older_copy: return "the old folder is an older copy of the profile";
    case ImportCode::copy_failed: return fmt::format("copy failed at {}: {}", o.path, o.text);
    case ImportCode::keystore: return fmt::format("keystore: {}", o.text);
    case ImportCode::internal: return fmt::format("internal: {}", o.text);
    case ImportCode::not_fresh: return "the profile in place was bound to an account after the import was staged";
  }
  // Same fallback as in as_str, with whatever text the outcome carries.
  return fmt::format("internal: {}", o.text);
}

}  // namespace core::profile::import
