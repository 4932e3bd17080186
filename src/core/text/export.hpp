#pragma once
// Attachment export: one attachment, of any type, saved to a file the user
// picks in the shell's Save-As dialog, once its bytes are proven to be the
// named content; the file is then marked as downloaded from the internet.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "core/core.hpp"
#include "core/text/text.hpp"
#include "core/view/request.hpp"
#include "core/view/status.hpp"

namespace core::text {

// Blocking. Writes the bytes to `path` under a temporary name in its folder
// and renames them over it once all are written, so that a failed write
// leaves any file there as it was; then marks the file as downloaded from
// `source_url`. A mark that cannot be set is logged and is no failure.
std::expected<void, std::error_code> mark_downloaded(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view source_url);

// attachment.export: {saved, size}; {false, 0} when the user cancelled.
Op<view::ExportResult> attachment_export(CorePtr core, view::request::AttachmentExport r);

}  // namespace core::text
