#include "json/tree.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "base/secret.hpp"

namespace json {

template class BasicTree<true>;

// --- a Content tree's memory ---

namespace detail {

struct Block {
  Block* next;
};

struct Doc {
  char* cur;
  char* end;
  Block* blocks;      // newest first; the last holds this header
  std::size_t next;   // the size of the next block
  Doc* first_child;   // trees moved into this one
  Doc* last_child;
  Doc* sibling;
};

namespace {

constexpr std::size_t kHeader = sizeof(Block) + sizeof(Doc);
constexpr std::size_t kSmallest = 256;

Doc* new_doc(std::size_t hint) {
  const std::size_t size = std::max(hint + kHeader, kSmallest);
  auto* b = static_cast<Block*>(::operator new(size));
  b->next = nullptr;
  auto* base = reinterpret_cast<char*>(b);
  auto* d = new (base + sizeof(Block)) Doc{base + kHeader, base + size, b, size * 2, nullptr, nullptr, nullptr};
  return d;
}

[[gnu::noinline]] void* grow(Doc* d, std::size_t n, std::size_t align) {
  const std::size_t size = std::max(d->next, n + align + sizeof(Block));
  auto* b = static_cast<Block*>(::operator new(size));
  b->next = d->blocks;
  d->blocks = b;
  d->next = size * 2;
  auto* base = reinterpret_cast<char*>(b);
  auto at = (reinterpret_cast<std::uintptr_t>(base + sizeof(Block)) + align - 1) & ~(std::uintptr_t{align} - 1);
  d->cur = reinterpret_cast<char*>(at + n);
  d->end = base + size;
  return reinterpret_cast<void*>(at);
}

inline void* alloc(Doc* d, std::size_t n, std::size_t align) {
  auto at = (reinterpret_cast<std::uintptr_t>(d->cur) + align - 1) & ~(std::uintptr_t{align} - 1);
  if (at + n > reinterpret_cast<std::uintptr_t>(d->end)) return grow(d, n, align);
  d->cur = reinterpret_cast<char*>(at + n);
  return reinterpret_cast<void*>(at);
}

inline const char* copy_bytes(Doc* d, std::string_view s) {
  if (s.empty()) return nullptr;
  auto* p = static_cast<char*>(alloc(d, s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// `child` (a whole tree's memory) is freed with `parent` from now on.
void link(Doc* parent, Doc* child) noexcept {
  if (parent->last_child != nullptr) parent->last_child->sibling = child;
  else parent->first_child = child;
  parent->last_child = child;
}

}  // namespace

void release(Doc* d) noexcept {
  // The memories linked under this one are freed in turn, without recursion.
  while (d != nullptr) {
    Doc* rest = d->sibling;
    if (d->first_child != nullptr) {
      d->last_child->sibling = rest;
      rest = d->first_child;
    }
    for (Block* b = d->blocks; b != nullptr;) {
      Block* next = b->next;
      ::operator delete(b);
      b = next;
    }
    d = rest;
  }
}

// What builds and copies Content nodes (a friend of the tree).
struct ContentBuild {
  using Tree = Content;
  using Member = Content::Member;
  static constexpr std::uint8_t kNested = Tree::kNested;
  static constexpr std::uint8_t kExact = Tree::kExact;

  static TreeRep& rep(Tree& t) noexcept { return t.r_; }
  static const TreeRep& rep(const Tree& t) noexcept { return t.r_; }
  static void place(void* at, const TreeRep& r) noexcept { new (at) Tree(r); }
  static void place_member(void* at, std::string_view key, const TreeRep& r) noexcept {
    new (at) Member{key, Tree(r)};
  }
  static Tree make(const TreeRep& r) noexcept { return Tree(r); }

  static bool heavy(Kind k) noexcept { return k == Kind::string || k == Kind::array || k == Kind::object; }

  // The bytes a copy of a node's strings and containers takes (alignment included).
  static std::size_t measure(const TreeRep& r) noexcept {
    switch (r.kind) {
      case Kind::string: return r.n;
      case Kind::array: {
        std::size_t n = r.n * sizeof(Tree) + alignof(Tree);
        for (const auto& e : entries<Tree>(r)) n += measure(e.r_);
        return n;
      }
      case Kind::object: {
        std::size_t n = r.n * sizeof(Member) + alignof(Member);
        for (const auto& m : entries<Member>(r)) n += m.key.size() + measure(m.value.r_);
        return n;
      }
      default: return 0;
    }
  }

  template <class E>
  static std::span<const E> entries(const TreeRep& r) noexcept {
    return {static_cast<const E*>(r.p), r.n};
  }

  // A copy of a node living in `into`.
  static TreeRep copy(const TreeRep& r, Doc* into) {
    TreeRep t = r;
    t.flags = kNested;
    t.doc = into;
    switch (r.kind) {
      case Kind::string: t.s = copy_bytes(into, {r.s, r.n}); break;
      case Kind::array: {
        t.flags |= kExact;
        if (r.n == 0) break;
        auto* a = static_cast<Tree*>(alloc(into, r.n * sizeof(Tree), alignof(Tree)));
        const auto src = entries<Tree>(r);
        for (std::size_t i = 0; i < src.size(); ++i) place(a + i, copy(src[i].r_, into));
        t.p = a;
        break;
      }
      case Kind::object: {
        t.flags |= kExact;
        if (r.n == 0) break;
        auto* o = static_cast<Member*>(alloc(into, r.n * sizeof(Member), alignof(Member)));
        const auto src = entries<Member>(r);
        for (std::size_t i = 0; i < src.size(); ++i) {
          std::string_view key{copy_bytes(into, src[i].key), src[i].key.size()};
          place_member(o + i, key, copy(src[i].value.r_, into));
        }
        t.p = o;
        break;
      }
      default: t.flags = kNested; break;
    }
    return t;
  }

  // A copy of a node as a root with memory of its own.
  static TreeRep copy_root(const TreeRep& r) {
    if (!heavy(r.kind) || r.n == 0) {
      TreeRep t = r;
      t.flags = (r.kind == Kind::array || r.kind == Kind::object) ? kExact : 0;
      t.doc = nullptr;
      if (heavy(r.kind)) t.p = nullptr;  // empty: points nowhere
      return t;
    }
    Doc* d = new_doc(measure(r));
    TreeRep t = copy(r, d);
    t.flags &= static_cast<std::uint8_t>(~kNested);
    return t;
  }

  // A node to be stored inside `into`: a whole tree's memory is linked under
  // it, a sub-tree of some tree is copied.
  static TreeRep adopt(Tree&& v, Doc* into) {
    if (v.r_.flags & kNested) {
      if (!heavy(v.r_.kind)) {
        TreeRep t = v.r_;
        t.doc = into;
        return t;
      }
      return copy(v.r_, into);
    }
    TreeRep t = v.r_;
    v.r_ = TreeRep{};
    if (t.doc != nullptr) link(into, t.doc);
    else t.doc = into;
    t.flags |= kNested;
    return t;
  }

  // The memory new entries of a container go to (a root gets its own).
  static Doc* doc_of(Tree& t) {
    if (t.r_.doc == nullptr) t.r_.doc = new_doc(0);
    return t.r_.doc;
  }

  // Room for one more entry of a container.
  template <class E>
  static E* room(TreeRep& r, Doc* d) {
    const std::size_t n = r.n;
    const std::size_t cap = (r.flags & kExact) ? n : (n == 0 ? 0 : std::bit_ceil(n));
    if (n == cap) {
      const std::size_t next = std::bit_ceil(n + 1);
      auto* grown = static_cast<E*>(alloc(d, next * sizeof(E), alignof(E)));
      if (n != 0) std::memcpy(static_cast<void*>(grown), r.p, n * sizeof(E));  // entries below a root move as bytes
      r.p = grown;
      r.flags &= static_cast<std::uint8_t>(~kExact);
    }
    return static_cast<E*>(r.p) + n;
  }
};

}  // namespace detail

using detail::ContentBuild;

BasicTree<false>::BasicTree(std::string_view s) {
  r_.kind = Kind::string;
  r_.n = static_cast<std::uint32_t>(s.size());
  if (s.empty()) return;
  r_.doc = detail::new_doc(s.size());
  r_.s = detail::copy_bytes(r_.doc, s);
}

BasicTree<false>::BasicTree(const BasicTree& o) : r_(ContentBuild::copy_root(o.r_)) {}

void BasicTree<false>::take_copy(const BasicTree& o) { r_ = ContentBuild::copy_root(o.r_); }

BasicTree<false>& BasicTree<false>::operator=(BasicTree&& o) noexcept {
  if (this == &o) return *this;
  if (r_.flags & kNested) {
    // A node inside a tree: what comes in is stored in that tree's memory.
    r_ = ContentBuild::adopt(std::move(o), r_.doc);
    return *this;
  }
  detail::TreeRep next;
  if (o.r_.flags & kNested) {
    next = ContentBuild::copy_root(o.r_);  // before the memory it may be in goes
  } else {
    next = o.r_;
    o.r_ = detail::TreeRep{};
  }
  detail::Doc* old = r_.doc;
  r_ = next;
  if (old != nullptr) detail::release(old);
  return *this;
}

BasicTree<false>& BasicTree<false>::operator=(const BasicTree& o) {
  if (this != &o) *this = BasicTree(o);
  return *this;
}

const BasicTree<false>* BasicTree<false>::find(std::string_view key) const noexcept {
  const Object& o = members();
  for (std::size_t i = o.size(); i-- > 0;)
    if (o[i].key == key) return &o[i].value;
  return nullptr;
}

BasicTree<false>& BasicTree<false>::set(std::string_view key, BasicTree value) {
  detail::Doc* d = ContentBuild::doc_of(*this);
  detail::TreeRep v = ContentBuild::adopt(std::move(value), d);
  std::string_view k{detail::copy_bytes(d, key), key.size()};
  Member* at = ContentBuild::room<Member>(r_, d);
  new (at) Member{k, BasicTree(v)};
  ++r_.n;
  return at->value;
}

BasicTree<false>& BasicTree<false>::push(BasicTree value) {
  detail::Doc* d = ContentBuild::doc_of(*this);
  detail::TreeRep v = ContentBuild::adopt(std::move(value), d);
  BasicTree* at = ContentBuild::room<BasicTree>(r_, d);
  new (at) BasicTree(v);
  ++r_.n;
  return *at;
}

void BasicTree<false>::wipe_string() noexcept {
  if (r_.n != 0) base::wipe(const_cast<char*>(r_.s), r_.n);  // the tree's own memory
  r_.n = 0;
}

std::string BasicTree<false>::describe() const { return detail::describe_tree(*this); }

bool BasicTree<false>::operator==(const BasicTree& o) const noexcept {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return as_bool() == o.as_bool();
    case Kind::u64: return as_u64() == o.as_u64();
    case Kind::i64: return as_i64() == o.as_i64();
    case Kind::f64: return as_f64() == o.as_f64();
    case Kind::string: return as_string() == o.as_string();
    case Kind::array: return std::ranges::equal(as_array(), o.as_array());
    case Kind::object: return std::ranges::equal(members(), o.members());
  }
  return false;
}

namespace {

Value sorted_copy(const Content& in) {
  switch (in.kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(in.as_bool());
    case Kind::u64: return Value(in.as_u64());
    case Kind::i64: return Value(in.as_i64());
    case Kind::f64: return Value(in.as_f64());
    case Kind::string: return Value(in.as_string());
    case Kind::array: {
      Value::Array a;
      a.reserve(in.as_array().size());
      for (const auto& e : in.as_array()) a.push_back(sorted_copy(e));
      return Value(std::move(a));
    }
    case Kind::object: {
      Value::Object o;
      o.reserve(in.members().size());
      for (const auto& m : in.members()) o.push_back({std::string(m.key), sorted_copy(m.value)});
      return Value(std::move(o));  // puts the members in key order
    }
  }
  return Value();
}

std::size_t measure_value(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::string: return v.as_string().size();
    case Kind::array: {
      std::size_t n = v.as_array().size() * sizeof(Content) + alignof(Content);
      for (const auto& e : v.as_array()) n += measure_value(e);
      return n;
    }
    case Kind::object: {
      std::size_t n = v.members().size() * sizeof(Content::Member) + alignof(Content::Member);
      for (const auto& m : v.members()) n += m.key.size() + measure_value(m.value);
      return n;
    }
    default: return 0;
  }
}

}  // namespace

namespace detail {
// A Value's node as a Content node living in `d`.
struct FromValue {
  static TreeRep build(const Value& v, Doc* d) {
    TreeRep t;
    t.kind = v.kind();
    t.flags = ContentBuild::kNested;
    t.doc = d;
    switch (v.kind()) {
      case Kind::null: break;
      case Kind::boolean: t.b = v.as_bool(); break;
      case Kind::u64: t.u = v.as_u64(); break;
      case Kind::i64: t.i = v.as_i64(); break;
      case Kind::f64: t.f = v.as_f64(); break;
      case Kind::string:
        t.n = static_cast<std::uint32_t>(v.as_string().size());
        t.s = copy_bytes(d, v.as_string());
        break;
      case Kind::array: {
        const auto& src = v.as_array();
        t.flags |= ContentBuild::kExact;
        t.n = static_cast<std::uint32_t>(src.size());
        if (src.empty()) break;
        auto* a = static_cast<Content*>(alloc(d, src.size() * sizeof(Content), alignof(Content)));
        for (std::size_t i = 0; i < src.size(); ++i) ContentBuild::place(a + i, build(src[i], d));
        t.p = a;
        break;
      }
      case Kind::object: {
        const auto& src = v.members();
        t.flags |= ContentBuild::kExact;
        t.n = static_cast<std::uint32_t>(src.size());
        if (src.empty()) break;
        using Member = Content::Member;
        auto* o = static_cast<Member*>(alloc(d, src.size() * sizeof(Member), alignof(Member)));
        for (std::size_t i = 0; i < src.size(); ++i)
          ContentBuild::place_member(o + i, {copy_bytes(d, src[i].key), src[i].key.size()}, build(src[i].value, d));
        t.p = o;
        break;
      }
    }
    return t;
  }
};
}  // namespace detail

namespace {

Content content_copy(const Value& v) {
  const bool heavy = ContentBuild::heavy(v.kind());
  detail::Doc* d = heavy ? detail::new_doc(measure_value(v)) : nullptr;
  detail::TreeRep t = detail::FromValue::build(v, d);
  t.flags &= static_cast<std::uint8_t>(~ContentBuild::kNested);
  t.doc = d;
  return ContentBuild::make(t);
}

// Reads a value whole without recursion; the depth allowance bounds the
// stack. The elements and members of the open containers wait on two stacks
// and move once, into a list of the right size, when their container closes.
struct Frame {
  std::size_t start;  // the container's first entry on its stack
  bool object;
  bool first;
};

// A Content's entries wait as bare node fields (nothing to move or destroy).
struct MemberRep {
  std::string_view key;
  detail::TreeRep value;
};

// A stack of plain fields: pushing is inline, growing is not.
template <class T>
class PodStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodStack() = default;
  PodStack(const PodStack&) = delete;
  PodStack& operator=(const PodStack&) = delete;
  ~PodStack() { std::free(data_); }
  void push_back(const T& v) { push_slot() = v; }
  // A new entry on top, its fields to be filled.
  T& push_slot() {
    if (size_ == cap_) grow();
    return data_[size_++];
  }
  T& back() noexcept { return data_[size_ - 1]; }
  void pop_back() noexcept { --size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  T* data() noexcept { return data_; }
  void resize(std::size_t n) noexcept { size_ = n; }  // shrinking only
  void clear() noexcept { size_ = 0; }
  void swap(PodStack& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  [[gnu::noinline]] void grow() {
    const std::size_t cap = cap_ ? 2 * cap_ : 64;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The stacks of a thread's trees being read, kept from one text to the next
// so that they grow once, not for every text; a reading begun while another
// holds them (none does today) gets its own.
template <bool Sorted>
struct Stacks {
  std::conditional_t<Sorted, std::vector<Frame>, PodStack<Frame>> frames;
  std::conditional_t<Sorted, std::vector<Value>, PodStack<detail::TreeRep>> elements;
  std::conditional_t<Sorted, std::vector<Value::Member>, PodStack<MemberRep>> members;
  bool busy = false;
};

template <bool Sorted>
class StacksLease {
 public:
  StacksLease() : s_(shared().busy ? own_ : shared()) { s_.busy = true; }
  ~StacksLease() {
    s_.frames.clear();
    s_.elements.clear();
    s_.members.clear();
    // A rare huge text leaves no huge stacks behind.
    constexpr std::size_t kKeep = 1u << 16;
    if (s_.elements.capacity() > kKeep) decltype(s_.elements)().swap(s_.elements);
    if (s_.members.capacity() > kKeep) decltype(s_.members)().swap(s_.members);
    s_.busy = false;
  }
  StacksLease(const StacksLease&) = delete;
  StacksLease& operator=(const StacksLease&) = delete;
  Stacks<Sorted>* operator->() { return &s_; }

 private:
  static Stacks<Sorted>& shared() {
    thread_local Stacks<Sorted> s;
    return s;
  }
  Stacks<Sorted> own_;
  Stacks<Sorted>& s_;
};

template <bool Sorted>
bool read_tree(Reader& r, BasicTree<Sorted>& out) {
  using Tree = BasicTree<Sorted>;
  using Member = typename Tree::Member;
  StacksLease<Sorted> lease;
  auto& stack = lease->frames;
  auto& elements = lease->elements;
  auto& members = lease->members;
  std::string key;  // the key of a member whose value is being read
  // Puts a finished value where the innermost open container wants it.
  auto place = [&](Tree&& v) {
    if (stack.empty()) out = std::move(v);
    else if (!stack.back().object) elements.emplace_back(std::move(v));
    else members.back().value = std::move(v);
  };
  std::string_view s;
  while (true) {
    int c = r.peek_ws();
    const bool in_object = !stack.empty() && stack.back().object;
    switch (c) {
      case '"':
        if (!r.read_string(s)) return false;
        if (in_object) members.push_back(Member{std::move(key), Tree(std::string(s))});
        else if (!stack.empty()) elements.emplace_back(std::string(s));
        else out = Tree(std::string(s));
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        if (!r.read_number(n)) return false;
        if (in_object) members.push_back(Member{std::move(key), Tree::from_number(n)});
        else place(Tree::from_number(n));
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        int kind;
        if (!r.read_literal(kind)) return false;
        Tree v = kind == 0 ? Tree() : Tree(kind == 1);
        if (in_object) members.push_back(Member{std::move(key), std::move(v)});
        else place(std::move(v));
        break;
      }
      case '[':
      case '{': {
        if (!r.enter()) return false;
        r.bump();
        // A member's container waits on the members' stack, still null.
        if (in_object) members.push_back(Member{std::move(key), Tree()});
        const bool object = c == '{';
        stack.push_back({object ? members.size() : elements.size(), object, true});
        break;
      }
      case -1: return r.fail(Code::eof_while_parsing_value);
      default: return r.fail_peek(Code::expected_value);
    }
    // Find where the next value goes, closing containers that end.
    while (true) {
      if (stack.empty()) return true;
      Frame& f = stack.back();
      if (!f.object) {
        int st = r.next_element(f.first);
        if (st < 0) return false;
        if (st == 1) break;
        r.bump();  // the ']'
        typename Tree::Array a(std::make_move_iterator(elements.begin() + static_cast<std::ptrdiff_t>(f.start)),
                               std::make_move_iterator(elements.end()));
        elements.resize(f.start);
        stack.pop_back();
        r.leave();
        place(Tree(std::move(a)));
      } else {
        std::string_view k;
        int st = r.next_key(f.first, k);
        if (st < 0) return false;
        if (st == 1) {
          key.assign(k);
          if (!r.colon()) return false;
          break;
        }
        typename Tree::Object o(std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(f.start)),
                                std::make_move_iterator(members.end()));
        members.resize(f.start);
        stack.pop_back();
        r.leave();
        place(Tree(std::move(o)));  // a Value puts its members in key order
      }
    }
  }
}

}  // namespace

namespace detail {
// Reads a Content: strings and keys are copied into the tree's memory as they
// are met, and each container's entries once, when it closes, into a list of
// the right size there. `hint` sizes the memory's first block.
struct ContentReader {
  // Fills a node's fields where it stands (built elsewhere and copied, its
  // narrow fields would be read back before their stores land).
  static void fill(TreeRep& t, Kind k, std::uint32_t n, std::uint8_t flags, Doc* d) noexcept {
    t.n = n;
    t.kind = k;
    t.flags = flags;
    t.doc = d;
  }

  [[gnu::noinline]] static bool too_large(Reader& r) { return r.fail(Error::custom("a value too large to hold")); }

  static bool read(Reader& r, Content& out, std::size_t hint) {
    constexpr std::uint8_t kIn = ContentBuild::kNested;
    constexpr std::uint8_t kClosed = ContentBuild::kNested | ContentBuild::kExact;
    StacksLease<false> lease;
    auto& stack = lease->frames;
    auto& elements = lease->elements;
    auto& members = lease->members;
    Doc* doc = nullptr;
    TreeRep root;
    std::string_view key;  // the key of a member whose value is being read (in the tree's memory)
    auto fail = [&] {
      if (doc != nullptr) release(doc);
      return false;
    };
    // Where a value goes: the root, the innermost open array, or a new member
    // of the innermost open object.
    auto slot = [&]() -> TreeRep& {
      if (stack.empty()) return root;
      if (!stack.back().object) return elements.push_slot();
      MemberRep& m = members.push_slot();
      m.key = key;
      return m.value;
    };
    std::string_view s;
    while (true) {
      int c = r.peek_ws();
      switch (c) {
        case '"': {
          if (!r.read_string(s)) return fail();
          if (s.size() > UINT32_MAX) [[unlikely]]
            return too_large(r), fail();
          if (doc == nullptr) doc = new_doc(hint);
          TreeRep& v = slot();
          v.s = copy_bytes(doc, s);
          fill(v, Kind::string, static_cast<std::uint32_t>(s.size()), kIn, doc);
          break;
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          Number n;
          if (!r.read_number(n)) return fail();
          TreeRep& v = slot();
          switch (n.cls) {
            case NumberClass::u64: v.u = n.u; fill(v, Kind::u64, 0, kIn, doc); break;
            case NumberClass::i64: v.i = n.i; fill(v, Kind::i64, 0, kIn, doc); break;
            case NumberClass::f64: v.f = n.f; fill(v, Kind::f64, 0, kIn, doc); break;
          }
          break;
        }
        case 'n':
        case 't':
        case 'f': {
          int lit;
          if (!r.read_literal(lit)) return fail();
          TreeRep& v = slot();
          v.u = 0;
          if (lit != 0) v.b = lit == 1;
          fill(v, lit == 0 ? Kind::null : Kind::boolean, 0, kIn, doc);
          break;
        }
        case '[':
        case '{': {
          if (!r.enter()) return fail();
          r.bump();
          if (doc == nullptr) doc = new_doc(hint);
          const bool object = c == '{';
          // A member's container waits on the members' stack, filled when it closes.
          if (!stack.empty() && stack.back().object) members.push_slot().key = key;
          Frame& f = stack.push_slot();
          f.start = object ? members.size() : elements.size();
          f.object = object;
          f.first = true;
          break;
        }
        case -1: return r.fail(Code::eof_while_parsing_value), fail();
        default: return r.fail_peek(Code::expected_value), fail();
      }
      // Find where the next value goes, closing containers that end.
      while (true) {
        if (stack.empty()) {
          root.flags &= static_cast<std::uint8_t>(~ContentBuild::kNested);
          root.doc = doc;
          out = ContentBuild::make(root);
          return true;
        }
        Frame& f = stack.back();
        void* entries = nullptr;
        std::size_t n;
        if (!f.object) {
          int st = r.next_element(f.first);
          if (st < 0) return fail();
          if (st == 1) break;
          r.bump();  // the ']'
          n = elements.size() - f.start;
          if (n > UINT32_MAX) [[unlikely]]
            return too_large(r), fail();
          if (n != 0) {
            auto* a = static_cast<Content*>(alloc(doc, n * sizeof(Content), alignof(Content)));
            const TreeRep* from = elements.data() + f.start;
            for (std::size_t i = 0; i < n; ++i) ContentBuild::place(a + i, from[i]);
            entries = a;
          }
          elements.resize(f.start);
        } else {
          std::string_view k;
          int st = r.next_key(f.first, k);
          if (st < 0) return fail();
          if (st == 1) {
            if (k.size() > UINT32_MAX) [[unlikely]]
              return too_large(r), fail();
            key = {copy_bytes(doc, k), k.size()};
            if (!r.colon()) return fail();
            break;
          }
          n = members.size() - f.start;
          if (n > UINT32_MAX) [[unlikely]]
            return too_large(r), fail();
          if (n != 0) {
            auto* o = static_cast<Content::Member*>(alloc(doc, n * sizeof(Content::Member), alignof(Content::Member)));
            const MemberRep* from = members.data() + f.start;
            for (std::size_t i = 0; i < n; ++i) ContentBuild::place_member(o + i, from[i].key, from[i].value);
            entries = o;
          }
          members.resize(f.start);
        }
        const Kind k = f.object ? Kind::object : Kind::array;
        stack.pop_back();
        r.leave();
        TreeRep& t = stack.empty() ? root : !stack.back().object ? elements.push_slot() : members.back().value;
        t.p = entries;
        fill(t, k, static_cast<std::uint32_t>(n), kClosed, doc);
      }
    }
  }
};
}  // namespace detail

// --- building a Content from writer calls ---

// The open containers' entries wait here as a reading's do; the thread's
// stacks are kept from one tree to the next.
struct ContentWriter::Stacks {
  PodStack<Frame> frames;
  PodStack<detail::TreeRep> elements;
  PodStack<MemberRep> members;
  bool busy = false;
};

namespace {
ContentWriter::Stacks& thread_writer_stacks() {
  thread_local ContentWriter::Stacks s;
  return s;
}
constexpr std::uint8_t kWrittenIn = ContentBuild::kNested;
constexpr std::uint8_t kWrittenClosed = ContentBuild::kNested | ContentBuild::kExact;
// An event's tree, the common case, fits in the first block.
constexpr std::size_t kWriterFirstBlock = 1024;
}  // namespace

ContentWriter::ContentWriter() {
  auto& shared = thread_writer_stacks();
  own_stacks_ = shared.busy;
  stacks_ = own_stacks_ ? new Stacks : &shared;
  stacks_->busy = true;
}

ContentWriter::~ContentWriter() {
  if (doc_ != nullptr) detail::release(doc_);
  if (own_stacks_) {
    delete stacks_;
    return;
  }
  stacks_->frames.clear();
  stacks_->elements.clear();
  stacks_->members.clear();
  constexpr std::size_t kKeep = 1u << 16;
  if (stacks_->elements.capacity() > kKeep) PodStack<detail::TreeRep>().swap(stacks_->elements);
  if (stacks_->members.capacity() > kKeep) PodStack<MemberRep>().swap(stacks_->members);
  stacks_->busy = false;
}

detail::Doc* ContentWriter::doc() {
  if (doc_ == nullptr) doc_ = detail::new_doc(kWriterFirstBlock);
  return doc_;
}

detail::TreeRep& ContentWriter::slot() {
  auto& st = *stacks_;
  if (st.frames.empty()) return root_;
  if (!st.frames.back().object) return st.elements.push_slot();
  MemberRep& m = st.members.push_slot();
  m.key = key_;
  return m.value;
}

void ContentWriter::key(std::string_view k) {
  if (k.size() > UINT32_MAX) throw std::length_error("a key too large to hold");
  key_ = {detail::copy_bytes(doc(), k), k.size()};
}

void ContentWriter::null() {
  detail::TreeRep& v = slot();
  v.u = 0;
  detail::ContentReader::fill(v, Kind::null, 0, kWrittenIn, doc_);
}

void ContentWriter::boolean(bool b) {
  detail::TreeRep& v = slot();
  v.u = 0;
  v.b = b;
  detail::ContentReader::fill(v, Kind::boolean, 0, kWrittenIn, doc_);
}

void ContentWriter::number(std::uint64_t n) {
  detail::TreeRep& v = slot();
  v.u = n;
  detail::ContentReader::fill(v, Kind::u64, 0, kWrittenIn, doc_);
}

void ContentWriter::number(std::int64_t n) {
  // A reading gives the unsigned class to every number without a sign.
  if (n >= 0) return number(static_cast<std::uint64_t>(n));
  detail::TreeRep& v = slot();
  v.i = n;
  detail::ContentReader::fill(v, Kind::i64, 0, kWrittenIn, doc_);
}

void ContentWriter::number(double d) {
  if (!std::isfinite(d)) return null();  // as the text writes it
  detail::TreeRep& v = slot();
  v.f = d;
  detail::ContentReader::fill(v, Kind::f64, 0, kWrittenIn, doc_);
}

void ContentWriter::string(std::string_view s) {
  if (s.size() > UINT32_MAX) throw std::length_error("a value too large to hold");
  detail::Doc* d = doc();
  detail::TreeRep& v = slot();
  v.s = detail::copy_bytes(d, s);
  detail::ContentReader::fill(v, Kind::string, static_cast<std::uint32_t>(s.size()), kWrittenIn, d);
}

void ContentWriter::decimal(std::uint64_t n) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  string({buf, static_cast<std::size_t>(end - buf)});
}

void ContentWriter::open(bool object) {
  doc();
  auto& st = *stacks_;
  // A member's container waits on the members' stack, filled when it closes.
  if (!st.frames.empty() && st.frames.back().object) st.members.push_slot().key = key_;
  Frame& f = st.frames.push_slot();
  f.start = object ? st.members.size() : st.elements.size();
  f.object = object;
  f.first = true;
}

void ContentWriter::close() {
  auto& st = *stacks_;
  const Frame f = st.frames.back();
  void* entries = nullptr;
  std::size_t n;
  if (!f.object) {
    n = st.elements.size() - f.start;
    if (n > UINT32_MAX) throw std::length_error("a value too large to hold");
    if (n != 0) {
      auto* a = static_cast<Content*>(detail::alloc(doc_, n * sizeof(Content), alignof(Content)));
      const detail::TreeRep* from = st.elements.data() + f.start;
      for (std::size_t i = 0; i < n; ++i) ContentBuild::place(a + i, from[i]);
      entries = a;
    }
    st.elements.resize(f.start);
  } else {
    n = st.members.size() - f.start;
    if (n > UINT32_MAX) throw std::length_error("a value too large to hold");
    if (n != 0) {
      auto* o = static_cast<Content::Member*>(detail::alloc(doc_, n * sizeof(Content::Member), alignof(Content::Member)));
      const MemberRep* from = st.members.data() + f.start;
      for (std::size_t i = 0; i < n; ++i) ContentBuild::place_member(o + i, from[i].key, from[i].value);
      entries = o;
    }
    st.members.resize(f.start);
  }
  st.frames.pop_back();
  detail::TreeRep& t = st.frames.empty()            ? root_
                       : !st.frames.back().object ? st.elements.push_slot()
                                                  : st.members.back().value;
  t.p = entries;
  detail::ContentReader::fill(t, f.object ? Kind::object : Kind::array, static_cast<std::uint32_t>(n), kWrittenClosed,
                              doc_);
}

Content ContentWriter::take() {
  detail::TreeRep r = root_;
  r.flags &= static_cast<std::uint8_t>(~ContentBuild::kNested);
  r.doc = doc_;
  doc_ = nullptr;
  root_ = detail::TreeRep{};
  return ContentBuild::make(r);
}

namespace {

template <bool Sorted>
std::expected<BasicTree<Sorted>, Error> parse_tree(std::string_view text) {
  Reader r(text);
  BasicTree<Sorted> out;
  bool ok;
  // A whole text's tree takes about twice the text's size (strings, keys and
  // nodes): one block from the start.
  if constexpr (Sorted) ok = read_tree<Sorted>(r, out);
  else ok = detail::ContentReader::read(r, out, 2 * text.size());
  if (!ok || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace

Value to_sorted(Content&& c) { return sorted_copy(c); }
Content to_content(Value&& v) { return content_copy(v); }

bool read_content(Reader& r, Content& out) {
  // A value inside a longer text: a first block of modest size, doubling after.
  return detail::ContentReader::read(r, out, std::min<std::size_t>(2 * r.rest().size(), 4096));
}
bool read_value(Reader& r, Value& out) { return read_tree<true>(r, out); }

std::expected<Content, Error> parse_content(std::string_view text) { return parse_tree<false>(text); }
std::expected<Value, Error> parse_value(std::string_view text) { return parse_tree<true>(text); }

}  // namespace json

namespace json {
namespace {
template <class W, bool Sorted>
void write_any(W& w, const BasicTree<Sorted>& v) {
  switch (v.kind()) {
    case Kind::null: w.null(); return;
    case Kind::boolean: w.boolean(v.as_bool()); return;
    case Kind::u64: w.number(v.as_u64()); return;
    case Kind::i64: w.number(v.as_i64()); return;
    case Kind::f64: w.number(v.as_f64()); return;
    case Kind::string: w.string(v.as_string()); return;
    case Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_any(w, e);
      w.end_array();
      return;
    case Kind::object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key);
        write_any(w, m.value);
      }
      w.end_object();
      return;
  }
}
}  // namespace
void write_tree(Writer& w, const Content& v) { write_any(w, v); }
void write_tree(Writer& w, const Value& v) { write_any(w, v); }
void write_tree(ContentWriter& w, const Content& v) { write_any(w, v); }
void write_tree(ContentWriter& w, const Value& v) { write_any(w, v); }
}  // namespace json
