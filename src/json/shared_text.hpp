#pragma once
// The JSON form of base::SharedText: a JSON string, read into a block of its
// own (a TextPool shares equal ones afterwards).
#include <string_view>

#include "base/shared_text.hpp"
#include "json/record.hpp"

namespace json {

template <>
struct Codec<base::SharedText> {
  using type = base::SharedText;
  static bool read(Reader& r, base::SharedText& out) {
    if (r.peek_ws() != '"') return r.invalid_type("a string");
    std::string_view s;
    if (!r.read_string(s)) return false;
    out = base::SharedText(s);
    return true;
  }
  template <bool S>
  static bool read(BasicTree<S>&& v, base::SharedText& out, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), "a string");
      return false;
    }
    out = base::SharedText(std::string_view(v.as_string()));
    return true;
  }
  template <class W>
  static void write(W& w, const base::SharedText& v) { w.string(v.view()); }
  static Value to_value(const base::SharedText& v) { return Value(v.view()); }
};

}  // namespace json
