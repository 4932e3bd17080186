#pragma once
// Values read whole. Two trees of one shape:
//  - Content: objects keep their members in text order, repeated keys included
//    (what a payload is buffered as when its type is known only later);
//  - Value: objects hold each key once, in byte order of the keys, the last
//    repeat winning (what crosses to the pages and what requests decode from).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

template <bool Sorted>
struct BasicMember;

template <bool Sorted>
class BasicTree {
 public:
  using Member = BasicMember<Sorted>;
  using Array = std::vector<BasicTree>;
  using Object = std::vector<Member>;
  static constexpr bool sorted = Sorted;

  BasicTree() noexcept = default;
  BasicTree(std::nullptr_t) noexcept {}
  BasicTree(bool b) noexcept : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  BasicTree(I i) noexcept {
    // Same classes as numbers read from text: non-negative integers are u64.
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) v_ = static_cast<std::int64_t>(i);
      else v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  BasicTree(double d) noexcept : v_(d) {}
  BasicTree(std::string s) noexcept : v_(std::move(s)) {}
  BasicTree(std::string_view s) : v_(std::string(s)) {}
  BasicTree(const char* s) : v_(std::string(s)) {}
  BasicTree(Array a) noexcept : v_(std::move(a)) {}
  BasicTree(Object o) : v_(std::move(o)) {
    if constexpr (Sorted) normalise();
  }

  static BasicTree array() { return BasicTree(Array{}); }
  static BasicTree object() { return BasicTree(Object{}); }
  static BasicTree from_number(const Number& n) {
    switch (n.cls) {
      case NumberClass::u64: return BasicTree(n.u);
      case NumberClass::i64: return BasicTree(n.i);
      case NumberClass::f64: return BasicTree(n.f);
    }
    return {};
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_number() const noexcept { return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  // An object's members: text order for Content, key order for Value.
  const Object& members() const { return std::get<Object>(v_); }
  Object& members() { return std::get<Object>(v_); }

  // Object look-up: the last member with this key, or null.
  const BasicTree* find(std::string_view key) const;
  BasicTree* find(std::string_view key) { return const_cast<BasicTree*>(std::as_const(*this).find(key)); }

  // Object update. Value: keeps key order and replaces an existing key.
  // Content: appends, as a text would.
  BasicTree& set(std::string key, BasicTree value);
  // Array append.
  BasicTree& push(BasicTree value) { return as_array().emplace_back(std::move(value)); }

  // Describes the value as failure texts show it ("map", "integer `5`", ...).
  std::string describe() const;

  bool operator==(const BasicTree& o) const = default;

  // Puts an object's members in key order, the last of equal keys winning.
  void normalise()
    requires Sorted;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

template <bool Sorted>
struct BasicMember {
  std::string key;
  BasicTree<Sorted> value;
  bool operator==(const BasicMember&) const = default;
};

using Content = BasicTree<false>;
using Value = BasicTree<true>;

// Conversions between the two trees (moving their texts).
Value to_sorted(Content&& c);
Content to_content(Value&& v);

// Reads one value whole (after white space), counting depth, into a tree.
bool read_content(Reader& r, Content& out);
bool read_value(Reader& r, Value& out);

// A whole text as one tree: depth allowance 128, only white space after it.
std::expected<Content, Error> parse_content(std::string_view text);
std::expected<Value, Error> parse_value(std::string_view text);

// --- template members ---

template <bool Sorted>
const BasicTree<Sorted>* BasicTree<Sorted>::find(std::string_view key) const {
  const Object& o = members();
  if constexpr (Sorted) {
    auto it = std::lower_bound(o.begin(), o.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    return (it != o.end() && it->key == key) ? &it->value : nullptr;
  } else {
    for (auto it = o.rbegin(); it != o.rend(); ++it)
      if (it->key == key) return &it->value;
    return nullptr;
  }
}

template <bool Sorted>
BasicTree<Sorted>& BasicTree<Sorted>::set(std::string key, BasicTree value) {
  Object& o = members();
  if constexpr (Sorted) {
    auto it = std::lower_bound(o.begin(), o.end(), std::string_view(key),
                               [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    if (it != o.end() && it->key == key) {
      it->value = std::move(value);
      return it->value;
    }
    return o.insert(it, Member{std::move(key), std::move(value)})->value;
  } else {
    return o.emplace_back(Member{std::move(key), std::move(value)}).value;
  }
}

template <bool Sorted>
void BasicTree<Sorted>::normalise()
  requires Sorted
{
  Object& o = members();
  auto less = [](const Member& a, const Member& b) { return std::string_view(a.key) < std::string_view(b.key); };
  bool in_order = true;
  for (std::size_t i = 1; i < o.size() && in_order; ++i) in_order = less(o[i - 1], o[i]);
  if (in_order) return;
  std::stable_sort(o.begin(), o.end(), less);
  // Among equal keys the last one read wins.
  std::size_t w = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i + 1 < o.size() && o[i + 1].key == o[i].key) continue;
    if (w != i) o[w] = std::move(o[i]);
    ++w;
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(w), o.end());
}

template <bool Sorted>
std::string BasicTree<Sorted>::describe() const {
  switch (kind()) {
    case Kind::null: return describe::null();
    case Kind::boolean: return describe::boolean(as_bool());
    case Kind::u64: return describe::integer(as_u64());
    case Kind::i64: return describe::integer(as_i64());
    case Kind::f64: return describe::floating(as_f64());
    case Kind::string: return describe::string(as_string());
    case Kind::array: return describe::sequence();
    case Kind::object: return describe::map();
  }
  return {};
}

extern template class BasicTree<false>;
extern template class BasicTree<true>;

}  // namespace json

#include "json/writer.hpp"

namespace json {
// Writes a tree as JSON text (members in the tree's own order).
void write_tree(Writer& w, const Content& v);
void write_tree(Writer& w, const Value& v);
}  // namespace json
