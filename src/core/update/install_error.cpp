/*
 * Turns an InstallError into a coarse SwapReason for the update result and a message text for
 * people. Both functions switch on kind, which also decides which other fields hold meaning. A new
 * Kind therefore needs a case in each, or it falls through to BadPackage and an empty text.
 */
#include "core/update/install_error.hpp"

#include "core/update/product.hpp"

namespace core::update {

SwapReason InstallError::reason() const noexcept {
  switch (kind) {
    case Kind::Zip:
    case Kind::NoProgram:
    case Kind::BadName: return SwapReason::BadPackage;
    case Kind::Unpack: return SwapReason::Disk;
    case Kind::Backup:
    case Kind::MoveIn:
    case Kind::NoPrevious: return SwapReason::SwapFailed;
    case Kind::Incomplete: return SwapReason::SwapIncomplete;
  }
  return SwapReason::BadPackage;
}

std::string to_string(const InstallError& e) {
  using K = InstallError::Kind;
  switch (e.kind) {
    case K::Zip: return zip::to_string(e.zip);
    case K::NoProgram: return "the package has no " + std::string(kProgramFile);
    case K::BadName: return "refused file name " + e.name;
    case K::Unpack: return "unpacking: " + e.io.message();
    case K::Backup: return "backing up the current files: " + (e.detail.empty() ? e.io.message() : e.detail);
    case K::MoveIn: return "moving the new files in: " + e.io.message();
    case K::Incomplete: {
      std::string names;
      for (const auto& n : e.not_restored) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      // With an empty detail and not_restored holding a and b, this gives io's message, then ";
      // and 2 file(s) could not be put back", then "a, b" at the end.
      return (e.detail.empty() ? e.io.message() : e.detail) + "; and " + std::to_string(e.not_restored.size()) +
             " file(s) could not be put back, their copies stay in the backup folder: " + names;
    }
    case K::NoPrevious: return "no previous version to go back to";
  }
  return {};
}

}  // namespace core::update
