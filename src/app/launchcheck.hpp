#pragma once
// Refuses a start from where the user's data would be lost: from inside a
// zip archive that an archive tool opened into a temporary folder, or from a
// temporary folder itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::launchcheck {

enum class LaunchRefusal { InsideZip, InTemp };
// The variant's name, also the value of the log field `reason`.
std::string_view to_string(LaunchRefusal r);

// The named components of a path, in order: the root, "." and ".." left out.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Whether a component is the folder an archive tool opens a zip into:
// "temp", one or more digits, "_", anything, ".zip", in any case.
bool is_opened_zip(std::string_view component);

// The temporary folders an archive tool extracts into: $TMPDIR when it is
// set, absolute and not blank, else /tmp; then /var/tmp and /dev/shm.
using Getenv = std::function<const char*(const char*)>;
std::vector<std::filesystem::path> temp_candidates(const Getenv& getenv);

// The check of the running executable's folder.
std::optional<LaunchRefusal> check(const std::filesystem::path& exe_folder, const Getenv& getenv);
std::optional<LaunchRefusal> check(const std::filesystem::path& exe_folder);

}  // namespace app::launchcheck
