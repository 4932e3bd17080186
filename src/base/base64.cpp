#include "base/base64.hpp"

#include <sodium.h>

namespace base {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

std::size_t b64url_encoded_size(std::size_t n) noexcept { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

void b64url_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
  if (bytes.empty()) return;
  // libsodium writes a terminating NUL, which `out` has no room for: encode
  // whole groups through a small buffer (wiped, as the bytes may be secret).
  std::size_t done = 0;
  constexpr std::size_t kStep = 3 * 1024;  // bytes per call; 4096 characters + NUL
  char buf[4 * 1024 + 1];
  while (done < bytes.size()) {
    const std::size_t take = bytes.size() - done < kStep ? bytes.size() - done : kStep;
    sodium_bin2base64(buf, sizeof buf, bytes.data() + done, take, kVariant);
    const std::size_t len = b64url_encoded_size(take);
    const std::size_t at = b64url_encoded_size(done);
    for (std::size_t i = 0; i < len; ++i) out[at + i] = buf[i];
    done += take;
  }
  sodium_memzero(buf, sizeof buf);
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out(b64url_encoded_size(bytes.size()), '\0');
  b64url_encode_into(bytes, std::span(out.data(), out.size()));
  return out;
}

std::optional<std::size_t> b64url_decoded_size(std::size_t n) noexcept {
  if (n % 4 == 1) return std::nullopt;
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

bool b64url_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  const auto want = b64url_decoded_size(text.size());
  if (!want || *want != out.size()) return false;
  if (text.empty()) return true;
  // libsodium refuses characters outside the alphabet, "=" in this variant,
  // a dangling sixth of a byte and non-zero unused bits.
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, kVariant) != 0)
    return false;
  return len == out.size() && end == text.data() + text.size();
}

}  // namespace base
