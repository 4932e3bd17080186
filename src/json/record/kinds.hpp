/*
 * Converts plain C++ values to and from JSON, with four operations per codec: reading from text
 * through a Reader, reading from an already parsed tree, writing to a writer, and building a
 * sorted Value. On the text road a failure is stored in the reader, which adds the position; on
 * the tree road it is returned in `e`. The container codecs take an inner codec as parameter and
 * call the same operation on it, so nested types recurse down to the scalars. The selectors at the
 * end pick the codec for a record's field from its member type and its decimal flag. A failed read
 * may leave `out` half written, so callers must use it on success only.
 */
#pragma once
// The codecs of the plain kinds: scalars, decimal strings, any JSON kept
// whole, and the containers (optional, list, map, shared list).
#include "json/record/base.hpp"

namespace json {

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<bool> {
  using type = bool;
  static bool read(Reader& r, bool& out) {
    int c = r.peek_ws();
    // One character decides the road: 't' or 'f' commits to a literal, so a misspelt word fails in
    // read_literal, while anything else, null included, is a type error.
    if (c == 't' || c == 'f') {
      int k;
      if (!r.read_literal(k)) return false;
      // read_literal tells through `k` which word it consumed; 1 is true, and after a leading 't'
      // or 'f' any other result means false.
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
  template <class W>
  static void write(W& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// One codec for the integer types, signed and unsigned. bool is left out because it has its own
// codec, and char so that it does not pass for a small number.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  using type = I;
  // Chosen by size and sign rather than by type, so two distinct types of the same width, such as
  // long and long long on many platforms, give the same name in error texts.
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
    // The comparison is made in 64 bits, before any narrowing. For a 32-bit unsigned target
    // 4294967295 passes and 4294967296 is refused, where casting first would have turned it into
    // 0.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      e = Error::invalid_value(describe::integer(u), std::string(name()));
      return false;
    }
    out = static_cast<I>(u);
    return true;
  }
  // Takes integers of the negative class. An unsigned target refuses them without looking at the
  // value; a signed one tests the lower bound only, so -129 is refused for i8. The upper bound is
  // not tested here: callers must not pass a positive number that could exceed it.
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
      // The common case is settled here without constructing an Error. The range tests repeat
      // those of from_u64 and from_i64 and must stay in step with them, since the slow path below
      // relies on these helpers failing.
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
      // The results are ignored because a number that reaches this point has already failed the
      // same range test; the helpers are called for the error they build. A number of the floating
      // class is a type error even when it is whole, as 1.0 is.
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
      // Floating numbers land here with strings, null and containers: no conversion to an integer
      // is tried, which matches the text road.
      default: e = Error::invalid_type(v.describe(), std::string(name())); return false;
    }
  }
  template <class W>
  static void write(W& w, I v) { w.number(v); }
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
      // Integers are accepted for a double and converted. Beyond 2^53 this can round:
      // 9007199254740993 becomes 9007199254740992.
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
  template <class W>
  static void write(W& w, double v) { w.number(v); }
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
      // The tree is handed over as an rvalue and is consumed, so its string can be moved out
      // instead of copied.
      out = std::move(v.as_string());
      return true;
    }
    e = Error::invalid_type(v.describe(), "a string");
    return false;
  }
  template <class W>
  static void write(W& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

// A 64-bit number carried as a string of decimal digits: no sign, no space,
// no leading zero (except "0" itself).
struct DecimalCodec {
  using type = std::uint64_t;
  // Writes `out` only after the whole string has passed, so a refused string leaves the earlier
  // value in place.
  static bool parse(std::string_view s, std::uint64_t& out, Error& e) {
    // The length test lets "0" through while "00" and "007" are refused, which leaves exactly one
    // spelling for each number.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) {
      e = Error::syntax(Code::expected_decimal_u64);
      return false;
    }
    std::uint64_t v = 0;
    // Overflow is remembered rather than returned at once, so the loop still looks at the
    // remaining characters. A long string with a letter near its end is therefore reported as not
    // decimal, not as too large.
    bool too_large = false;
    for (char c : s) {
      if (c < '0' || c > '9') {
        e = Error::syntax(Code::expected_decimal_u64);
        return false;
      }
      unsigned d = static_cast<unsigned>(c - '0');
      // Tests whether v * 10 + d would pass the maximum without computing it. With v at
      // 1844674407370955161, d = 5 gives a limit of 1844674407370955161 and fits; d = 6 gives
      // 1844674407370955160, so 18446744073709551616 is marked too large.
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
    // The string has been consumed by now, so the reported position is that of its closing quote.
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
  template <class W>
  static void write(W& w, std::uint64_t v) { w.decimal(v); }
  // The tree form holds the digits as a string too, so a value built here decodes through the
  // string branch of read above.
  static Value to_value(std::uint64_t v) { return Value(std::to_string(v)); }
};

// Any JSON, kept whole.
template <bool Sorted>
struct Codec<BasicTree<Sorted>> {
  using T = BasicTree<Sorted>;
  using type = T;
  static bool read(Reader& r, T& out) {
    // The tree's own kind selects the parser: the sorted kind is read by read_value, the other by
    // read_content.
    if constexpr (Sorted) return read_value(r, out);
    else return read_content(r, out);
  }
  // Accepts every tree, hence the unnamed error parameter. A tree of the same kind is moved; one
  // of the other kind is converted, consuming it.
  template <bool S>
  static bool read(BasicTree<S>&& v, T& out, Error&) {
    if constexpr (S == Sorted) out = std::move(v);
    else if constexpr (Sorted) out = to_sorted(std::move(v));
    else out = to_content(std::move(v));
    return true;
  }
  template <class W>
  static void write(W& w, const T& v) { write_tree(w, v); }
  static Value to_value(const T& v) {
    // to_sorted consumes its argument, so a copy is made first to leave the caller's const tree
    // intact.
    if constexpr (Sorted) return v;
    else return to_sorted(T(v));
  }
};

// ---------------------------------------------------------------------------
// Containers.

template <class Inner>
struct OptionalCodec {
  using type = std::optional<typename Inner::type>;
  // Having this function is what makes a codec's values omittable: detail::is_none looks for it
  // and answers false for codecs that lack it.
  static bool is_none(const type& v) { return !v.has_value(); }
  static bool read(Reader& r, type& out) {
    // A leading 'n' can only begin null, so `k` need not be looked at; read_literal itself refuses
    // something like `nul`.
    if (r.peek_ws() == 'n') {
      int k;
      if (!r.read_literal(k)) return false;
      out.reset();
      return true;
    }
    // The inner value is built in place and then filled. If the inner read fails, `out` is left
    // engaged with whatever was read so far, not empty.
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
  template <class W>
  static void write(W& w, const type& v) {
    if (v) Inner::write(w, *v);
    else w.null();
  }
  static Value to_value(const type& v) { return v ? Inner::to_value(*v) : Value(); }
};

// Three states: absent (outer none), null (inner none), or a value.
template <class Inner>
struct TriStateCodec {
  using type = std::optional<std::optional<typename Inner::type>>;
  // Looks at the outer level alone: an explicit null counts as present, so a record that omits
  // absent fields still writes it.
  static bool is_none(const type& v) { return !v.has_value(); }
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() == 'n') {
      int k;
      if (!r.read_literal(k)) return false;
      // Engages the outer optional around an empty inner one. Calling reset() here, as the
      // two-state codec does, would turn an explicit null into an absent member.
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
  template <class W>
  static void write(W& w, const type& v) {
    // Both empty states come out as null. Keeping them apart is up to the caller, which must leave
    // out the whole member when is_none is true.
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
    // Only the outermost list passes the depth test. Short texts are left to the vector's normal
    // growth, and a zero length is turned away before it would be divided by.
    if (r.depth_left() != Reader::kDepth - 1 || left < 4096 || first_len == 0) return;
    std::size_t estimate = left / first_len + 1;
    // Limits the memory reserved to about four times the text left, however short the first
    // element was. With 100000 bytes left and 40-byte elements, a first element of 50 bytes gives
    // an estimate of 2001, under the cap of 10001; one of 2 bytes gives 50001, which is cut to the
    // cap.
    std::size_t cap = 4 * left / sizeof(typename Inner::type) + 1;
    out.reserve(1 + std::min(estimate, cap));
  }
  static bool read(Reader& r, type& out) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence");
    // enter() counts one more open container against the depth limit and may fail. Its matching
    // leave() runs on success only, so after a failure the reader's depth is not restored.
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    const std::size_t begin = r.offset();
    while (true) {
      // Negative is a failure already stored in the reader, zero means the closing bracket was
      // reached, and anything else means an element follows. The bracket is left for the bump()
      // after the loop.
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      if (!Inner::read(r, out.emplace_back())) return false;
      // The reserve comes after the first element is complete, because it can move the storage
      // that Inner::read writes into through the emplaced reference.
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
  template <class W>
  static void write(W& w, const type& v) {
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
      // `key` is a view handed out by the reader, so it is copied before the reader goes on to the
      // colon and the value, whose own strings pass through the same reader.
      std::string k(key);
      if (!r.colon()) return false;
      // A fresh value for each member, so a repeated key replaces the earlier value whole instead
      // of being read on top of it: {"b":2,"b":3} leaves b at 3.
      typename Inner::type val{};
      if (!Inner::read(r, val)) return false;
      out.insert_or_assign(std::move(k), std::move(val));
    }
    // There is no bump() here, unlike in the list: once next_key has returned 0, the closing brace
    // is already consumed.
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
  template <class W>
  static void write(W& w, const type& v) {
    w.begin_object();
    // Members come out in the map's own iteration order, which for the std::map codecs below is
    // key order and not the order of the text that was read.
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
    // The items are gathered in a vector first and the shared list is built from it in one step,
    // so a failed read leaves `out` untouched.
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
  template <class W>
  static void write(W& w, const type& v) {
    // Written out here because Plain's write and to_value take a vector, and going through them
    // would mean copying the list into one.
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
// The comparator is part of the map's type, so a map with the transparent std::less<> does not
// match the specialization above and needs its own.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<Codec<T>, std::map<std::string, T, std::less<>>> {};

namespace detail {
// The codec a field uses: its member type's, or the decimal-string form.
template <class M, bool Dec>
struct field_codec {
  using type = std::conditional_t<Dec && std::is_same_v<M, std::uint64_t>, DecimalCodec, Codec<M>>;
};
// Passes the decimal flag inwards, so an optional 64-bit number marked decimal is null or a string
// of digits.
template <class U, bool Dec>
struct optional_field_codec {
  using type = OptionalCodec<typename field_codec<U, Dec>::type>;
};
// Two nested optionals get the three-state codec. An OptionalCodec inside another would reset the
// outer level on null and lose the difference between null and absent.
template <class U, bool Dec>
struct optional_field_codec<std::optional<U>, Dec> {
  using type = TriStateCodec<typename field_codec<U, Dec>::type>;
};
template <class U, bool Dec>
struct field_codec<std::optional<U>, Dec> {
  using type = typename optional_field_codec<U, Dec>::type;
};
// The flag reaches the elements too: a vector of std::uint64_t marked decimal is a list of digit
// strings. A map has no such specialization and uses its plain codec whatever the flag says.
template <class U, bool Dec>
struct field_codec<std::vector<U>, Dec> {
  using type = ListCodec<typename field_codec<U, Dec>::type>;
};

template <class C>
concept has_is_none = requires { &C::is_none; };
// With a codec that has no is_none, the answer is false whatever the value, so asking for omission
// on such a field has no effect.
template <class C, class V>
bool is_none(const V& v) {
  if constexpr (has_is_none<C>) return C::is_none(v);
  else return false;
}
}  // namespace detail

}  // namespace json
