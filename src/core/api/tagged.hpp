#pragma once
// Tagged unions (a std::variant of records) written as one object holding a
// tag member that names the variant: in text the tag comes first and the
// variant's own members follow in declaration order; as a value all members
// are sorted like any other. A variant without members is the tag alone.
//
//   constexpr auto json_union(json::tag<ProfileStatus>) {
//     return json::tagged("state", {"fresh", "bound_logged_out", ...});
//   }
//
// Only the writing side exists: these unions are written for the pages and
// never read back.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/record.hpp"

namespace json {

template <std::size_t N>
struct UnionDecl {
  std::string_view tag;
  std::array<std::string_view, N> names;
};

template <std::size_t N>
constexpr UnionDecl<N> tagged(std::string_view tag_key, const std::string_view (&names)[N]) {
  UnionDecl<N> d{tag_key, {}};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T>
concept declared_union = requires { json_union(tag<T>{}); };

namespace detail {
// The std::variant a union type is (or derives from).
template <class... A>
const std::variant<A...>& base_variant(const std::variant<A...>& v) noexcept {
  return v;
}
template <class T>
using base_variant_t = std::remove_cvref_t<decltype(base_variant(std::declval<const T&>()))>;
}  // namespace detail

template <class T>
  requires declared_union<T>
struct Codec<T> {
  using type = T;
  static constexpr auto decl = json_union(tag<T>{});
  static_assert(decl.names.size() == std::variant_size_v<detail::base_variant_t<T>>,
                "one name per variant");

  template <class Alt>
  static void write_members(Writer& w, const Alt& a) {
    if constexpr (declared_record<Alt>) {
      using C = Codec<Alt>;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (C::template write_field<I>(w, a), ...);
      }(std::make_index_sequence<C::N>{});
    }
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    w.key(decl.tag);
    w.string(decl.names[v.index()]);
    std::visit([&](const auto& a) { write_members(w, a); }, detail::base_variant(v));
    w.end_object();
  }

  static Value to_value(const T& v) {
    Value out = std::visit(
        [](const auto& a) -> Value {
          using Alt = std::remove_cvref_t<decltype(a)>;
          if constexpr (declared_record<Alt>) return Codec<Alt>::to_value(a);
          else return Value::object();
        },
        detail::base_variant(v));
    out.set(std::string(decl.tag), Value(std::string(decl.names[v.index()])));
    return out;
  }
};

}  // namespace json
