#pragma once
// The failures of installing an update package: unpacking it, then swapping
// the program files.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "core/update/swap_reason.hpp"
#include "core/update/zip.hpp"

namespace core::update {

struct InstallError {
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    Zip,
    NoProgram,
    BadName,
    Unpack,
    Backup,
    MoveIn,
    Incomplete,
    NoPrevious,
  };
  Kind kind;
  zip::ZipError zip{zip::ZipError::Kind::Malformed, {}};  // Zip
  std::string name;                                       // BadName: the entry's full name
  std::error_code io;                                     // Unpack, Backup, MoveIn, Incomplete
  std::vector<std::string> not_restored;                  // Incomplete: files left in the backup folder
  std::string detail;                                     // Backup, Incomplete: a text in place of io's

  static InstallError from_zip(zip::ZipError e) { return {Kind::Zip, e, {}, {}, {}, {}}; }
  static InstallError no_program() { return {Kind::NoProgram, {}, {}, {}, {}, {}}; }
  static InstallError bad_name(std::string entry) { return {Kind::BadName, {}, std::move(entry), {}, {}, {}}; }
  static InstallError unpack(std::error_code e) { return {Kind::Unpack, {}, {}, e, {}, {}}; }

  // The word the update result carries for this failure.
  SwapReason reason() const noexcept;
};

std::string to_string(const InstallError& e);

}  // namespace core::update
