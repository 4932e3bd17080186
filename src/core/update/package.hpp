#pragma once
// Unpacking an update package's program folder, and the download's check
// that a package holds the program at all.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/update/install_error.hpp"

namespace core::update {

// One file written by unpack_package.
struct UnpackedFile {
  std::string path;    // relative to the destination, parts joined by '/'
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t size = 0;

  friend bool operator==(const UnpackedFile&, const UnpackedFile&) = default;
};

namespace zip {

// Writes the files below the package's product folder into `dest`, which
// the caller has emptied: each created anew, never through a link, the
// program file executable. Every name must pass the program-file path rule
// and none may equal another without ASCII case; the program file must be
// among them. Gives the files sorted by path bytes. A failure part-way
// leaves the files written so far.
std::expected<std::vector<UnpackedFile>, InstallError> unpack_package(std::span<const std::uint8_t> package,
                                                                      const std::filesystem::path& dest);

}  // namespace zip

// True when the package's directory reads and names the program file inside
// the product folder. No entry is extracted.
bool package_has_exe(std::span<const std::uint8_t> package);

}  // namespace core::update
