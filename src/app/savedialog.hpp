#pragma once
// The Save-As picker the core asks where to save an attachment. A name that
// came from a host is only ever the suggested leaf name: it is cleaned of
// everything a file name cannot hold, and the user picks the folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"

namespace app::savedialog {

// The suggested name is cut to this many UTF-16 units, never half a character.
inline constexpr std::size_t kMaxNameUnits = 32767;

// Each of / \ : * ? " < > |, each character below U+0020 and each from
// U+007F to U+009F becomes one "_"; nothing is dropped.
std::string sanitize_save_name(std::string_view name);

// sanitize_save_name, then Unicode white space trimmed at both ends, then
// trailing full stops and spaces removed; "file" when nothing is left; cut
// to kMaxNameUnits.
std::string clean_save_name(std::string_view name);

// Asks where to save, suggesting the cleaned name; none when cancelled or
// when no dialog could be shown. From any thread: the dialog runs on the
// main thread, whose loop the caller waits on.
std::optional<std::filesystem::path> save_dialog(platform::Dialogs& dialogs, std::string_view suggested_name);

using SaveDialog = std::function<std::optional<std::filesystem::path>(std::string_view suggested_name)>;
// The picker handed to the core (which calls it from its blocking pool).
SaveDialog picker(platform::Dialogs& dialogs);

}  // namespace app::savedialog
