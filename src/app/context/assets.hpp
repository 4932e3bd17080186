#pragma once
// The built pages, each file kept as a Brotli stream, with the CSP hash
// sources of their scripts. Fixed at build time, read by any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::context {

struct AssetEntry {
  std::string_view key;  // "/" + the path in the page build, "/" between folders
  std::span<const std::uint8_t> stored;  // the file as a Brotli stream
  // The file's size as packed (0: not known). Given room for the whole file
  // at once, the decoder writes it straight out; in smaller steps it works
  // through a window-sized buffer of its own, ten times slower on a file
  // that compresses well.
  std::size_t size = 0;
};

// A content-security-policy source ("'sha256-…'") and what it is for.
struct HashSource {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view text;
  bool operator==(const HashSource&) const = default;
};

struct PageHashes {
  std::string_view key;
  std::span<const HashSource> hashes;
};

// What pack_assets generates.
struct AssetData {
  std::span<const AssetEntry> entries;        // sorted by key
  std::span<const HashSource> global_hashes;  // every HTML page's
  std::span<const PageHashes> page_hashes;    // sorted by key
};

class AssetTable {
 public:
  explicit AssetTable(AssetData data) : data_(data) {}

  // The file's bytes, decompressed anew on every call; none when the key is
  // missing or its stream does not decompress whole.
  std::optional<std::string> get(std::string_view key) const;
  // The global hash sources, then the page's own.
  std::vector<HashSource> csp_hashes(std::string_view key) const;
  std::span<const AssetEntry> entries() const noexcept { return data_.entries; }

 private:
  const AssetEntry* find(std::string_view key) const;
  AssetData data_;
};

// A Brotli stream decompressed whole, or none; with `size` (0: unknown) it
// must come to exactly that many bytes.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size = 0);

// The pages built into the program.
AssetData embedded_asset_data();

// --- serving ---

struct ResolvedAsset {
  std::string key;
  std::string bytes;
};

// The file for a request path of the page origin: one trailing "/" off,
// percent-decoded (bad UTF-8 becomes U+FFFD), then the path itself, with
// ".html", with "/index.html", and the main page; none when none exists.
std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view path);

// The Content-Type a file is served with, from its key.
std::string_view content_type(std::string_view key);

// The policy sent with an HTML page: the configured policy with the page's
// hash sources (and fresh nonces for any nonce placeholders, which are
// replaced in the page text) added to script-src and style-src.
std::string compose_csp(std::string_view policy, std::span<const HashSource> hashes, std::string& page);

// The placeholders a page may carry where a script or style nonce goes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__BRINDLE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__BRINDLE_STYLE_NONCE__";

}  // namespace app::context
