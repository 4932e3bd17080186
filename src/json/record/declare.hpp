#pragma once
// Field, record and enumeration declarations.
#include "json/record/kinds.hpp"

namespace json {

// ---------------------------------------------------------------------------
// Declarations.

template <class C, class M, class FC, Presence P, bool Omit, class Def>
struct FieldDecl {
  using owner = C;
  using member_type = M;
  using codec = FC;
  static constexpr Presence presence = P;
  static constexpr bool omit = Omit;

  std::string_view key;
  M C::*member;
  Def def;

  void apply_default(C& obj) const {
    if constexpr (std::is_same_v<Def, default_to<value_init>>) {
      obj.*member = M{};
    } else if constexpr (detail::is_default_to<Def>::value) {
      if constexpr (std::is_invocable_v<decltype(def.value)>) obj.*member = def.value();
      else obj.*member = M(def.value);
    }
  }
};

template <class C, class M, class... Opts>
constexpr auto field(std::string_view key, M C::*member, Opts... opts) {
  constexpr bool dec = (std::is_same_v<Opts, decimal_t> || ...);
  constexpr bool omit = (std::is_same_v<Opts, omit_if_none_t> || ...);
  using Def = typename detail::find_default<Opts...>::type;
  constexpr Presence p = !std::is_same_v<Def, detail::no_default> ? Presence::defaulted
                         : detail::is_optional_v<M>               ? Presence::optional
                                                                  : Presence::required;
  using FC = typename detail::field_codec<M, dec>::type;
  return FieldDecl<C, M, FC, p, omit, Def>{key, member, detail::pick_default<Def>(opts...)};
}

template <class C, class... F>
struct RecordDecl {
  using type = C;
  using fields_tuple = std::tuple<F...>;
  static constexpr std::size_t size = sizeof...(F);
  std::string_view name;
  bool variant = false;
  fields_tuple fields;
  bool object_only = false;
};

namespace detail {
template <class... F>
struct first_owner {
  using type = void;
};
template <class F, class... Rest>
struct first_owner<F, Rest...> {
  using type = typename F::owner;
};
}  // namespace detail

// A record; failure texts name it "struct <name>".
template <class C = void, class... F>
constexpr auto record(std::string_view name, F... fields) {
  using Owner = std::conditional_t<std::is_void_v<C>, typename detail::first_owner<F...>::type, C>;
  static_assert(!std::is_void_v<Owner>, "a record without fields names its type: json::record<T>(name)");
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  return RecordDecl<Owner, F...>{name, false, {fields...}};
}
// The fields of a variant of a tagged enumeration; failure texts name it
// "struct variant <name>", e.g. "struct variant CoreRequest::SettingsSet".
template <class C = void, class... F>
constexpr auto variant_record(std::string_view name, F... fields) {
  auto d = record<C>(name, fields...);
  d.variant = true;
  return d;
}
// A record read only from an object: an array is refused as an invalid type.
template <class C = void, class... F>
constexpr auto object_record(std::string_view name, F... fields) {
  auto d = record<C>(name, fields...);
  d.object_only = true;
  return d;
}

template <class E, std::size_t N>
struct EnumDecl {
  std::array<std::pair<E, std::string_view>, N> names;
  bool has_catch_all = false;
  E catch_all{};
};

// An enumeration read and written by its texts. With a catch-all, any text it
// does not list reads as that value instead of failing. A value without a
// text is written as null.
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(const std::pair<E, std::string_view> (&names)[N]) {
  EnumDecl<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(const std::pair<E, std::string_view> (&names)[N], E catch_all) {
  EnumDecl<E, N> d = enumeration<E, N>(names);
  d.has_catch_all = true;
  d.catch_all = catch_all;
  return d;
}

}  // namespace json

// A field named as its member: BRINDLE_F(Rec, name, options...).
#define BRINDLE_F(Rec, name, ...) json::field(#name, &Rec::name __VA_OPT__(, ) __VA_ARGS__)
