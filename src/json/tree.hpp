#pragma once
// Values read whole. Two trees of one shape:
//  - Content: objects keep their members in text order, repeated keys included
//    (what a payload is buffered as when its type is known only later);
//  - Value: objects hold each key once, in byte order of the keys, the last
//    repeat winning (what crosses to the pages and what requests decode from).
//
// A Value is built of standard strings and vectors and is edited freely. A
// Content keeps its strings and containers in one memory of its own, filled
// one after another while it is read and freed at once when the tree goes:
// reading one costs no allocation per node and dropping one nothing per node.
// Its strings are therefore read as views, and its keys are views into the
// same memory (valid while the tree lives).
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

namespace detail {
// What both trees share, written once.
template <class Tree>
Tree tree_of_number(const Number& n) {
  switch (n.cls) {
    case NumberClass::u64: return Tree(n.u);
    case NumberClass::i64: return Tree(n.i);
    case NumberClass::f64: return Tree(n.f);
  }
  return {};
}
template <class Tree>
std::string describe_tree(const Tree& t) {
  switch (t.kind()) {
    case Kind::null: return describe::null();
    case Kind::boolean: return describe::boolean(t.as_bool());
    case Kind::u64: return describe::integer(t.as_u64());
    case Kind::i64: return describe::integer(t.as_i64());
    case Kind::f64: return describe::floating(t.as_f64());
    case Kind::string: return describe::string(t.as_string());
    case Kind::array: return describe::sequence();
    case Kind::object: return describe::map();
  }
  return {};
}
// The kind queries, answered alike by both trees from their kind().
template <class Tree>
struct KindQueries {
  bool is_null() const noexcept { return kind_of() == Kind::null; }
  bool is_bool() const noexcept { return kind_of() == Kind::boolean; }
  bool is_string() const noexcept { return kind_of() == Kind::string; }
  bool is_array() const noexcept { return kind_of() == Kind::array; }
  bool is_object() const noexcept { return kind_of() == Kind::object; }
  bool is_number() const noexcept {
    const Kind k = kind_of();
    return k == Kind::u64 || k == Kind::i64 || k == Kind::f64;
  }
  bool operator==(const KindQueries&) const = default;  // holds nothing: the trees' own == decide

 private:
  Kind kind_of() const noexcept { return static_cast<const Tree&>(*this).kind(); }
};
}  // namespace detail

template <bool Sorted>
struct BasicMember;

template <bool Sorted>
class BasicTree : public detail::KindQueries<BasicTree<Sorted>> {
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
  static BasicTree from_number(const Number& n) { return detail::tree_of_number<BasicTree>(n); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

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

// --- Content ---

namespace detail {

// The memory a Content tree's strings and containers live in: blocks filled
// one after another and freed together. A tree moved into another one is
// linked under that one's memory rather than copied.
struct Doc;
void release(Doc* d) noexcept;

// The fields of a Content node: 24 bytes, nothing to destroy below a tree's root.
struct TreeRep {
  union {
    std::uint64_t u = 0;
    bool b;
    std::int64_t i;
    double f;
    const char* s;
    void* p;
  };
  std::uint32_t n = 0;  // a string's bytes, a container's entries
  Kind kind = Kind::null;
  std::uint8_t flags = 0;
  Doc* doc = nullptr;  // a root: the memory it owns; below a root: the memory it lives in
};

// A container's entries, seen in place through the node that holds them.
template <class Tree, class Entry>
class Entries {
 public:
  using value_type = Entry;
  using iterator = Entry*;
  using const_iterator = const Entry*;
  std::size_t size() const noexcept { return tree().r_.n; }
  bool empty() const noexcept { return size() == 0; }
  Entry* data() noexcept { return static_cast<Entry*>(tree().r_.p); }
  const Entry* data() const noexcept { return static_cast<const Entry*>(tree().r_.p); }
  Entry* begin() noexcept { return data(); }
  Entry* end() noexcept { return data() + size(); }
  const Entry* begin() const noexcept { return data(); }
  const Entry* end() const noexcept { return data() + size(); }
  Entry& operator[](std::size_t i) noexcept { return data()[i]; }
  const Entry& operator[](std::size_t i) const noexcept { return data()[i]; }
  Entry& front() noexcept { return data()[0]; }
  const Entry& front() const noexcept { return data()[0]; }
  Entry& back() noexcept { return data()[size() - 1]; }
  const Entry& back() const noexcept { return data()[size() - 1]; }

 private:
  const Tree& tree() const noexcept { return static_cast<const Tree&>(*this); }
  Tree& tree() noexcept { return static_cast<Tree&>(*this); }
};

struct ContentBuild;

}  // namespace detail

template <>
struct BasicMember<false>;

template <>
class BasicTree<false> : public detail::KindQueries<BasicTree<false>>,
                         private detail::Entries<BasicTree<false>, BasicTree<false>>,
                         private detail::Entries<BasicTree<false>, BasicMember<false>> {
 public:
  using Member = BasicMember<false>;
  using Array = detail::Entries<BasicTree, BasicTree>;
  using Object = detail::Entries<BasicTree, Member>;
  static constexpr bool sorted = false;

  BasicTree() noexcept = default;
  BasicTree(std::nullptr_t) noexcept {}
  BasicTree(bool b) noexcept {
    r_.b = b;
    r_.kind = Kind::boolean;
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  BasicTree(I i) noexcept {
    // Same classes as numbers read from text: non-negative integers are u64.
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        r_.i = static_cast<std::int64_t>(i);
        r_.kind = Kind::i64;
        return;
      }
    }
    r_.u = static_cast<std::uint64_t>(i);
    r_.kind = Kind::u64;
  }
  BasicTree(double d) noexcept {
    r_.f = d;
    r_.kind = Kind::f64;
  }
  BasicTree(std::string_view s);
  BasicTree(const std::string& s) : BasicTree(std::string_view(s)) {}
  BasicTree(const char* s) : BasicTree(std::string_view(s)) {}

  // A copy has memory of its own; so has a sub-tree moved out of its tree
  // (it is copied), while a whole tree moves without copying.
  BasicTree(const BasicTree& o);
  BasicTree(BasicTree&& o) noexcept {
    if (!(o.r_.flags & kNested)) {
      r_ = o.r_;
      o.r_ = detail::TreeRep{};
    } else {
      take_copy(o);
    }
  }
  BasicTree& operator=(const BasicTree& o);
  BasicTree& operator=(BasicTree&& o) noexcept;
  ~BasicTree() {
    if (!(r_.flags & kNested) && r_.doc != nullptr) detail::release(r_.doc);
  }

  static BasicTree array() noexcept { return BasicTree(Kind::array); }
  static BasicTree object() noexcept { return BasicTree(Kind::object); }
  static BasicTree from_number(const Number& n) { return detail::tree_of_number<BasicTree>(n); }

  Kind kind() const noexcept { return r_.kind; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const noexcept { return r_.b; }
  std::uint64_t as_u64() const noexcept { return r_.u; }
  std::int64_t as_i64() const noexcept { return r_.i; }
  double as_f64() const noexcept { return r_.f; }
  // Valid while the tree lives and this node is not assigned to.
  std::string_view as_string() const noexcept { return {r_.s, r_.n}; }
  const Array& as_array() const noexcept { return *this; }
  Array& as_array() noexcept { return *this; }
  // An object's members in text order.
  const Object& members() const noexcept { return *this; }
  Object& members() noexcept { return *this; }

  // Object look-up: the last member with this key, or null.
  const BasicTree* find(std::string_view key) const noexcept;
  BasicTree* find(std::string_view key) noexcept { return const_cast<BasicTree*>(std::as_const(*this).find(key)); }

  // Object update: appends, as a text would. Array append. The reference is
  // valid until the container grows again.
  BasicTree& set(std::string_view key, BasicTree value);
  BasicTree& push(BasicTree value);

  // Describes the value as failure texts show it ("map", "integer `5`", ...).
  std::string describe() const;

  // Zeroes a string's bytes in the tree's memory and leaves it empty (a
  // secret read from it must not linger there).
  void wipe_string() noexcept;

  bool operator==(const BasicTree& o) const noexcept;

 private:
  friend class detail::Entries<BasicTree, BasicTree>;
  friend class detail::Entries<BasicTree, Member>;
  friend struct detail::ContentBuild;
  // Lives inside a tree's memory (r_.doc), which frees it.
  static constexpr std::uint8_t kNested = 1;
  // A container whose room is exactly its size (read from text, or copied);
  // otherwise the room is its size rounded up to a power of two.
  static constexpr std::uint8_t kExact = 2;

  explicit BasicTree(Kind k) noexcept { r_.kind = k; }
  explicit BasicTree(const detail::TreeRep& r) noexcept : r_(r) {}
  void take_copy(const BasicTree& o);

  detail::TreeRep r_;
};

template <>
struct BasicMember<false> {
  std::string_view key;  // in the tree's memory
  BasicTree<false> value;
  bool operator==(const BasicMember&) const = default;
};

static_assert(sizeof(BasicTree<false>) == 24);

using Content = BasicTree<false>;
using Value = BasicTree<true>;

// Conversions between the two trees (moving their texts).
Value to_sorted(Content&& c);
Content to_content(Value&& v);

// Builds one Content the way a Writer writes its text, as the same calls in
// the same order: the tree equals what reading that text gives (numbers of
// the classes a reading gives, non-finite numbers as null), without the
// text. take() hands out the tree once the outermost value is closed.
class ContentWriter {
 public:
  ContentWriter();
  ~ContentWriter();
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  void begin_object() { open(true); }
  void end_object() { close(); }
  void begin_array() { open(false); }
  void end_array() { close(); }
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::uint64_t> &&
             !std::is_same_v<I, std::int64_t>)
  void number(I v) {
    if constexpr (std::is_signed_v<I>) number(static_cast<std::int64_t>(v));
    else number(static_cast<std::uint64_t>(v));
  }
  void number(double v);
  void string(std::string_view s);
  void decimal(std::uint64_t v);

  Content take();

  struct Stacks;

 private:
  void open(bool object);
  void close();
  detail::TreeRep& slot();
  detail::Doc* doc();

  Stacks* stacks_;
  bool own_stacks_;
  detail::Doc* doc_ = nullptr;
  detail::TreeRep root_{};
  std::string_view key_;  // in the tree's memory
};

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
  return detail::describe_tree(*this);
}

extern template class BasicTree<true>;

}  // namespace json

#include "json/writer.hpp"

namespace json {
// Writes a tree as JSON text (members in the tree's own order), or into a
// tree being built.
void write_tree(Writer& w, const Content& v);
void write_tree(Writer& w, const Value& v);
void write_tree(ContentWriter& w, const Content& v);
void write_tree(ContentWriter& w, const Value& v);
}  // namespace json
