#pragma once
// The answer of a successful operation as the pages receive it: one JSON
// value made from the typed result, every object with its members in byte
// order of their names. A record gives its declared members (the optional
// ones that its declaration leaves out when none are left out, the others
// are null), a list an array, an optional a value or null, and an operation
// that answers nothing gives null. 64-bit numbers stay exact; permission
// masks are the records' decimal strings.
//
// Writing a value cannot fail: there is no floating-point member and every
// text is already valid UTF-8 (the reader checks what comes in).
//
// A result handed over whole (an rvalue) gives its strings to the value
// instead of copying them: a page of history is mostly strings, and the
// result is dropped right after. The value is the same either way.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/tree.hpp"

namespace core::view {

// The result of an operation whose answer is null (account.logout, ...).
struct Nothing {
  friend bool operator==(Nothing, Nothing) = default;
};

namespace detail {

// The value of a field or result through its codec C, taking what it can
// from v. Strings move; lists, optionals and records pass the taking on to
// their parts; every other kind is the codec's own value (a copy).
template <class C>
struct Take {
  static json::Value take(typename C::type&& v) { return C::to_value(v); }
};

template <>
struct Take<json::Codec<std::string>> {
  static json::Value take(std::string&& v) { return json::Value(std::move(v)); }
};

template <class Inner>
struct Take<json::ListCodec<Inner>> {
  static json::Value take(typename json::ListCodec<Inner>::type&& v) {
    json::Value::Array a;
    a.reserve(v.size());
    for (auto& el : v) a.push_back(Take<Inner>::take(std::move(el)));
    return json::Value(std::move(a));
  }
};
template <class U>
struct Take<json::Codec<std::vector<U>>> : Take<json::ListCodec<json::Codec<U>>> {};

template <class Inner>
struct Take<json::OptionalCodec<Inner>> {
  static json::Value take(typename json::OptionalCodec<Inner>::type&& v) {
    return v ? Take<Inner>::take(std::move(*v)) : json::Value();
  }
};
template <class U>
struct Take<json::Codec<std::optional<U>>> : Take<json::OptionalCodec<json::Codec<U>>> {};

template <class Inner>
struct Take<json::TriStateCodec<Inner>> {
  static json::Value take(typename json::TriStateCodec<Inner>::type&& v) {
    return (v && *v) ? Take<Inner>::take(std::move(**v)) : json::Value();
  }
};

// A record: its fields in key order with the omissions of its codec's value.
template <json::declared_record T>
struct Take<json::Codec<T>> {
  using R = json::Codec<T>;

  template <std::size_t I>
  static void field(json::Value::Object& o, T& v) {
    using F = typename R::template F<I>;
    const auto& f = std::get<I>(R::decl.fields);
    auto& m = v.*(f.member);
    if constexpr (F::omit) {
      if (json::detail::is_none<typename F::codec>(m)) return;
    }
    o.push_back({std::string(f.key), Take<typename F::codec>::take(std::move(m))});
  }
  template <std::size_t... I>
  static constexpr auto make_fields(std::index_sequence<I...>) {
    return std::array<void (*)(json::Value::Object&, T&), R::N>{&field<I>...};
  }
  static json::Value take(T&& v) {
    static constexpr auto fields = make_fields(std::make_index_sequence<R::N>{});
    json::Value::Object o;
    o.reserve(R::N);
    for (const std::size_t i : R::key_order) fields[i](o, v);
    return json::Value(std::move(o));  // in key order: the sort is a check
  }
};

}  // namespace detail

template <class T>
json::Value answer_value(const T& result) {
  return json::to_value(result);
}

// The same value, taking the result's strings instead of copying them.
template <class T>
  requires(!std::is_lvalue_reference_v<T> && !std::is_const_v<T>)
json::Value answer_value(T&& result) {
  return detail::Take<json::Codec<T>>::take(std::move(result));
}

}  // namespace core::view

namespace json {
template <>
struct Codec<core::view::Nothing> {
  using type = core::view::Nothing;
  template <class W>
  static void write(W& w, core::view::Nothing) { w.null(); }
  static Value to_value(core::view::Nothing) { return Value(); }
};
}  // namespace json
