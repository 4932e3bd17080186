#pragma once
// The names an update package and the updater agree on.
#include <string_view>

namespace core::update {

// The platform word of the manifest's product and package names.
inline constexpr std::string_view kPlatform = "linux-x64";
// The one top-level folder of a package whose files are installed.
inline constexpr std::string_view kProductFolder = "Brindle/";
// The program file, relative to the portable folder.
inline constexpr std::string_view kProgramFile = "brindle";
// The updater step's own copy of the program, in the updates folder's helper folder.
inline constexpr std::string_view kHelperFile = "brindle-updater";

}  // namespace core::update
