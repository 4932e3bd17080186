#include "core/strings.hpp"

#include "base/hex.hpp"
#include "base/secret.hpp"
#include "proto/text.hpp"
#include "proto/url.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace core {

std::optional<std::string> origin_https_host(std::string_view origin) {
  auto url = proto::url::parse(origin);
  if (!url || url->scheme() != "https") return std::nullopt;
  const auto& host = url->host_record();
  if (!host || host->kind == proto::url::HostKind::empty || host->text.empty()) return std::nullopt;
  std::string out = host->text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) proto::text::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return base::hex_lower(bytes); }

std::string random_hex(std::size_t n) {
  if (n == 0) return {};  // an empty buffer has no data pointer to fill
  if (sodium_init() < 0) std::abort();  // no generator: nothing here may go on
  base::SecretBytes raw(n);  // relay secrets and tokens: the raw bytes are wiped
  randombytes_buf(raw.data(), raw.size());
  return hex_lower(raw.span());
}

bool is_utf8(std::string_view text) { return proto::text::is_utf8(text); }

}  // namespace core
