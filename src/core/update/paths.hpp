#pragma once
// Where the update machinery keeps its files inside a folder.
#include <filesystem>

namespace core::update {

struct UpdatePaths {
  std::filesystem::path dir;     // <folder>/updates
  std::filesystem::path staged;  // a downloaded package waiting to be applied
  std::filesystem::path stage;   // the package being unpacked
  std::filesystem::path helper;  // the updater step's own copy of the program

  // Only builds the paths; touches no file.
  static UpdatePaths in_data_dir(const std::filesystem::path& folder);
  static UpdatePaths in_updates_dir(const std::filesystem::path& updates);
};

}  // namespace core::update
