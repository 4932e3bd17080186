/*
 * Decides whether an update may be accepted, starting from the envelope bytes and ending at the
 * package's digest. verify_signed parses the envelope and hands it to check_signature, which
 * verifies the label plus manifest text against the given keys, and only then parses that text and
 * applies check_rules. The resulting manifest is what check_package later compares a package with,
 * size first. hash_file computes the same kind of digest for a file on disk, and clear_dir empties
 * a folder on a best-effort basis.
 */
#include "core/update/manifest.hpp"

#include "base/base64.hpp"
#include "core/update/product.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace core::update::manifest {

namespace {

constexpr std::string_view kFilePrefix = "Brindle-";
constexpr std::size_t kMinFileName = 8;
constexpr std::size_t kMaxFileName = 80;
// Limits the part between prefix and suffix, such as "1.2.3" in "Brindle-1.2.3-linux-x64.zip".
constexpr std::size_t kMaxFileMiddle = 40;
// One read of hash_file: big enough for full-speed reads, small enough to stay cheap.
constexpr std::size_t kHashBuffer = 256 * 1024;

std::string file_suffix() { return "-" + std::string(kPlatform) + ".zip"; }

bool name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// An empty string passes, so the caller has to check the length itself.
bool lower_hex(std::string_view s) noexcept {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// For kinds other than Rule. The rule field gets its default value, so two errors of the same kind
// compare equal.
VerifyError fail(VerifyError::Kind k) { return VerifyError{k, ManifestError::UnsupportedSchema}; }

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view to_string(ManifestError e) noexcept {
  switch (e) {
    case ManifestError::UnsupportedSchema: return "unsupported manifest schema";
    case ManifestError::WrongProduct: return "not the Linux client product";
    case ManifestError::BadVersion: return "bad version";
    case ManifestError::BadFileName: return "bad zip file name";
    case ManifestError::SizeOutOfRange: return "size out of range";
    case ManifestError::BadSha256: return "bad sha256";
    case ManifestError::BadNotes: return "bad release notes";
  }
  return "";
}

std::string to_string(const VerifyError& e) {
  using K = VerifyError::Kind;
  switch (e.kind) {
    case K::NotEnvelope: return "not a signed manifest envelope";
    case K::BadSignature: return "the signature does not verify";
    case K::NotManifest: return "the signed text is not a manifest";
    case K::Rule: return "manifest rule: " + std::string(to_string(e.rule));
    case K::SizeMismatch: return "package size differs from the manifest";
    case K::ShaMismatch: return "package SHA-256 differs from the manifest";
    case K::NotNewer: return "not newer than the running version";
  }
  return "";
}

std::string product_name() { return "brindle-" + std::string(kPlatform); }

std::string package_file_name(const Version& v) { return std::string(kFilePrefix) + to_string(v) + file_suffix(); }

std::vector<std::uint8_t> signed_message(std::string_view manifest_text) {
  const auto label = release_label();
  std::vector<std::uint8_t> out;
  // Label, line feed and text: with the 18-byte label, a 100-byte manifest gives 119 bytes. The
  // signer must build exactly the same sequence, or no signature verifies.
  out.reserve(label.size() + 1 + manifest_text.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back('\n');
  out.insert(out.end(), manifest_text.begin(), manifest_text.end());
  return out;
}

bool verify_ed25519(const VerifyingKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept {
  if (sodium_init() < 0) return false;
  // libsodium's verifier is the strict one: it refuses a non-canonical S and
  // small-order R or A, and compares R's encoding with the one it computes.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) == 0;
}

std::expected<VerifiedManifest, VerifyError> verify_signed(std::span<const std::uint8_t> envelope,
                                                           std::span<const VerifyingKey> keys) {
  using K = VerifyError::Kind;
  // The length limit comes before the JSON parser, so an oversized input costs no parsing.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) return std::unexpected(fail(K::NotEnvelope));
  auto decoded = json::from_json<SignedManifest>(as_text(envelope));
  if (!decoded || decoded->format != 1) return std::unexpected(fail(K::NotEnvelope));
  return check_signature(*decoded, keys);
}

std::expected<VerifiedManifest, VerifyError> check_signature(const SignedManifest& sm,
                                                             std::span<const VerifyingKey> keys) {
  using K = VerifyError::Kind;
  std::array<std::uint8_t, 64> sig{};
  // The decoded length must be exactly 64 bytes, which is 86 characters of unpadded base64url. It
  // is checked before decoding because the target is a fixed array.
  const auto n = base::b64url_decoded_size(sm.signature.size());
  if (!n || *n != sig.size() || !base::b64url_decode_into(sm.signature, sig))
    return std::unexpected(fail(K::BadSignature));
  const auto message = signed_message(sm.manifest);
  // One matching key is enough, which lets several keys be accepted side by side. With an empty
  // key list this stays false and the manifest is refused.
  bool verified = false;
  for (const auto& key : keys) {
    if (verify_ed25519(key, message, sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return std::unexpected(fail(K::BadSignature));
  // Parsed after the signature has verified, and from the same string that was verified, so
  // unsigned text never reaches the manifest parser here.
  auto m = json::from_json<UpdateManifest>(sm.manifest);
  if (!m) return std::unexpected(fail(K::NotManifest));
  auto v = check_rules(*m);
  if (!v) return std::unexpected(VerifyError{K::Rule, v.error()});
  return VerifiedManifest{std::move(*m), *v};
}

// Strips prefix and suffix, then judges the middle: "Brindle-1.2.3-linux-x64.zip" leaves "1.2.3".
// The minimum length equals the prefix length, and the suffix must fit in what follows the prefix,
// so the two cannot overlap.
bool file_name_ok(std::string_view name) noexcept {
  if (name.size() < kMinFileName || name.size() > kMaxFileName) return false;
  if (!name.starts_with(kFilePrefix)) return false;
  const auto suffix = file_suffix();
  const auto rest = name.substr(kFilePrefix.size());
  if (rest.size() < suffix.size() || !rest.ends_with(suffix)) return false;
  const auto middle = rest.substr(0, rest.size() - suffix.size());
  if (middle.empty() || middle.size() > kMaxFileMiddle) return false;
  // Together with name_char, which admits no slash, this keeps the name a single path component
  // without a ".." in it.
  if (middle.front() == '.' || middle.find("..") != std::string_view::npos) return false;
  for (char c : middle)
    if (!name_char(c)) return false;
  return true;
}

// Counts code points, not bytes: "é" takes two bytes but adds one to chars. Empty notes pass.
bool notes_ok(std::string_view text) noexcept {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t chars = 0;
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;  // the decoder hands over valid UTF-8 only; be safe anyway
    if (++chars > kNotesCharLimit) return false;
    // The line feed is exempt so that notes can have several lines.
    if (c != '\n' && is_control_char(static_cast<char32_t>(c))) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::expected<Version, ManifestError> check_rules(const UpdateManifest& m) {
  using E = ManifestError;
  if (m.schema != 1) return std::unexpected(E::UnsupportedSchema);
  if (m.product != product_name()) return std::unexpected(E::WrongProduct);
  const auto v = parse_version(m.version);
  if (!v) return std::unexpected(E::BadVersion);
  // The name is rebuilt from the parsed version and must match in full, so a manifest cannot
  // announce one version and point to the file of another.
  if (!file_name_ok(m.file) || m.file != package_file_name(*v)) return std::unexpected(E::BadFileName);
  // Both ends are inclusive: 1 byte and 268,435,456 bytes pass, 0 does not.
  if (m.size < 1 || m.size > kMaxPackageBytes) return std::unexpected(E::SizeOutOfRange);
  // Lower case is required because check_package compares this text directly with digest_hex
  // output; upper-case digits would never match.
  if (m.sha256.size() != 64 || !lower_hex(m.sha256)) return std::unexpected(E::BadSha256);
  if (!notes_ok(m.notes.fr) || !notes_ok(m.notes.en)) return std::unexpected(E::BadNotes);
  return *v;
}

std::expected<void, VerifyError> check_package(const UpdateManifest& m, std::span<const std::uint8_t> package) {
  if (package.size() != m.size) return std::unexpected(fail(VerifyError::Kind::SizeMismatch));
  if (sha256_hex(package) != m.sha256) return std::unexpected(fail(VerifyError::Kind::ShaMismatch));
  return {};
}

std::string digest_hex(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  // The high half of a byte is written first: 0xaf at index 0 becomes "a" at position 0 and "f" at
  // position 1.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

// SHA-256 through OpenSSL: it uses the processor's SHA extensions, which
// makes hashing a package several times faster than portable code.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  // The return type has no room for an error, so a failed digest ends the program rather than
  // handing back a string of zeros.
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return digest_hex(d);
}

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path) {
  // Opening a folder read-only succeeds on Linux; the failure then comes from the first read, as
  // is_a_directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Releases the descriptor and the context on each return path below. ctx stays null until it is
  // created, and EVP_MD_CTX_free accepts null.
  struct Closer {
    int fd;
    EVP_MD_CTX* ctx = nullptr;
    ~Closer() {
      EVP_MD_CTX_free(ctx);
      ::close(fd);
    }
  } held{fd};
  // Left uninitialised on purpose: only the n bytes that read has filled are hashed.
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBuffer);
  held.ctx = EVP_MD_CTX_new();
  if (!held.ctx || EVP_DigestInit_ex(held.ctx, EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    // A signal interrupted the read before it delivered data, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    EVP_DigestUpdate(held.ctx, buf.get(), static_cast<std::size_t>(n));
    // Counts the bytes actually hashed, so size and digest describe the same data even if the file
    // changes length meanwhile. A short read is fine; the loop ends only at a read of 0.
    count += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(held.ctx, d.data(), &len);
  return FileDigest{digest_hex(d), count};
}

}  // namespace core::update::manifest

namespace core::update {

void clear_dir(const std::filesystem::path& dir) noexcept {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable folder ends here quietly.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    // Kept apart from ec, which belongs to the iteration: an entry that cannot be examined or
    // removed does not stop the walk.
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e) continue;
    // symlink_status: a link to a folder is a link, removed as one.
    if (fs::is_directory(st)) {
      fs::remove_all(it->path(), e);
    } else {
      fs::remove(it->path(), e);
    }
  }
}

}  // namespace core::update
