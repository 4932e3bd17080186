/*
 * Builds and checks the one JSON line that a second start sends to the running program, and
 * derives the channel name on which both have to agree. hello_line and parse_single_message apply
 * the same bounds on characters and bytes, so the sender finds out about a link that is too long
 * before it connects. The functions work on their arguments alone and share no state.
 */
#include "app/single/single.hpp"

#include <sodium.h>

#include "base/hex.hpp"
#include "proto/text.hpp"

namespace app::single {
namespace {

// Of the SHA-256's hexadecimal digits, the name keeps this many.
constexpr std::size_t kNameDigits = 16;

bool only_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!proto::text::is_white_space(proto::text::next_scalar(s, pos))) return false;
  return true;
}

}  // namespace

std::string to_string(MessageError e) {
  switch (e) {
    case MessageError::MessageTooLong: return "message too long";
    case MessageError::LinkTooLong: return "link too long";
    case MessageError::NoNewline: return "no newline";
    case MessageError::NotAMessage: return "not a message";
    case MessageError::UnknownVersion: return "unknown message version";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "not a message";
}

std::expected<std::string, std::string> hello_line(const std::optional<std::string>& link) {
  if (link && proto::text::scalar_count(*link) > kMaxLinkChars) return std::unexpected(to_string(MessageError::LinkTooLong));
  std::string line = json::to_json(Hello{1, link});
  // Equality is refused too, because the line feed is still to come: 1023 bytes of JSON and the
  // line feed make the 1024 allowed.
  if (line.size() >= kMaxLineBytes) return std::unexpected(to_string(MessageError::MessageTooLong));
  line += '\n';
  return line;
}

std::expected<std::optional<std::string>, MessageError> parse_single_message(std::string_view bytes) {
  // Size is checked first, so an overlong message cut off before its line feed is reported as too
  // long, not as lacking one.
  if (bytes.size() > kMaxLineBytes) return std::unexpected(MessageError::MessageTooLong);
  if (bytes.empty() || bytes.back() != '\n') return std::unexpected(MessageError::NoNewline);
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  if (body.find('\n') != std::string_view::npos) return std::unexpected(MessageError::NotAMessage);
  auto hello = json::from_json<Hello>(body);
  if (!hello) return std::unexpected(MessageError::NotAMessage);
  if (hello->v != 1) return std::unexpected(MessageError::UnknownVersion);
  if (!hello->link) return std::optional<std::string>();
  if (proto::text::scalar_count(*hello->link) > kMaxLinkChars) return std::unexpected(MessageError::LinkTooLong);
  // The test does not trim: " a " goes on with its spaces. An empty link counts as white space,
  // since the loop finds nothing against it.
  if (only_white_space(*hello->link)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(hello->link));
}

std::string pipe_name(const std::filesystem::path& data_dir) {
  std::string_view text = data_dir.native();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return "Brindle-" + base::hex_lower(digest).substr(0, kNameDigits);
}

}  // namespace app::single
