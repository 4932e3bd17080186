/*
 * Decides whether an entry name, a list prefix or a secret's size is acceptable, and builds and
 * words the errors for this and for backend failures. The checks work on their arguments alone and
 * stop at the first rule broken, so the order of the tests decides which reason is reported. Names
 * and prefixes share the tests for root, characters and id segment but differ in how they may end.
 */
#include "keystore/keystore.hpp"

#include <fmt/format.h>

namespace keystore {
namespace {

// The closing slash is part of each root, so "vellumx/a/b" matches neither.
constexpr std::string_view kRoots[] = {"vellum/", "vizariz/"};

// The 200 is written out here while the checks compare with `kMaxName`, so the two have to change
// together. The same goes for `kCharset` and `allowed`.
constexpr std::string_view kTooLong = "longer than 200 bytes";
constexpr std::string_view kCharset =
    "allowed characters are a-z 0-9 - _ . : / @ + = ~ , % (lowercase only: Credential Manager target names are "
    "case-insensitive)";

// The parameter is unsigned so that bytes from 0x80 up stay positive where char is signed. They
// reach the default and are refused.
constexpr bool allowed(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case ':': case '/': case '@': case '+': case '=': case '~': case ',': case '%':
      return true;
    default:
      return false;
  }
}

// The root the text begins with, byte for byte.
std::optional<std::string_view> root_of(std::string_view text) noexcept {
  for (auto root : kRoots)
    if (text.starts_with(root)) return root;
  return std::nullopt;
}

// After the root: an id of at least one byte, then "/".
bool has_id_segment(std::string_view rest) noexcept {
  // "a/b" has its first slash at 1 and passes; "/b" has it at 0 and "a" has none, so both fail.
  auto slash = rest.find('/');
  return slash != std::string_view::npos && slash != 0;
}

}  // namespace

// The fields serve several kinds: `name` holds an entry name or a backend's name, `text` the
// reason, and `size` counts only for TooLarge.
KeystoreError KeystoreError::invalid_name(std::string_view name, std::string_view reason) {
  return {Kind::InvalidName, std::string(name), std::string(reason), 0};
}
KeystoreError KeystoreError::too_large(std::size_t size) { return {Kind::TooLarge, {}, {}, size}; }
KeystoreError KeystoreError::backend_unavailable(std::string_view backend, std::string_view reason) {
  return {Kind::BackendUnavailable, std::string(backend), std::string(reason), 0};
}
KeystoreError KeystoreError::backend(std::string_view name, std::string_view error) {
  return {Kind::Backend, std::string(name), std::string(error), 0};
}

std::string to_string(const KeystoreError& e) {
  switch (e.kind) {
    case KeystoreError::Kind::InvalidName:
      return fmt::format("invalid entry name {}: {}", e.name, e.text);
    case KeystoreError::Kind::TooLarge:
      return fmt::format("secret too large: {} bytes (max {})", e.size, kMaxSecret);
    case KeystoreError::Kind::BackendUnavailable:
      return fmt::format("keystore backend {} is not available here: {}", e.name, e.text);
    case KeystoreError::Kind::Backend:
      return fmt::format("credential store error on {}: {}", e.name, e.text);
  }
  return {};
}

std::string_view debug_name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Wincred: return "Wincred";
    case BackendKind::WincredNs: return "WincredNs";
    case BackendKind::DockerSecretFile: return "DockerSecretFile";
    case BackendKind::TestFile: return "TestFile";
  }
  return {};
}

// A value means failure: it is the reason to report, and it points to static text, so it outlives
// the call. Empty text passes.
std::optional<std::string_view> check_charset(std::string_view text) noexcept {
  for (char c : text)
    if (!allowed(static_cast<unsigned char>(c))) return kCharset;
  return std::nullopt;
}

std::expected<void, KeystoreError> check_name(std::string_view name) {
  auto fail = [&](std::string_view reason) { return std::unexpected(KeystoreError::invalid_name(name, reason)); };
  if (name.size() > kMaxName) return fail(kTooLong);
  auto root = root_of(name);
  if (!root) return fail("must start with vellum/ or vizariz/");
  auto rest = name.substr(root->size());
  // Tested before the trailing slash, because a bare "vellum/" would otherwise get the less exact
  // reason.
  if (rest.empty()) return fail("empty after the root");
  if (name.back() == '/') return fail("must not end with /");
  if (auto bad = check_charset(name)) return fail(*bad);
  // "vellum/a/b" passes and "vellum/a" fails. As a final slash was refused above, something
  // follows the id's slash.
  if (!has_id_segment(rest)) return fail("must be <root><id>/<entry>: two segments after the root");
  return {};
}

std::expected<void, KeystoreError> check_list_prefix(std::string_view prefix) {
  auto fail = [&](std::string_view reason) { return std::unexpected(KeystoreError::invalid_name(prefix, reason)); };
  if (prefix.size() > kMaxName) return fail(kTooLong);
  auto root = root_of(prefix);
  if (!root) return fail("a list prefix must start with vellum/ or vizariz/");
  if (auto bad = check_charset(prefix)) return fail(*bad);
  // A prefix may end in a slash: "vellum/a/" passes. "vellum/a" is refused, since names under
  // "vellum/ab/" begin with it too.
  if (!has_id_segment(prefix.substr(root->size()))) return fail("a list prefix must include a whole <id>/ segment");
  return {};
}

std::expected<void, KeystoreError> check_set(std::string_view name, std::size_t size) {
  // A bad name is reported even when the size is wrong as well. A size of exactly `kMaxSecret`
  // passes, and so does zero.
  if (auto ok = check_name(name); !ok) return ok;
  if (size > kMaxSecret) return std::unexpected(KeystoreError::too_large(size));
  return {};
}

}  // namespace keystore
