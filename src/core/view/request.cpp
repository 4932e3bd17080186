/*
 * Turns request text or a parsed Value into a CoreRequest, and converts upload bytes to and from
 * base64url. Bad base64url does not fail the read: decode only leaves valid false, and the request
 * carries on.
 */
#include "core/view/request.hpp"

#include "base/base64.hpp"

namespace json {

void Codec<core::view::UploadBytes>::decode(std::string_view text, core::view::UploadBytes& out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Reset first, so either early return leaves an empty, invalid result whatever out held before.
  out.bytes.clear();
  out.valid = false;
  // Padding is already gone, so "TQ==" counts as 2 characters and gives 1 byte.
  const auto size = base::b64url_decoded_size(text.size());
  if (!size) return;
  // The buffer the upload sends, sized once; a text that does not decode
  // gives its memory back at once.
  std::vector<std::uint8_t> bytes(*size);
  if (!base::b64url_decode_into(text, bytes)) return;
  out.bytes = std::move(bytes);
  out.valid = true;
}

bool Codec<core::view::UploadBytes>::read(Reader& r, core::view::UploadBytes& out) {
  if (r.peek_ws() != '"') return r.invalid_type("a string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  decode(s, out);
  return true;
}

void Codec<core::view::UploadBytes>::write(Writer& w, const core::view::UploadBytes& v) {
  // "!" is outside the base64url alphabet, and differs from the empty text of a valid empty file.
  if (!v.valid) return w.string("!");
  w.string(base::b64url_encode(v.bytes));
}

Value Codec<core::view::UploadBytes>::to_value(const core::view::UploadBytes& v) {
  return Value(v.valid ? base::b64url_encode(v.bytes) : std::string("!"));
}

}  // namespace json

namespace core::view {

namespace {
// Decoding failures read as from a Value: without a position.
json::Error unpositioned(json::Error e) {
  // Depends on the order of json::Code: codes from missing_field on lose their position, lower
  // ones keep it.
  if (e.code >= json::Code::missing_field) {
    e.positioned = false;
    e.line = e.column = 0;
  }
  return e;
}
}  // namespace

std::expected<CoreRequest, json::Error> CoreRequest::from_text(std::string_view text) {
  json::Reader r(text);
  r.set_sorted(true);
  CoreRequest out;
  // finish() runs only after a successful read, so the first failure is the one reported.
  if (!json::read(r, out) || !r.finish()) return std::unexpected(unpositioned(r.take_error()));
  return out;
}

std::expected<CoreRequest, json::Error> CoreRequest::deserialize(json::Value&& req) {
  return json::from_value<CoreRequest>(std::move(req));
}

}  // namespace core::view
