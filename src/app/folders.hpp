#pragma once
// Where the program keeps its data: always in `data` beside the executable.
// Nothing moves it; paths are joined as they are, without canonicalisation.
#include <expected>
#include <filesystem>
#include <system_error>

namespace app::folders {

// The folder of the running executable (from /proc/self/exe). On failure it
// prints "vellum: current exe: ..." to standard error, except for an
// executable path without a parent, which fails silently.
std::expected<std::filesystem::path, std::error_code> exe_folder();

// The parent of an executable's path; fails with no parent.
std::expected<std::filesystem::path, std::error_code> folder_of_exe(const std::filesystem::path& exe);

inline std::filesystem::path data_folder(const std::filesystem::path& exe_folder) { return exe_folder / "data"; }
inline std::filesystem::path webview_folder(const std::filesystem::path& data_folder) {
  return data_folder / "webview2";
}

}  // namespace app::folders
