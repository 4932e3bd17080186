/*
 * Maps a declared enumeration to and from its texts, using the one table that its json_enum
 * declaration yields at compile time. Both read paths, from the reader and from a tree, take a
 * plain string or a single-key object and end in the same lookup, so catch-all handling and the
 * unknown-name failure agree. Writing searches that table the other way and gives the plain string
 * form.
 */
#pragma once
// The codec of a declared enumeration.
#include "json/record/declare.hpp"

namespace json {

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
    // The first matching entry wins, here and in text_of. If a value is listed with two texts,
    // both read as it, but only the earlier one is written.
    for (const auto& [v, t] : decl.names) {
      if (t.size() == s.size() && t == s) {
        out = v;
        return true;
      }
    }
    // Tested only after the whole table, so a listed text keeps its own value. With a catch-all,
    // lookup cannot fail.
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
      // Looked up before the colon is taken, so an unknown name is reported ahead of any syntax
      // failure later in the object.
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
      // A second member ends up here: {"a":null,"b":null} stops at the comma with expected_value.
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
      // From a tree, an empty object counts as unit just as null does.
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
  template <class W>
  static void write(W& w, E v) {
    if (auto t = text_of(v)) w.string(*t);
    else w.null();
  }
  static Value to_value(E v) {
    if (auto t = text_of(v)) return Value(std::string(*t));
    return Value();
  }
};

}  // namespace json
