/*
 * Finds the folder of the running executable by reading the /proc/self/exe link and taking its
 * target's parent.
 */
#include "app/folders.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace app::folders {

std::expected<std::filesystem::path, std::error_code> folder_of_exe(const std::filesystem::path& exe) {
  // A bare name such as "brindle" has no parent, and the parent of "/" is "/" itself, so both are
  // errors.
  if (!exe.has_parent_path() || exe.parent_path() == exe)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::error_code> exe_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fputs(fmt::format("vellum: current exe: {}\n", ec.message()).c_str(), stderr);
    return std::unexpected(ec);
  }
  return folder_of_exe(exe);
}

}  // namespace app::folders
