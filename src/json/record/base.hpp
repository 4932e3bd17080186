#pragma once
// The shared ground of the record codecs: the kind tag, the codec each kind
// specialises, the field options and the helpers the codecs share.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/shared_list.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace json {

template <class T>
struct tag {
  using type = T;
};

// Specialised per kind. Each codec has:
//   static bool read(Reader&, T&);                      straight from text
//   template <bool S> static bool read(BasicTree<S>&&, T&, Error&);   from a tree
//   template <class W> static void write(W&, const T&);   W: Writer, or ContentWriter
//   static Value to_value(const T&);
template <class T, class = void>
struct Codec;

template <class T>
concept declared_record = requires { json_record(tag<T>{}); };
template <class T>
concept declared_enum = requires { json_enum(tag<T>{}); };

// ---------------------------------------------------------------------------
// Field options.

struct decimal_t {};
inline constexpr decimal_t decimal{};
struct omit_if_none_t {};
inline constexpr omit_if_none_t omit_if_none{};

struct value_init {};
template <class D>
struct default_to {
  D value;
};
constexpr default_to<value_init> defaulted() { return {}; }
template <class D>
constexpr default_to<D> defaulted(D v) {
  return {v};
}

enum class Presence : std::uint8_t { required, optional, defaulted };

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_default_to : std::false_type {};
template <class D>
struct is_default_to<default_to<D>> : std::true_type {};

struct no_default {};

template <class... O>
struct find_default {
  using type = no_default;
};
template <class O, class... Rest>
struct find_default<O, Rest...> {
  using type = std::conditional_t<is_default_to<O>::value, O, typename find_default<Rest...>::type>;
};

template <class Def>
constexpr Def pick_default() {
  return Def{};
}
template <class Def, class O, class... Rest>
constexpr Def pick_default(O o, Rest... rest) {
  if constexpr (std::is_same_v<O, Def>) return o;
  else return pick_default<Def>(rest...);
}

inline std::string with_elements(std::string base, std::size_t n) {
  base += " with ";
  base += std::to_string(n);
  base += n == 1 ? " element" : " elements";
  return base;
}
inline std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A union's tag member met among a variant's members.
struct TagMember {
  std::string_view key;
  bool seen = false;
};

// Sorted mode, after the fields of an array were taken: counts the elements
// left over and refuses them as a decoding from a tree does; else takes the ']'.
inline bool end_elements(Reader& r, bool first, bool ended, std::size_t present, std::size_t fields) {
  std::size_t extra = 0;
  if (!ended) {
    while (true) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      ++extra;
      if (!r.skip_value()) return false;
    }
  }
  if (extra != 0) return r.fail(Error::invalid_length(present + extra, in_sequence(fields)));
  r.bump();
  return true;
}
}  // namespace detail

}  // namespace json
