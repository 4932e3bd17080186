#pragma once
// Entry points: reading a whole text or tree into a value, writing it as
// text, as a Content tree or as a sorted Value.
#include "json/record/records.hpp"

namespace json {

// ---------------------------------------------------------------------------
// Entry points.

// Reads one value of T straight from the reader (white space first is fine).
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
// Reads T from a buffered tree, consuming it. Failures carry no position.
template <class T, bool S>
bool read(BasicTree<S>&& v, T& out, Error& e) {
  return Codec<T>::read(std::move(v), out, e);
}

// A whole text: depth allowance 128, only white space after the value.
template <class T>
std::expected<T, Error> from_json(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}
namespace detail {
template <class T, bool S>
std::expected<T, Error> from_tree(BasicTree<S>&& v) {
  T out{};
  Error e;
  if (!Codec<T>::read(std::move(v), out, e)) return std::unexpected(std::move(e));
  return out;
}
}  // namespace detail

// From a buffered tree (members in text order, repeats kept).
template <class T>
std::expected<T, Error> from_content(Content&& c) {
  return detail::from_tree<T>(std::move(c));
}
// Decoding from a sorted value visits the members in key order.
template <class T>
std::expected<T, Error> from_value(Value&& v) {
  return detail::from_tree<T>(std::move(v));
}

template <class W, class T>
  requires(std::is_same_v<W, Writer> || std::is_same_v<W, ContentWriter>)
void write(W& w, const T& v) {
  Codec<T>::write(w, v);
}
// Compact text; record members in declaration order.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}
template <class T>
void append_json(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}
// Indented by two spaces, no line break at the end.
template <class T>
std::string to_json_indented(const T& v) {
  std::string out;
  Writer w(out, Style::indented);
  Codec<T>::write(w, v);
  return out;
}
// The tree that reading to_json(v) gives, built without the text.
template <class T>
Content content_of(const T& v) {
  ContentWriter w;
  Codec<T>::write(w, v);
  return w.take();
}
// A sorted value with the same members and omissions as the text.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace json
