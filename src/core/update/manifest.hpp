#pragma once
// Whether a manifest and a package may be trusted: the envelope, the Ed25519
// signature over the manifest text, the manifest's own rules, the package's
// size and SHA-256. Trust never rests on the TLS road the bytes came by.
#include "core/update/keys.hpp"
#include "core/update/notes.hpp"
#include "core/update/version.hpp"
#include "json/record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core::update::manifest {

// The envelope of /app/latest.json and of the staged latest.json.
struct SignedManifest {
  std::uint32_t format = 0;
  std::string manifest;  // the signed text, escapes resolved
  std::string signature;  // base64url, no padding
  friend constexpr auto json_record(json::tag<SignedManifest>) {
    return json::record("SignedManifest", json::field("format", &SignedManifest::format),
                        json::field("manifest", &SignedManifest::manifest),
                        json::field("signature", &SignedManifest::signature));
  }
};

struct UpdateManifest {
  std::uint32_t schema = 0;
  std::string product;
  std::string version;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  UpdateNotes notes;
  std::optional<std::string> published_at;  // carried, never checked
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
  friend constexpr auto json_record(json::tag<UpdateManifest>) {
    return json::record("UpdateManifest", json::field("schema", &UpdateManifest::schema),
                        json::field("product", &UpdateManifest::product),
                        json::field("version", &UpdateManifest::version),
                        json::field("file", &UpdateManifest::file), json::field("size", &UpdateManifest::size),
                        json::field("sha256", &UpdateManifest::sha256), json::field("notes", &UpdateManifest::notes),
                        json::field("published_at", &UpdateManifest::published_at, json::defaulted()));
  }
};

struct VerifiedManifest {
  UpdateManifest manifest;
  Version version;
};

// Declaration order is part of the contract.
enum class ManifestError : std::uint8_t {
  UnsupportedSchema,
  WrongProduct,
  BadVersion,
  BadFileName,
  SizeOutOfRange,
  BadSha256,
  BadNotes,
};
std::string_view to_string(ManifestError e) noexcept;

struct VerifyError {
  enum class Kind : std::uint8_t {
    NotEnvelope,
    BadSignature,
    NotManifest,
    Rule,
    SizeMismatch,
    ShaMismatch,
    NotNewer,
  };
  Kind kind = Kind::NotEnvelope;
  ManifestError rule = ManifestError::UnsupportedSchema;  // Rule only
  friend bool operator==(const VerifyError&, const VerifyError&) = default;
};
std::string to_string(const VerifyError& e);

// The envelope may be this long; longer is refused unparsed.
inline constexpr std::size_t kMaxEnvelopeBytes = 32'768;
// The largest package a manifest may announce (256 MiB).
inline constexpr std::uint64_t kMaxPackageBytes = 268'435'456;

// "brindle-linux-x64"
std::string product_name();
// "Brindle-{v}-linux-x64.zip"
std::string package_file_name(const Version& v);

// The label, its line feed, then the manifest text's bytes.
std::vector<std::uint8_t> signed_message(std::string_view manifest_text);

// Strict Ed25519 (RFC 8032, cofactorless): S canonical, R and A of more than
// small order, R equal to [S]B - [k]A encoding for encoding.
bool verify_ed25519(const VerifyingKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept;

// The whole check of a fetched or stored latest.json.
std::expected<VerifiedManifest, VerifyError> verify_signed(std::span<const std::uint8_t> envelope,
                                                           std::span<const VerifyingKey> keys);
std::expected<VerifiedManifest, VerifyError> check_signature(const SignedManifest& signed_manifest,
                                                             std::span<const VerifyingKey> keys);
// The manifest's own rules, the first that fails named.
std::expected<Version, ManifestError> check_rules(const UpdateManifest& m);
bool file_name_ok(std::string_view name) noexcept;
bool notes_ok(std::string_view text) noexcept;

// Size first (no hashing of a package of the wrong length), then the digest.
std::expected<void, VerifyError> check_package(const UpdateManifest& m, std::span<const std::uint8_t> package);

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};
// Hashes the file in 256 KiB pieces; never holds it whole.
std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path);

std::string digest_hex(std::span<const std::uint8_t, 32> digest);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace core::update::manifest

namespace core::update {

// Empties a folder as far as it can: an entry that cannot be removed stays,
// a link is removed as a link (what it points to stays). Never fails.
void clear_dir(const std::filesystem::path& dir) noexcept;

}  // namespace core::update
