#pragma once
// The import layer: check the chosen folder and copy it, check the copied
// database and the old profile's credential entries once more, then
// publish the staged copy. Nothing of the running profile is touched.
#include "core/profile/import/inventory.hpp"
#include "core/profile/import/outcome.hpp"
#include "core/profile/import/stage.hpp"
#include "keystore/keystore.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>

namespace core::profile::import {

struct ImportLimits {
  std::uint64_t files = kMaxImportFiles;
  std::uint64_t bytes = kMaxImportBytes;
};

// The whole staging of one import, from the chosen folder to a published
// `import-pending`. The file work runs on the blocking pool; only one import
// may run at a time (the caller sees to it).
boost::asio::awaitable<std::expected<Staged, ImportOutcome>> import_old_folder(
    std::shared_ptr<keystore::SecretStore> store, std::filesystem::path data_dir, std::filesystem::path chosen,
    ImportLimits limits = {});

// The checks of a staged copy in `staging` against the plan: its marker,
// the database's health and identity, and the agreement of its store
// generation with the credential store's record.
boost::asio::awaitable<std::expected<void, ImportOutcome>> verify_staged(std::shared_ptr<keystore::SecretStore> store,
                                                                        std::filesystem::path staging,
                                                                        std::string profile_id);

}  // namespace core::profile::import
