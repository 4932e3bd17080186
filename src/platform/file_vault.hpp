#pragma once
// The Linux credential vault: one file per credential in a private per-user
// folder kept outside the data folder, so that copying or archiving a data
// folder never carries its secrets along.
//
// A file is named by the SHA-256 of its target name in hexadecimal (a target
// name may be up to 512 bytes, more than a file name can hold) and holds
//   "bcv1", the target name's length (2 bytes, big-endian), the name, the blob.
// Files are 0600 in a 0700 folder and are replaced by writing a temporary
// file, syncing it and renaming it over the old one. A temporary file that a
// crash left is deleted by the next write or removal of its name and by any
// listing, so a list-then-remove sweep leaves none of the swept secrets.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/credential_vault.hpp"

namespace platform {

// $BRINDLE_CREDENTIAL_DIR (absolute), else $XDG_DATA_HOME/brindle/credentials,
// else ~/.local/share/brindle/credentials. Fails only when no home is known.
std::expected<std::filesystem::path, std::string> default_credential_folder();

// Fault injection for tests of the write path.
struct FileVaultHooks {
  enum class Step {
    TempSynced,  // the temporary file is written and synced, not yet renamed
  };
  // Called at each step; a non-zero errno fails the write there.
  std::function<int(Step)> fail{};
  // Leave the temporary file behind on such a failure, as a crash would.
  bool keep_temp = false;
};

// The folder is created (0700, with any missing parents) on the first write.
std::shared_ptr<CredentialVault> open_file_vault(std::filesystem::path folder, FileVaultHooks hooks = {});

// The file that holds a target's credential inside the folder.
std::string credential_file_name(std::string_view target);

}  // namespace platform
