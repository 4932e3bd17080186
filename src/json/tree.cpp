#include "json/tree.hpp"

namespace json {

template class BasicTree<false>;
template class BasicTree<true>;

namespace {

template <bool Sorted>
BasicTree<Sorted> convert(BasicTree<!Sorted>&& in) {
  using Out = BasicTree<Sorted>;
  switch (in.kind()) {
    case Kind::null: return Out();
    case Kind::boolean: return Out(in.as_bool());
    case Kind::u64: return Out(in.as_u64());
    case Kind::i64: return Out(in.as_i64());
    case Kind::f64: return Out(in.as_f64());
    case Kind::string: return Out(std::move(in.as_string()));
    case Kind::array: {
      typename Out::Array a;
      a.reserve(in.as_array().size());
      for (auto& e : in.as_array()) a.push_back(convert<Sorted>(std::move(e)));
      return Out(std::move(a));
    }
    case Kind::object: {
      typename Out::Object o;
      o.reserve(in.members().size());
      for (auto& m : in.members()) o.push_back({std::move(m.key), convert<Sorted>(std::move(m.value))});
      return Out(std::move(o));
    }
  }
  return Out();
}

// Reads a value whole without recursion; the depth allowance bounds the
// stack. The elements and members of the open containers wait on two stacks
// and move once, into a list of the right size, when their container closes.
struct Frame {
  std::size_t start;  // the container's first entry on its stack
  bool object;
  bool first;
};

// The stacks of a thread's trees being read, kept from one text to the next
// so that they grow once, not for every text; a reading begun while another
// holds them (none does today) gets its own.
template <bool Sorted>
struct Stacks {
  std::vector<Frame> frames;
  std::vector<BasicTree<Sorted>> elements;
  std::vector<typename BasicTree<Sorted>::Member> members;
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

template <bool Sorted>
std::expected<BasicTree<Sorted>, Error> parse_tree(std::string_view text) {
  Reader r(text);
  BasicTree<Sorted> out;
  if (!read_tree<Sorted>(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace

Value to_sorted(Content&& c) { return convert<true>(std::move(c)); }
Content to_content(Value&& v) { return convert<false>(std::move(v)); }

bool read_content(Reader& r, Content& out) { return read_tree<false>(r, out); }
bool read_value(Reader& r, Value& out) { return read_tree<true>(r, out); }

std::expected<Content, Error> parse_content(std::string_view text) { return parse_tree<false>(text); }
std::expected<Value, Error> parse_value(std::string_view text) { return parse_tree<true>(text); }

}  // namespace json

namespace json {
namespace {
template <bool Sorted>
void write_any(Writer& w, const BasicTree<Sorted>& v) {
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
}  // namespace json
