#pragma once
// Received file names made safe before they are offered for saving.
#include <string>
#include <string_view>

namespace core::text {

// Drops controls (Cc), format characters (Cf) and the invisible fillers that
// render as nothing; '/' and '\' become '_'. Everything else is kept.
std::string filter_name_chars(std::string_view name);

// Filtered, trimmed of White_Space, cut to 100 scalar values, trimmed again;
// nothing left, "." or ".." become "file". Never empty.
std::string sanitize_attachment_name(std::string_view name);

}  // namespace core::text
