#pragma once
// JSON forms of the wiping secret buffers, for records that carry a password,
// a token or a key:
//   base::SecretString  a JSON string (the text itself);
//   base::SecretBytes   a JSON string of base64url without padding (strict).
//
// Reading goes straight into wiping storage: the text is copied once from the
// input (or from the reader's scratch buffer, which is then wiped, when the
// string held escapes) into a buffer of exactly its size; read from a tree,
// the tree's string is wiped once copied. Writing escapes the secret straight
// into the output text, with no std::string of it on the way; the output text
// itself is the caller's to wipe: json::to_secret_json (json/secret_text.hpp)
// writes it into a buffer that grows and goes without leaving a copy.
//
// There is no sorted-Value form (json::to_value): a Value's strings cannot
// wipe themselves, so a record holding a secret has no answer form either.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "json/record.hpp"

namespace json {

namespace detail {
// Reads a string under the cursor and hands its text to `take`; wipes the
// reader's scratch buffer when the text was decoded there (or a failure left
// part of it there).
template <class Take>
bool read_secret_text(Reader& r, Take&& take) {
  if (r.peek_ws() != '"') return r.invalid_type("a string");
  std::string_view s;
  if (!r.read_string(s)) {
    r.wipe_scratch();
    return false;
  }
  const auto text = r.text();
  const bool in_text = s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  bool ok = take(s);
  if (!in_text) r.wipe_scratch();
  return ok;
}

// Zeroes a tree's string where the tree keeps it and leaves it empty.
template <bool S>
void wipe_string(BasicTree<S>& v) noexcept {
  if constexpr (S) {
    std::string& s = v.as_string();
    base::wipe(s.data(), s.capacity());
    s.clear();
  } else {
    v.wipe_string();
  }
}
}  // namespace detail

template <>
struct Codec<base::SecretString> {
  using type = base::SecretString;
  static bool read(Reader& r, base::SecretString& out) {
    return detail::read_secret_text(r, [&](std::string_view s) {
      out = base::SecretString(s);
      return true;
    });
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, base::SecretString& out, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), "a string");
      return false;
    }
    out = base::SecretString(std::string_view(v.as_string()));
    detail::wipe_string(v);
    return true;
  }
  static void write(Writer& w, const base::SecretString& v) { w.string(v.view()); }
};

template <>
struct Codec<base::SecretBytes> {
  using type = base::SecretBytes;
  static constexpr std::string_view expected = "base64url text";
  static bool decode(std::string_view s, base::SecretBytes& out) {
    const auto n = base::b64url_decoded_size(s.size());
    if (!n) return false;
    base::SecretBytes bytes(*n);
    if (!base::b64url_decode_into(s, bytes.span())) return false;
    out = std::move(bytes);
    return true;
  }
  static bool read(Reader& r, base::SecretBytes& out) {
    bool bad = false;
    if (!detail::read_secret_text(r, [&](std::string_view s) { return (bad = !decode(s, out), !bad); })) {
      // The text is not shown: it may be most of a key.
      if (bad) return r.fail(Error::invalid_value("a string", std::string(expected)));
      return false;
    }
    return true;
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, base::SecretBytes& out, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), "a string");
      return false;
    }
    const bool ok = decode(v.as_string(), out);
    detail::wipe_string(v);
    if (!ok) e = Error::invalid_value("a string", std::string(expected));
    return ok;
  }
  static void write(Writer& w, const base::SecretBytes& v) {
    base::SecretBytes text(base::b64url_encoded_size(v.size()));
    base::b64url_encode_into(v.span(), std::span(reinterpret_cast<char*>(text.data()), text.size()));
    w.string(text.view());
  }
};

}  // namespace json
