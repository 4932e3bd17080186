#pragma once
// Compact JSON text with every object's keys in byte order, written straight
// from the records: the text of their sorted Value (json::to_value, then
// written), without building the tree. Records, optionals and lists are
// walked here; scalars write as they are; any other kind goes through its
// Value.
#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "json/record.hpp"
#include "json/shared_text.hpp"

namespace json {
namespace sorted_detail {

template <class C>
concept record_codec = requires {
  C::key_order;
  C::decl;
  C::N;
};
template <class C>
concept scalar_codec = std::is_same_v<typename C::type, bool> || std::is_arithmetic_v<typename C::type> ||
                       std::is_enum_v<typename C::type> || std::is_same_v<typename C::type, std::string> ||
                       std::is_same_v<typename C::type, base::SharedText>;

template <class C>
void put(Writer& w, const typename C::type& v);

template <class Inner>
bool put_shaped(Writer& w, const OptionalCodec<Inner>*, const typename OptionalCodec<Inner>::type& v) {
  if (v) put<Inner>(w, *v);
  else w.null();
  return true;
}
template <class Inner>
bool put_shaped(Writer& w, const TriStateCodec<Inner>*, const typename TriStateCodec<Inner>::type& v) {
  if (v && *v) put<Inner>(w, **v);
  else w.null();
  return true;
}
template <class Inner>
bool put_shaped(Writer& w, const ListCodec<Inner>*, const typename ListCodec<Inner>::type& v) {
  w.begin_array();
  for (const auto& el : v) put<Inner>(w, el);
  w.end_array();
  return true;
}
template <class T, std::size_t N>
bool put_shaped(Writer& w, const Codec<base::SharedList<T, N>>*, const base::SharedList<T, N>& v) {
  w.begin_array();
  for (const auto& el : v) put<Codec<T>>(w, el);
  w.end_array();
  return true;
}
// Any other kind: through its sorted Value.
template <class V>
bool put_shaped(Writer&, const void*, const V&) {
  return false;
}

// Field I's key as it is written ("key":), when it needs no escape.
template <class C, std::size_t I>
struct QuotedKey {
  static constexpr std::string_view key = std::get<I>(C::decl.fields).key;
  static constexpr bool plain = [] {
    for (const char c : key)
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    return true;
  }();
  static constexpr std::array<char, key.size() + 3> text = [] {
    std::array<char, key.size() + 3> t{};
    t[0] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) t[i + 1] = key[i];
    t[key.size() + 1] = '"';
    t[key.size() + 2] = ':';
    return t;
  }();
};

template <class C, std::size_t I>
void put_field(Writer& w, const typename C::type& v) {
  using Field = typename C::template F<I>;
  const auto& f = std::get<I>(C::decl.fields);
  const auto& m = v.*(f.member);
  if constexpr (Field::omit) {
    if (detail::is_none<typename Field::codec>(m)) return;
  }
  using Key = QuotedKey<C, I>;
  if constexpr (Key::plain) w.plain_key(std::string_view(Key::text.data(), Key::text.size()));
  else w.key(f.key);
  put<typename Field::codec>(w, m);
}

template <class C>
void put_record(Writer& w, const typename C::type& v) {
  using Fn = void (*)(Writer&, const typename C::type&);
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, C::N>{&put_field<C, I>...};
  }(std::make_index_sequence<C::N>{});
  w.begin_object();
  for (const std::size_t i : C::key_order) fields[i](w, v);
  w.end_object();
}

template <class C>
void put(Writer& w, const typename C::type& v) {
  if constexpr (record_codec<C>) {
    put_record<C>(w, v);
  } else if constexpr (scalar_codec<C>) {
    C::write(w, v);
  } else {
    if (!put_shaped(w, static_cast<const C*>(nullptr), v)) write_tree(w, C::to_value(v));
  }
}

}  // namespace sorted_detail

// Appends v's text as its sorted Value writes it.
template <class T>
void append_sorted_json(std::string& out, const T& v) {
  Writer w(out);
  sorted_detail::put<Codec<T>>(w, v);
}
template <class T>
std::string to_sorted_json(const T& v) {
  std::string out;
  append_sorted_json(out, v);
  return out;
}

}  // namespace json
