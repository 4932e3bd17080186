#pragma once
// Tagged unions (a std::variant of records, or a type deriving from one)
// carried as one object holding a tag member that names the variant.
//
//   constexpr auto json_union(json::tag<ProfileStatus>) {
//     return json::tagged("state", {"fresh", "bound_logged_out", ...});
//   }
//   constexpr auto json_union(json::tag<LoginFinishResp>) {
//     return json::tagged("kind", {"session", "reauthenticated", "unknown"})
//         .named("LoginFinishResp")  // "internally tagged enum LoginFinishResp"
//         .other(2);                 // any other tag text reads as variant 2
//   }
//
// Writing: in text the tag comes first and the variant's own members follow
// in declaration order; as a value all members are sorted like any other. A
// variant without members (a type that declares no record) is the tag alone.
//
// Reading (internally tagged): the tag member may stand anywhere among the
// members. It must be a string naming a variant (or the catch-all is taken);
// the other members are the variant's record, read by the record's own rules
// (unknown members skipped, a member-less variant skipping them all). Straight
// from text a repeated tag is refused as a duplicate field, like any repeated
// member; from a Content too; a Value, and the sorted mode of the reader,
// keep the last one as they do for every key. The array form is accepted as
// well: the tag text first, then the variant's fields in declaration order,
// counted without the tag in length failures.
//
// Failure texts: no tag, "missing field `op`"; a tag that is no string,
// "invalid type: ..., expected variant identifier"; an unknown tag text,
// "unknown variant `x`, expected one of `a`, `b`, ..."; neither an object nor
// an array, "invalid type: ..., expected internally tagged enum <name>".
//
// json::variant_name(v) gives the tag text of the variant a value holds.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace json {

template <std::size_t N>
struct UnionDecl {
  std::string_view tag;
  std::array<std::string_view, N> names;
  std::string_view name{};                      // the type's name in failure texts
  std::size_t catch_all = static_cast<std::size_t>(-1);  // none

  constexpr UnionDecl named(std::string_view n) const {
    UnionDecl d = *this;
    d.name = n;
    return d;
  }
  constexpr UnionDecl other(std::size_t index) const {
    UnionDecl d = *this;
    d.catch_all = index;
    return d;
  }
};

template <std::size_t N>
constexpr UnionDecl<N> tagged(std::string_view tag_key, const std::string_view (&names)[N]) {
  UnionDecl<N> d{tag_key, {}};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

template <class T>
concept declared_union = requires { json_union(tag<T>{}); };

namespace detail {
// The std::variant a union type is (or derives from).
template <class... A>
const std::variant<A...>& base_variant(const std::variant<A...>& v) noexcept {
  return v;
}
template <class... A>
std::variant<A...>& base_variant(std::variant<A...>& v) noexcept {
  return v;
}
template <class T>
using base_variant_t = std::remove_cvref_t<decltype(base_variant(std::declval<const T&>()))>;
}  // namespace detail

template <class T>
  requires declared_union<T>
struct Codec<T> {
  using type = T;
  using V = detail::base_variant_t<T>;
  static constexpr auto decl = json_union(tag<T>{});
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(decl.names.size() == N, "one name per variant");
  static_assert(decl.catch_all == static_cast<std::size_t>(-1) || decl.catch_all < N, "catch-all out of range");
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  static std::string expecting() {
    std::string s = "internally tagged enum";
    if (!decl.name.empty()) {
      s += ' ';
      s += decl.name;
    }
    return s;
  }
  static constexpr std::string_view variant_identifier = "variant identifier";

  // The variant named by a tag text.
  static bool lookup(std::string_view text, std::size_t& index, Error& e) {
    for (std::size_t i = 0; i < N; ++i) {
      if (decl.names[i].size() == text.size() && decl.names[i] == text) {
        index = i;
        return true;
      }
    }
    if (decl.catch_all < N) {
      index = decl.catch_all;
      return true;
    }
    e = Error::unknown_variant(text, one_of(decl.names));
    return false;
  }

  // --- straight from text ---
  // The tag's value, the cursor on it.
  static bool read_tag(Reader& r, std::size_t& index) {
    if (r.peek_ws() != '"') return r.invalid_type(variant_identifier);
    std::string_view s;
    if (!r.read_string(s)) return false;
    Error e;
    return lookup(s, index, e) || r.fail(std::move(e));
  }

  // Variant I's members after the '{' (first: none taken yet), through the '}'.
  template <std::size_t I>
  static bool members_of(Reader& r, T& out, bool first, detail::TagMember& tm) {
    auto& alt = detail::base_variant(out).template emplace<I>();
    if constexpr (declared_record<Alt<I>>) {
      return Codec<Alt<I>>::read_members(r, alt, first, &tm);
    } else {
      std::string_view key;
      while (true) {
        int st = r.next_key(first, key);
        if (st < 0) return false;
        if (st == 0) return true;
        if (key == tm.key) {
          if (tm.seen) return r.fail(Error::duplicate_field(key));
          tm.seen = true;
        }
        if (!r.colon() || !r.skip_value()) return false;
      }
    }
  }
  template <std::size_t I>
  static bool indexed_of(Reader& r, T& out, const std::vector<MemberAt>& members) {
    auto& alt = detail::base_variant(out).template emplace<I>();
    if constexpr (declared_record<Alt<I>>) return Codec<Alt<I>>::read_indexed(r, alt, members, &decl.tag);
    else return true;
  }
  template <std::size_t I>
  static bool elements_of(Reader& r, T& out) {
    auto& alt = detail::base_variant(out).template emplace<I>();
    if constexpr (declared_record<Alt<I>>) {
      return Codec<Alt<I>>::read_elements(r, alt, false);
    } else {
      if (!r.sorted()) return r.end_array();
      return detail::end_elements(r, false, false, 0, 0);
    }
  }
  using MembersFn = bool (*)(Reader&, T&, bool, detail::TagMember&);
  using IndexedFn = bool (*)(Reader&, T&, const std::vector<MemberAt>&);
  using ElementsFn = bool (*)(Reader&, T&);
  template <std::size_t... I>
  static constexpr std::array<MembersFn, N> make_members(std::index_sequence<I...>) {
    return {&members_of<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<IndexedFn, N> make_indexed(std::index_sequence<I...>) {
    return {&indexed_of<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<ElementsFn, N> make_elements(std::index_sequence<I...>) {
    return {&elements_of<I>...};
  }
  static constexpr auto by_members = make_members(std::make_index_sequence<N>{});
  static constexpr auto by_index = make_indexed(std::make_index_sequence<N>{});
  static constexpr auto by_elements = make_elements(std::make_index_sequence<N>{});

  static bool read_object(Reader& r, T& out) {
    const std::size_t open = r.offset();  // on the '{'
    r.bump();
    if (r.sorted()) {
      std::vector<MemberAt> members;
      if (!r.index_object(members)) return false;
      auto it = std::lower_bound(members.begin(), members.end(), decl.tag,
                                 [](const MemberAt& m, std::string_view k) { return std::string_view(m.key) < k; });
      if (it == members.end() || it->key != decl.tag) return r.fail(Error::missing_field(decl.tag));
      const std::size_t end = r.offset();
      r.seek(it->at);
      std::size_t index = 0;
      if (!read_tag(r, index)) return false;
      r.seek(end);
      return by_index[index](r, out, members);
    }
    bool first = true;
    std::string_view key;
    int st = r.next_key(first, key);
    if (st < 0) return false;
    if (st == 0) return r.fail(Error::missing_field(decl.tag));
    detail::TagMember tm{decl.tag, false};
    std::size_t index = 0;
    if (key == decl.tag) {
      // The usual case: the tag first, the variant's members after it.
      if (!r.colon() || !read_tag(r, index)) return false;
      tm.seen = true;
      return by_members[index](r, out, false, tm);
    }
    // Find the tag first (refusing a second one), then read the members again.
    bool found = false;
    while (true) {
      if (st == 0) break;
      if (!r.colon()) return false;
      if (key == decl.tag) {
        if (found) return r.fail(Error::duplicate_field(key));
        found = true;
        if (!read_tag(r, index)) return false;
      } else if (!r.skip_value()) {
        return false;
      }
      st = r.next_key(first, key);
      if (st < 0) return false;
    }
    if (!found) return r.fail(Error::missing_field(decl.tag));
    r.seek(open + 1);
    return by_members[index](r, out, true, tm);
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter() || !read_object(r, out)) return false;
      r.leave();
      return true;
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.bump();
      bool first = true;
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) return r.fail(Error::missing_field(decl.tag));
      std::size_t index = 0;
      if (!read_tag(r, index) || !by_elements[index](r, out)) return false;
      r.leave();
      return true;
    }
    return r.invalid_type(expecting());
  }

  // --- from a tree ---
  template <bool S, std::size_t I>
  static bool tree_members_of(typename BasicTree<S>::Object& members, T& out, Error& e) {
    auto& alt = detail::base_variant(out).template emplace<I>();
    if constexpr (declared_record<Alt<I>>) return Codec<Alt<I>>::template read_members<S>(members, alt, e, &decl.tag);
    else return true;
  }
  template <bool S, std::size_t I>
  static bool tree_elements_of(typename BasicTree<S>::Array& a, T& out, Error& e) {
    auto& alt = detail::base_variant(out).template emplace<I>();
    if constexpr (declared_record<Alt<I>>) {
      return Codec<Alt<I>>::template read_elements<S>(a, 1, alt, e);
    } else {
      if (a.size() == 1) return true;
      e = Error::invalid_length(a.size() - 1, detail::in_sequence(0));
      return false;
    }
  }
  template <bool S>
  using TreeMembersFn = bool (*)(typename BasicTree<S>::Object&, T&, Error&);
  template <bool S>
  using TreeElementsFn = bool (*)(typename BasicTree<S>::Array&, T&, Error&);
  template <bool S, std::size_t... I>
  static constexpr std::array<TreeMembersFn<S>, N> make_tree_members(std::index_sequence<I...>) {
    return {&tree_members_of<S, I>...};
  }
  template <bool S, std::size_t... I>
  static constexpr std::array<TreeElementsFn<S>, N> make_tree_elements(std::index_sequence<I...>) {
    return {&tree_elements_of<S, I>...};
  }
  template <bool S>
  static constexpr auto tree_members = make_tree_members<S>(std::make_index_sequence<N>{});
  template <bool S>
  static constexpr auto tree_elements = make_tree_elements<S>(std::make_index_sequence<N>{});

  template <bool S>
  static bool tree_tag(const BasicTree<S>& v, std::size_t& index, Error& e) {
    if (!v.is_string()) {
      e = Error::invalid_type(v.describe(), std::string(variant_identifier));
      return false;
    }
    return lookup(v.as_string(), index, e);
  }

  template <bool S>
  static bool read(BasicTree<S>&& v, T& out, Error& e) {
    std::size_t index = 0;
    if (v.is_object()) {
      auto& members = v.members();
      const BasicTree<S>* tag_value = nullptr;
      for (const auto& m : members) {
        if (m.key != decl.tag) continue;
        if (tag_value != nullptr) {  // only a Content keeps repeats
          e = Error::duplicate_field(decl.tag);
          return false;
        }
        tag_value = &m.value;
      }
      if (tag_value == nullptr) {
        e = Error::missing_field(decl.tag);
        return false;
      }
      if (!tree_tag(*tag_value, index, e)) return false;
      return tree_members<S>[index](members, out, e);
    }
    if (v.is_array()) {
      auto& a = v.as_array();
      if (a.empty()) {
        e = Error::missing_field(decl.tag);
        return false;
      }
      if (!tree_tag(a[0], index, e)) return false;
      return tree_elements<S>[index](a, out, e);
    }
    e = Error::invalid_type(v.describe(), expecting());
    return false;
  }

  // --- out ---
  template <class A, class W>
  static void write_members(W& w, const A& a) {
    if constexpr (declared_record<A>) {
      using C = Codec<A>;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (C::template write_field<I>(w, a), ...);
      }(std::make_index_sequence<C::N>{});
    }
  }

  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    w.key(decl.tag);
    w.string(decl.names[v.index()]);
    std::visit([&](const auto& a) { write_members(w, a); }, detail::base_variant(v));
    w.end_object();
  }

  static Value to_value(const T& v) {
    Value out = std::visit(
        [](const auto& a) -> Value {
          using A = std::remove_cvref_t<decltype(a)>;
          if constexpr (declared_record<A>) return Codec<A>::to_value(a);
          else return Value::object();
        },
        detail::base_variant(v));
    out.set(std::string(decl.tag), Value(std::string(decl.names[v.index()])));
    return out;
  }
};

// The tag text of the variant a union value holds ("message.send").
template <class T>
  requires declared_union<T>
constexpr std::string_view variant_name(const T& v) noexcept {
  return Codec<T>::decl.names[detail::base_variant(v).index()];
}

}  // namespace json
