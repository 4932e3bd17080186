#pragma once
// Record and enumeration declarations, and the decoders and encoders made
// from them. A record is declared once; reading it straight from text,
// reading it from a buffered tree (Content, or a sorted Value), writing it as
// text and building it as a sorted Value all come from that one declaration.
//
// Declaring a record (next to the struct, in the struct's namespace):
//
//   enum class ApiErrorCode { bad_request, not_found, /* ... */ unknown };
//   constexpr auto json_enum(json::tag<ApiErrorCode>) {
//     using enum ApiErrorCode;
//     return json::enumeration<ApiErrorCode>({{bad_request, "bad_request"}, {not_found, "not_found"},
//                                             /* ... */ {unknown, "unknown"}},
//                                            unknown);  // catch-all: any other text reads as `unknown`
//   }
//
//   struct ApiError {
//     ApiErrorCode error{};
//     std::optional<std::string> detail;
//     std::optional<std::string> device_name;
//     std::optional<std::int64_t> created_at;
//     std::optional<std::uint32_t> retry_after_s;
//
//     friend constexpr auto json_record(json::tag<ApiError>) {
//       return json::record("ApiError",  // failure texts say "struct ApiError"
//           json::field("error", &ApiError::error),                  // required
//           json::field("detail", &ApiError::detail, json::defaulted()),   // may be left off the array form
//           json::field("device_name", &ApiError::device_name, json::defaulted()),
//           json::field("created_at", &ApiError::created_at, json::defaulted(), json::omit_if_none),
//           json::field("retry_after_s", &ApiError::retry_after_s, json::defaulted(), json::omit_if_none));
//     }
//   };
//
//   auto e = json::from_json<ApiError>(body);   // std::expected<ApiError, json::Error>
//   std::string text = json::to_json(*e);      // compact, keys in declaration order
//   json::Value v = json::to_value(*e);        // keys in byte order
//
// json::object_record(...) declares a record that has no array form and
// json::variant_record(...) one named "struct variant <name>" in failures.
//
// Presence of a field: a plain member is required; a std::optional member is
// optional (absent and null both give none; in the array form its element
// must be there, null allowed); json::defaulted() / json::defaulted(v) makes
// a field take the default when absent, also off the end of the array form.
// std::optional<std::optional<T>> tells absent (outer none) from null (inner
// none). On output an absent optional is written as null, or left out with
// json::omit_if_none. json::decimal reads and writes a std::uint64_t member
// (or an optional/list of them) as a decimal string.
//
// Member kinds: bool, std::string, the integer types, double, std::optional,
// std::vector, std::map<std::string, T>, declared enumerations, declared
// records, json::Value and json::Content (any JSON, kept whole).
// Custom kinds specialise json::Codec<T> with the same static functions.
// Secrets (base::SecretString, base::SecretBytes): json/secret.hpp. Tagged
// unions (std::variant of records): json/tagged.hpp.
//
// Member order: straight from text, members are visited in text order and a
// repeated one is refused. A Reader in sorted mode (Reader::set_sorted)
// visits them in byte order of their keys with the last repeat winning, as a
// decoding from a json::Value does, without building the Value; an array with
// elements left over then fails as from a tree ("invalid length N, expected
// M elements in sequence").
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
//   static void write(Writer&, const T&);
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

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<bool> {
  using type = bool;
  static bool read(Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't' || c == 'f') {
      int k;
      if (!r.read_literal(k)) return false;
      out = k == 1;
      return true;
    }
    return r.invalid_type("a boolean");
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, bool& out, Error& e) {
    if (v.is_bool()) {
      out = v.as_bool();
      return true;
    }
    e = Error::invalid_type(v.describe(), "a boolean");
    return false;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  using type = I;
  static constexpr std::string_view name() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    }
  }
  // Range check of an integer of either class.
  static bool from_u64(std::uint64_t u, I& out, Error& e) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      e = Error::invalid_value(describe::integer(u), std::string(name()));
      return false;
    }
    out = static_cast<I>(u);
    return true;
  }
  static bool from_i64(std::int64_t i, I& out, Error& e) {
    if constexpr (std::is_unsigned_v<I>) {
      e = Error::invalid_value(describe::integer(i), std::string(name()));
      return false;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        e = Error::invalid_value(describe::integer(i), std::string(name()));
        return false;
      }
      out = static_cast<I>(i);
      return true;
    }
  }
  static bool read(Reader& r, I& out) {
    int c = r.peek_ws();
    if (c == '-' || detail::is_digit(c)) {
      Number n;
      if (!r.read_number(n)) return false;
      if (n.cls == NumberClass::u64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      if constexpr (std::is_signed_v<I>) {
        if (n.cls == NumberClass::i64 && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      Error e;
      if (n.cls == NumberClass::u64) from_u64(n.u, out, e);
      else if (n.cls == NumberClass::i64) from_i64(n.i, out, e);
      else e = Error::invalid_type(describe::floating(n.f), std::string(name()));
      return r.fail(std::move(e));
    }
    return r.invalid_type(name());
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, I& out, Error& e) {
    switch (v.kind()) {
      case Kind::u64: return from_u64(v.as_u64(), out, e);
      case Kind::i64: return from_i64(v.as_i64(), out, e);
      default: e = Error::invalid_type(v.describe(), std::string(name())); return false;
    }
  }
  static void write(Writer& w, I v) { w.number(v); }
  static Value to_value(I v) { return Value(v); }
};

template <>
struct Codec<double> {
  using type = double;
  static bool read(Reader& r, double& out) {
    int c = r.peek_ws();
    if (c == '-' || detail::is_digit(c)) {
      Number n;
      if (!r.read_number(n)) return false;
      out = n.cls == NumberClass::u64 ? static_cast<double>(n.u)
            : n.cls == NumberClass::i64 ? static_cast<double>(n.i)
                                        : n.f;
      return true;
    }
    return r.invalid_type("f64");
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, double& out, Error& e) {
    switch (v.kind()) {
      case Kind::u64: out = static_cast<double>(v.as_u64()); return true;
      case Kind::i64: out = static_cast<double>(v.as_i64()); return true;
      case Kind::f64: out = v.as_f64(); return true;
      default: e = Error::invalid_type(v.describe(), "f64"); return false;
    }
  }
  static void write(Writer& w, double v) { w.number(v); }
  static Value to_value(double v) { return Value(v); }
};

template <>
struct Codec<std::string> {
  using type = std::string;
  static bool read(Reader& r, std::string& out) {
    if (r.peek_ws() == '"') return r.read_string_into(out);
    return r.invalid_type("a string");
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, std::string& out, Error& e) {
    if (v.is_string()) {
      out = std::move(v.as_string());
      return true;
    }
    e = Error::invalid_type(v.describe(), "a string");
    return false;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

// A 64-bit number carried as a string of decimal digits: no sign, no space,
// no leading zero (except "0" itself).
struct DecimalCodec {
  using type = std::uint64_t;
  static bool parse(std::string_view s, std::uint64_t& out, Error& e) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) {
      e = Error::syntax(Code::expected_decimal_u64);
      return false;
    }
    std::uint64_t v = 0;
    bool too_large = false;
    for (char c : s) {
      if (c < '0' || c > '9') {
        e = Error::syntax(Code::expected_decimal_u64);
        return false;
      }
      unsigned d = static_cast<unsigned>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_large = true;
      else v = v * 10 + d;
    }
    if (too_large) {
      e = Error::syntax(Code::number_too_large);
      return false;
    }
    out = v;
    return true;
  }
  static bool read(Reader& r, std::uint64_t& out) {
    if (r.peek_ws() != '"') return r.invalid_type("a string");
    std::string_view s;
    if (!r.read_string(s)) return false;
    Error e;
    if (parse(s, out, e)) return true;
    return r.fail(std::move(e));
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, std::uint64_t& out, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), "a string");
      return false;
    }
    return parse(v.as_string(), out, e);
  }
  static void write(Writer& w, std::uint64_t v) { w.decimal(v); }
  static Value to_value(std::uint64_t v) { return Value(std::to_string(v)); }
};

// Any JSON, kept whole.
template <bool Sorted>
struct Codec<BasicTree<Sorted>> {
  using T = BasicTree<Sorted>;
  using type = T;
  static bool read(Reader& r, T& out) {
    if constexpr (Sorted) return read_value(r, out);
    else return read_content(r, out);
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, T& out, Error&) {
    if constexpr (S == Sorted) out = std::move(v);
    else if constexpr (Sorted) out = to_sorted(std::move(v));
    else out = to_content(std::move(v));
    return true;
  }
  static void write(Writer& w, const T& v) { write_tree(w, v); }
  static Value to_value(const T& v) {
    if constexpr (Sorted) return v;
    else return to_sorted(T(v));
  }
};

// ---------------------------------------------------------------------------
// Containers.

template <class Inner>
struct OptionalCodec {
  using type = std::optional<typename Inner::type>;
  static bool is_none(const type& v) { return !v.has_value(); }
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() == 'n') {
      int k;
      if (!r.read_literal(k)) return false;
      out.reset();
      return true;
    }
    return Inner::read(r, out.emplace());
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, type& out, Error& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Inner::read(std::move(v), out.emplace(), e);
  }
  static void write(Writer& w, const type& v) {
    if (v) Inner::write(w, *v);
    else w.null();
  }
  static Value to_value(const type& v) { return v ? Inner::to_value(*v) : Value(); }
};

// Three states: absent (outer none), null (inner none), or a value.
template <class Inner>
struct TriStateCodec {
  using type = std::optional<std::optional<typename Inner::type>>;
  static bool is_none(const type& v) { return !v.has_value(); }
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() == 'n') {
      int k;
      if (!r.read_literal(k)) return false;
      out.emplace();
      return true;
    }
    return Inner::read(r, out.emplace().emplace());
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, type& out, Error& e) {
    if (v.is_null()) {
      out.emplace();
      return true;
    }
    return Inner::read(std::move(v), out.emplace().emplace(), e);
  }
  static void write(Writer& w, const type& v) {
    if (v && *v) Inner::write(w, **v);
    else w.null();
  }
  static Value to_value(const type& v) { return (v && *v) ? Inner::to_value(**v) : Value(); }
};

template <class Inner>
struct ListCodec {
  using type = std::vector<typename Inner::type>;
  // A long list that is the whole text (a list answer) grows once instead of
  // doubling: the first element's length estimates the count, bounded so the
  // reserve stays within a few times the size of the text left.
  static void reserve_by_first(const Reader& r, type& out, std::size_t first_len) {
    std::size_t left = r.text().size() - r.offset();
    if (r.depth_left() != Reader::kDepth - 1 || left < 4096 || first_len == 0) return;
    std::size_t estimate = left / first_len + 1;
    std::size_t cap = 4 * left / sizeof(typename Inner::type) + 1;
    out.reserve(1 + std::min(estimate, cap));
  }
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    const std::size_t begin = r.offset();
    while (true) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      if (!Inner::read(r, out.emplace_back())) return false;
      if (out.size() == 1) reserve_by_first(r, out, r.offset() - begin);
    }
    r.bump();
    r.leave();
    return true;
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, type& out, Error& e) {
    if (!v.is_array()) {
      e = Error::invalid_type(v.describe(), "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.as_array().size());
    for (auto& el : v.as_array())
      if (!Inner::read(std::move(el), out.emplace_back(), e)) return false;
    return true;
  }
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& el : v) Inner::write(w, el);
    w.end_array();
  }
  static Value to_value(const type& v) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& el : v) a.push_back(Inner::to_value(el));
    return Value(std::move(a));
  }
};

// An object with any keys; a repeated key keeps its last value.
template <class Inner, class Map>
struct MapCodec {
  using type = Map;
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    std::string_view key;
    while (true) {
      int st = r.next_key(first, key);
      if (st < 0) return false;
      if (st == 0) break;
      std::string k(key);
      if (!r.colon()) return false;
      typename Inner::type val{};
      if (!Inner::read(r, val)) return false;
      out.insert_or_assign(std::move(k), std::move(val));
    }
    r.leave();
    return true;
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, type& out, Error& e) {
    if (!v.is_object()) {
      e = Error::invalid_type(v.describe(), "a map");
      return false;
    }
    out.clear();
    for (auto& m : v.members()) {
      typename Inner::type val{};
      if (!Inner::read(std::move(m.value), val, e)) return false;
      out.insert_or_assign(std::string(std::move(m.key)), std::move(val));
    }
    return true;
  }
  static void write(Writer& w, const type& v) {
    w.begin_object();
    for (const auto& [k, el] : v) {
      w.key(k);
      Inner::write(w, el);
    }
    w.end_object();
  }
  static Value to_value(const type& v) {
    Value::Object o;
    o.reserve(v.size());
    for (const auto& [k, el] : v) o.push_back({k, Inner::to_value(el)});
    return Value(std::move(o));
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : ListCodec<Codec<T>> {};
// A shared-chunk list reads as a plain list and is handed its items whole.
template <class T, std::size_t N>
struct Codec<base::SharedList<T, N>> {
  using type = base::SharedList<T, N>;
  using Plain = ListCodec<Codec<T>>;
  static bool read(Reader& r, type& out) {
    std::vector<T> items;
    if (!Plain::read(r, items)) return false;
    out = type(std::move(items));
    return true;
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, type& out, Error& e) {
    std::vector<T> items;
    if (!Plain::read(std::move(v), items, e)) return false;
    out = type(std::move(items));
    return true;
  }
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& el : v) Codec<T>::write(w, el);
    w.end_array();
  }
  static Value to_value(const type& v) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& el : v) a.push_back(Codec<T>::to_value(el));
    return Value(std::move(a));
  }
};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<Codec<T>, std::map<std::string, T>> {};
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<Codec<T>, std::map<std::string, T, std::less<>>> {};

namespace detail {
// The codec a field uses: its member type's, or the decimal-string form.
template <class M, bool Dec>
struct field_codec {
  using type = std::conditional_t<Dec && std::is_same_v<M, std::uint64_t>, DecimalCodec, Codec<M>>;
};
template <class U, bool Dec>
struct optional_field_codec {
  using type = OptionalCodec<typename field_codec<U, Dec>::type>;
};
template <class U, bool Dec>
struct optional_field_codec<std::optional<U>, Dec> {
  using type = TriStateCodec<typename field_codec<U, Dec>::type>;
};
template <class U, bool Dec>
struct field_codec<std::optional<U>, Dec> {
  using type = typename optional_field_codec<U, Dec>::type;
};
template <class U, bool Dec>
struct field_codec<std::vector<U>, Dec> {
  using type = ListCodec<typename field_codec<U, Dec>::type>;
};

template <class C>
concept has_is_none = requires { &C::is_none; };
template <class C, class V>
bool is_none(const V& v) {
  if constexpr (has_is_none<C>) return C::is_none(v);
  else return false;
}
}  // namespace detail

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

// ---------------------------------------------------------------------------
// Enumerations by text: a string, or an object with that one key and null.

template <class E>
  requires declared_enum<E>
struct Codec<E> {
  static constexpr auto decl = json_enum(tag<E>{});
  using type = E;

  static std::string expected_names() {
    std::array<std::string_view, decl.names.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = decl.names[i].second;
    return one_of(names);
  }
  static bool lookup(std::string_view s, E& out, Error& e) {
    for (const auto& [v, t] : decl.names) {
      if (t.size() == s.size() && t == s) {
        out = v;
        return true;
      }
    }
    if (decl.has_catch_all) {
      out = decl.catch_all;
      return true;
    }
    e = Error::unknown_variant(s, expected_names());
    return false;
  }
  static bool read(Reader& r, E& out) {
    int c = r.peek_ws();
    Error e;
    std::string_view s;
    if (c == '"') {
      if (!r.read_string(s)) return false;
      return lookup(s, out, e) || r.fail(std::move(e));
    }
    if (c == '{' && r.sorted()) {
      // Repeated keys collapse as in a Value: read the (small) object as one.
      Value v;
      if (!read_value(r, v)) return false;
      return read(std::move(v), out, e) || r.fail(std::move(e));
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.bump();
      int k = r.peek_ws();
      if (k == '}') return r.fail_peek(Code::expected_value);
      if (k < 0) return r.fail(Code::eof_while_parsing_value);
      if (k != '"') return r.fail_peek(Code::key_must_be_a_string);
      if (!r.read_string(s)) return false;
      if (!lookup(s, out, e)) return r.fail(std::move(e));
      if (!r.colon()) return false;
      int u = r.peek_ws();
      if (u == 'n') {
        int lit;
        if (!r.read_literal(lit)) return false;
      } else {
        return r.invalid_type("unit");
      }
      int end = r.peek_ws();
      if (end == '}') {
        r.bump();
        r.leave();
        return true;
      }
      return end < 0 ? r.fail_peek(Code::eof_while_parsing_object) : r.fail_peek(Code::expected_value);
    }
    if (c < 0) return r.fail(Code::eof_while_parsing_value);
    if (r.sorted()) return r.invalid_type("string or map");
    return r.fail_peek(Code::expected_value);
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, E& out, Error& e) {
    if (v.is_string()) return lookup(v.as_string(), out, e);
    if (v.is_object()) {
      auto& m = v.members();
      if (m.size() != 1) {
        e = Error::invalid_value(describe::map(), "map with a single key");
        return false;
      }
      if (!lookup(m[0].key, out, e)) return false;
      const auto& inner = m[0].value;
      if (inner.is_null() || (inner.is_object() && inner.members().empty())) return true;
      e = Error::invalid_type(inner.describe(), "unit");
      return false;
    }
    e = Error::invalid_type(v.describe(), "string or map");
    return false;
  }
  static const std::string_view* text_of(E v) {
    for (const auto& p : decl.names)
      if (p.first == v) return &p.second;
    return nullptr;
  }
  static void write(Writer& w, E v) {
    if (auto t = text_of(v)) w.string(*t);
    else w.null();
  }
  static Value to_value(E v) {
    if (auto t = text_of(v)) return Value(std::string(*t));
    return Value();
  }
};

// ---------------------------------------------------------------------------
// Records: an object (keys in any order) or an array of the fields in order.

namespace detail {
template <class T>
using record_decl_t = decltype(json_record(tag<T>{}));
template <class T, std::size_t I>
using field_t = std::tuple_element_t<I, typename record_decl_t<T>::fields_tuple>;
}  // namespace detail

template <class T>
  requires declared_record<T>
struct Codec<T> {
  using Decl = detail::record_decl_t<T>;
  static constexpr Decl decl = json_record(tag<T>{});
  static constexpr std::size_t N = Decl::size;
  template <std::size_t I>
  using F = detail::field_t<T, I>;
  using type = T;

  static std::string expecting() { return std::string(decl.variant ? "struct variant " : "struct ") + std::string(decl.name); }
  static std::string expecting_elements() { return detail::with_elements(expecting(), N); }

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
    return {std::get<I>(decl.fields).key...};
  }
  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});

  template <std::size_t... I>
  static constexpr std::array<KeyProbe, N> make_probes(std::index_sequence<I...>) {
    return {KeyProbe::of(std::get<I>(decl.fields).key)...};
  }
  static constexpr std::array<KeyProbe, N> probes = make_probes(std::make_index_sequence<N>{});

  static constexpr std::uint64_t all_seen = N == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << N) - 1;

  static int match(std::string_view k) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == k) return static_cast<int>(i);
    return -1;
  }
  // Members mostly come in declaration order: the field after the last one
  // matched is tried first.
  static int match(std::string_view k, std::size_t hint) {
    if (hint < N && keys[hint] == k) return static_cast<int>(hint);
    return match(k);
  }

  // --- straight from text ---
  template <std::size_t I>
  static bool read_field(Reader& r, T& out) {
    return F<I>::codec::read(r, out.*(std::get<I>(decl.fields).member));
  }
  using DirectFn = bool (*)(Reader&, T&);
  template <std::size_t... I>
  static constexpr std::array<DirectFn, N> make_direct(std::index_sequence<I...>) {
    return {&read_field<I>...};
  }
  static constexpr std::array<DirectFn, N> direct = make_direct(std::make_index_sequence<N>{});

  // After the members: the first required field not seen fails; defaults fill the rest.
  template <std::size_t I>
  static bool settle(T& out, std::uint64_t seen, Error& e) {
    if ((seen >> I) & 1u) return true;
    const auto& f = std::get<I>(decl.fields);
    if constexpr (F<I>::presence == Presence::required) {
      e = Error::missing_field(f.key);
      return false;
    } else if constexpr (F<I>::presence == Presence::defaulted) {
      f.apply_default(out);
    } else {
      out.*(f.member) = {};
    }
    return true;
  }
  static bool settle_all(T& out, std::uint64_t seen, Error& e) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (settle<I>(out, seen, e) && ...);
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static bool array_field(Reader& r, T& out, bool& first, bool& ended, std::size_t& present) {
    if (!ended) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) ended = true;
    }
    if (!ended) {
      ++present;
      return read_field<I>(r, out);
    }
    if constexpr (F<I>::presence == Presence::defaulted) {
      std::get<I>(decl.fields).apply_default(out);
      return true;
    } else {
      return r.fail(Error::invalid_length(present, expecting_elements()));
    }
  }

  // The members of an object whose '{' was consumed, through its '}'. A
  // union's tag member is no field: it is skipped, and a second one refused.
  static bool read_members(Reader& r, T& out, bool first, detail::TagMember* tag = nullptr) {
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    std::string_view key;
    while (true) {
      int st = r.next_member(first);
      if (st < 0) return false;
      if (st == 0) break;
      // The key expected next is checked in place, without reading it as a string.
      int i;
      if (hint < N && r.take_key(probes[hint])) {
        i = static_cast<int>(hint);
        key = keys[hint];
      } else {
        if (!r.read_string(key)) return false;
        i = match(key, hint);
      }
      if (tag != nullptr && key == tag->key) {
        if (tag->seen) return r.fail(Error::duplicate_field(key));
        tag->seen = true;
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (i < 0) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      hint = static_cast<std::size_t>(i) + 1;
      if ((seen >> i) & 1u) return r.fail(Error::duplicate_field(key));
      seen |= std::uint64_t{1} << i;
      if (!r.colon() || !direct[static_cast<std::size_t>(i)](r, out)) return false;
    }
    if (seen == all_seen) return true;
    Error e;
    return settle_all(out, seen, e) || r.fail(std::move(e));
  }

  // Sorted mode: the members located by Reader::index_object (the cursor
  // after the object), visited in key order; `skip` names a union's tag.
  static bool read_indexed(Reader& r, T& out, const std::vector<MemberAt>& members,
                           const std::string_view* skip = nullptr) {
    const std::size_t end = r.offset();
    std::uint64_t seen = 0;
    for (const auto& m : members) {
      if (skip != nullptr && m.key == *skip) continue;
      int i = match(m.key);
      if (i < 0) continue;
      seen |= std::uint64_t{1} << i;
      r.seek(m.at);
      if (!direct[static_cast<std::size_t>(i)](r, out)) return false;
    }
    r.seek(end);
    if (seen == all_seen) return true;
    Error e;
    return settle_all(out, seen, e) || r.fail(std::move(e));
  }

  // The fields from an array's next elements (first: none taken yet), through
  // the ']'. Elements past the last field are refused; in sorted mode with the
  // count and text of a decoding from a tree.
  static bool read_elements(Reader& r, T& out, bool first) {
    bool ended = false;
    std::size_t present = 0;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (array_field<I>(r, out, first, ended, present) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (!r.sorted()) return r.end_array();
    return detail::end_elements(r, first, ended, present, N);
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.bump();
      if (r.sorted()) {
        std::vector<MemberAt> members;
        if (!r.index_object(members) || !read_indexed(r, out, members)) return false;
      } else if (!read_members(r, out, true)) {
        return false;
      }
      r.leave();
      return true;
    }
    if (c == '[' && !decl.object_only) {
      if (!r.enter()) return false;
      r.bump();
      if (!read_elements(r, out, true)) return false;
      r.leave();
      return true;
    }
    return r.invalid_type(expecting());
  }

  // --- from a tree ---
  template <bool S, std::size_t I>
  static bool tree_field(BasicTree<S>&& v, T& out, Error& e) {
    return F<I>::codec::read(std::move(v), out.*(std::get<I>(decl.fields).member), e);
  }
  template <bool S>
  using TreeFn = bool (*)(BasicTree<S>&&, T&, Error&);
  template <bool S, std::size_t... I>
  static constexpr std::array<TreeFn<S>, N> make_from_tree(std::index_sequence<I...>) {
    return {&tree_field<S, I>...};
  }
  template <bool S>
  static constexpr std::array<TreeFn<S>, N> from_tree = make_from_tree<S>(std::make_index_sequence<N>{});

  template <bool S, std::size_t I>
  static bool tree_element(typename BasicTree<S>::Array& a, std::size_t from, T& out, Error& e) {
    if (from + I < a.size()) return tree_field<S, I>(std::move(a[from + I]), out, e);
    if constexpr (F<I>::presence == Presence::defaulted) {
      std::get<I>(decl.fields).apply_default(out);
      return true;
    } else {
      e = Error::invalid_length(a.size() - from, expecting_elements());
      return false;
    }
  }

  // An object's members (consumed); `skip` names a union's tag member.
  template <bool S>
  static bool read_members(typename BasicTree<S>::Object& members, T& out, Error& e,
                           const std::string_view* skip = nullptr) {
    std::uint64_t seen = 0;
    for (auto& m : members) {
      if (skip != nullptr && m.key == *skip) continue;
      int i = match(m.key);
      if (i < 0) continue;
      if ((seen >> i) & 1u) {
        e = Error::duplicate_field(m.key);
        return false;
      }
      seen |= std::uint64_t{1} << i;
      if (!from_tree<S>[static_cast<std::size_t>(i)](std::move(m.value), out, e)) return false;
    }
    return settle_all(out, seen, e);
  }
  // The fields from an array's elements starting at `from` (consumed).
  template <bool S>
  static bool read_elements(typename BasicTree<S>::Array& a, std::size_t from, T& out, Error& e) {
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (tree_element<S, I>(a, from, out, e) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (a.size() - from > N) {
      e = Error::invalid_length(a.size() - from, detail::in_sequence(N));
      return false;
    }
    return true;
  }

  template <bool S>
  static bool read(BasicTree<S>&& v, T& out, Error& e) {
    if (v.is_object()) return read_members<S>(v.members(), out, e);
    if (v.is_array() && !decl.object_only) return read_elements<S>(v.as_array(), 0, out, e);
    e = Error::invalid_type(v.describe(), expecting());
    return false;
  }

  // --- out ---
  template <std::size_t I>
  static void write_field(Writer& w, const T& v) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = v.*(f.member);
    if constexpr (F<I>::omit) {
      if (detail::is_none<typename F<I>::codec>(m)) return;
    }
    w.key(f.key);
    F<I>::codec::write(w, m);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(w, v), ...); }(std::make_index_sequence<N>{});
    w.end_object();
  }

  template <std::size_t I>
  static void value_field(Value::Object& o, const T& v) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = v.*(f.member);
    if constexpr (F<I>::omit) {
      if (detail::is_none<typename F<I>::codec>(m)) return;
    }
    o.push_back({std::string(f.key), F<I>::codec::to_value(m)});
  }
  // The fields in key order (ties in declaration order), so that the tree
  // built from them is in order already and the Value needs no sort.
  static constexpr std::array<std::size_t, N> key_order = [] {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    }
    return order;
  }();
  template <std::size_t... I>
  static constexpr auto make_value_fields(std::index_sequence<I...>) {
    return std::array<void (*)(Value::Object&, const T&), N>{&value_field<I>...};
  }
  static Value to_value(const T& v) {
    static constexpr auto fields = make_value_fields(std::make_index_sequence<N>{});
    Value::Object o;
    o.reserve(N);
    for (const std::size_t i : key_order) fields[i](o, v);
    return Value(std::move(o));  // in key order: the sort is a check
  }
};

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

template <class T>
void write(Writer& w, const T& v) {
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
// A sorted value with the same members and omissions as the text.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace json
