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
#include "json/record.hpp"
#include "json/tree.hpp"

namespace core::view {

// The result of an operation whose answer is null (account.logout, ...).
struct Nothing {
  friend bool operator==(Nothing, Nothing) = default;
};

template <class T>
json::Value answer_value(const T& result) {
  return json::to_value(result);
}

}  // namespace core::view

namespace json {
template <>
struct Codec<core::view::Nothing> {
  using type = core::view::Nothing;
  static void write(Writer& w, core::view::Nothing) { w.null(); }
  static Value to_value(core::view::Nothing) { return Value(); }
};
}  // namespace json
