#pragma once
// The codec of a declared record: an object or an array of its fields.
#include "json/record/enums.hpp"

namespace json {

// ---------------------------------------------------------------------------
// Records: an object (keys in any order) or an array of the fields in order.

namespace detail {
template <class T>
using record_decl_t = decltype(json_record(tag<T>{}));
template <class T, std::size_t I>
using field_t = std::tuple_element_t<I, typename record_decl_t<T>::fields_tuple>;
}  // namespace detail

template <class T>
  requires declared_record<T>
struct Codec<T> {
  using Decl = detail::record_decl_t<T>;
  static constexpr Decl decl = json_record(tag<T>{});
  static constexpr std::size_t N = Decl::size;
  template <std::size_t I>
  using F = detail::field_t<T, I>;
  using type = T;

  static std::string expecting() { return std::string(decl.variant ? "struct variant " : "struct ") + std::string(decl.name); }
  static std::string expecting_elements() { return detail::with_elements(expecting(), N); }

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
    return {std::get<I>(decl.fields).key...};
  }
  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});

  template <std::size_t... I>
  static constexpr std::array<KeyProbe, N> make_probes(std::index_sequence<I...>) {
    return {KeyProbe::of(std::get<I>(decl.fields).key)...};
  }
  static constexpr std::array<KeyProbe, N> probes = make_probes(std::make_index_sequence<N>{});

  static constexpr std::uint64_t all_seen = N == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << N) - 1;

  static int match(std::string_view k) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == k) return static_cast<int>(i);
    return -1;
  }
  // Members mostly come in declaration order: the field after the last one
  // matched is tried first.
  static int match(std::string_view k, std::size_t hint) {
    if (hint < N && keys[hint] == k) return static_cast<int>(hint);
    return match(k);
  }

  // --- straight from text ---
  template <std::size_t I>
  static bool read_field(Reader& r, T& out) {
    return F<I>::codec::read(r, out.*(std::get<I>(decl.fields).member));
  }
  using DirectFn = bool (*)(Reader&, T&);
  template <std::size_t... I>
  static constexpr std::array<DirectFn, N> make_direct(std::index_sequence<I...>) {
    return {&read_field<I>...};
  }
  static constexpr std::array<DirectFn, N> direct = make_direct(std::make_index_sequence<N>{});

  // After the members: the first required field not seen fails; defaults fill the rest.
  template <std::size_t I>
  static bool settle(T& out, std::uint64_t seen, Error& e) {
    if ((seen >> I) & 1u) return true;
    const auto& f = std::get<I>(decl.fields);
    if constexpr (F<I>::presence == Presence::required) {
      e = Error::missing_field(f.key);
      return false;
    } else if constexpr (F<I>::presence == Presence::defaulted) {
      f.apply_default(out);
    } else {
      out.*(f.member) = {};
    }
    return true;
  }
  static bool settle_all(T& out, std::uint64_t seen, Error& e) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (settle<I>(out, seen, e) && ...);
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static bool array_field(Reader& r, T& out, bool& first, bool& ended, std::size_t& present) {
    if (!ended) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) ended = true;
    }
    if (!ended) {
      ++present;
      return read_field<I>(r, out);
    }
    if constexpr (F<I>::presence == Presence::defaulted) {
      std::get<I>(decl.fields).apply_default(out);
      return true;
    } else {
      return r.fail(Error::invalid_length(present, expecting_elements()));
    }
  }

  // The members of an object whose '{' was consumed, through its '}'. A
  // union's tag member is no field: it is skipped, and a second one refused.
  static bool read_members(Reader& r, T& out, bool first, detail::TagMember* tag = nullptr) {
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    std::string_view key;
    while (true) {
      int st = r.next_member(first);
      if (st < 0) return false;
      if (st == 0) break;
      // The key expected next is checked in place, without reading it as a string.
      int i;
      if (hint < N && r.take_key(probes[hint])) {
        i = static_cast<int>(hint);
        key = keys[hint];
      } else {
        if (!r.read_string(key)) return false;
        i = match(key, hint);
      }
      if (tag != nullptr && key == tag->key) {
        if (tag->seen) return r.fail(Error::duplicate_field(key));
        tag->seen = true;
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (i < 0) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      hint = static_cast<std::size_t>(i) + 1;
      if ((seen >> i) & 1u) return r.fail(Error::duplicate_field(key));
      seen |= std::uint64_t{1} << i;
      if (!r.colon() || !direct[static_cast<std::size_t>(i)](r, out)) return false;
    }
    if (seen == all_seen) return true;
    Error e;
    return settle_all(out, seen, e) || r.fail(std::move(e));
  }

  // Sorted mode: the members located by Reader::index_object (the cursor
  // after the object), visited in key order; `skip` names a union's tag.
  static bool read_indexed(Reader& r, T& out, const std::vector<MemberAt>& members,
                           const std::string_view* skip = nullptr) {
    const std::size_t end = r.offset();
    std::uint64_t seen = 0;
    for (const auto& m : members) {
      if (skip != nullptr && m.key == *skip) continue;
      int i = match(m.key);
      if (i < 0) continue;
      seen |= std::uint64_t{1} << i;
      r.seek(m.at);
      if (!direct[static_cast<std::size_t>(i)](r, out)) return false;
    }
    r.seek(end);
    if (seen == all_seen) return true;
    Error e;
    return settle_all(out, seen, e) || r.fail(std::move(e));
  }

  // The fields from an array's next elements (first: none taken yet), through
  // the ']'. Elements past the last field are refused; in sorted mode with the
  // count and text of a decoding from a tree.
  static bool read_elements(Reader& r, T& out, bool first) {
    bool ended = false;
    std::size_t present = 0;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (array_field<I>(r, out, first, ended, present) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (!r.sorted()) return r.end_array();
    return detail::end_elements(r, first, ended, present, N);
  }

  static bool read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      r.bump();
      if (r.sorted()) {
        std::vector<MemberAt> members;
        if (!r.index_object(members) || !read_indexed(r, out, members)) return false;
      } else if (!read_members(r, out, true)) {
        return false;
      }
      r.leave();
      return true;
    }
    if (c == '[' && !decl.object_only) {
      if (!r.enter()) return false;
      r.bump();
      if (!read_elements(r, out, true)) return false;
      r.leave();
      return true;
    }
    return r.invalid_type(expecting());
  }

  // --- from a tree ---
  template <bool S, std::size_t I>
  static bool tree_field(BasicTree<S>&& v, T& out, Error& e) {
    return F<I>::codec::read(std::move(v), out.*(std::get<I>(decl.fields).member), e);
  }
  template <bool S>
  using TreeFn = bool (*)(BasicTree<S>&&, T&, Error&);
  template <bool S, std::size_t... I>
  static constexpr std::array<TreeFn<S>, N> make_from_tree(std::index_sequence<I...>) {
    return {&tree_field<S, I>...};
  }
  template <bool S>
  static constexpr std::array<TreeFn<S>, N> from_tree = make_from_tree<S>(std::make_index_sequence<N>{});

  template <bool S, std::size_t I>
  static bool tree_element(typename BasicTree<S>::Array& a, std::size_t from, T& out, Error& e) {
    if (from + I < a.size()) return tree_field<S, I>(std::move(a[from + I]), out, e);
    if constexpr (F<I>::presence == Presence::defaulted) {
      std::get<I>(decl.fields).apply_default(out);
      return true;
    } else {
      e = Error::invalid_length(a.size() - from, expecting_elements());
      return false;
    }
  }

  // An object's members (consumed); `skip` names a union's tag member.
  template <bool S>
  static bool read_members(typename BasicTree<S>::Object& members, T& out, Error& e,
                           const std::string_view* skip = nullptr) {
    std::uint64_t seen = 0;
    for (auto& m : members) {
      if (skip != nullptr && m.key == *skip) continue;
      int i = match(m.key);
      if (i < 0) continue;
      if ((seen >> i) & 1u) {
        e = Error::duplicate_field(m.key);
        return false;
      }
      seen |= std::uint64_t{1} << i;
      if (!from_tree<S>[static_cast<std::size_t>(i)](std::move(m.value), out, e)) return false;
    }
    return settle_all(out, seen, e);
  }
  // The fields from an array's elements starting at `from` (consumed).
  template <bool S>
  static bool read_elements(typename BasicTree<S>::Array& a, std::size_t from, T& out, Error& e) {
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (tree_element<S, I>(a, from, out, e) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (a.size() - from > N) {
      e = Error::invalid_length(a.size() - from, detail::in_sequence(N));
      return false;
    }
    return true;
  }

  template <bool S>
  static bool read(BasicTree<S>&& v, T& out, Error& e) {
    if (v.is_object()) return read_members<S>(v.members(), out, e);
    if (v.is_array() && !decl.object_only) return read_elements<S>(v.as_array(), 0, out, e);
    e = Error::invalid_type(v.describe(), expecting());
    return false;
  }

  // --- out ---
  template <std::size_t I, class W>
  static void write_field(W& w, const T& v) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = v.*(f.member);
    if constexpr (F<I>::omit) {
      if (detail::is_none<typename F<I>::codec>(m)) return;
    }
    w.key(f.key);
    F<I>::codec::write(w, m);
  }
  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(w, v), ...); }(std::make_index_sequence<N>{});
    w.end_object();
  }

  template <std::size_t I>
  static void value_field(Value::Object& o, const T& v) {
    const auto& f = std::get<I>(decl.fields);
    const auto& m = v.*(f.member);
    if constexpr (F<I>::omit) {
      if (detail::is_none<typename F<I>::codec>(m)) return;
    }
    o.push_back({std::string(f.key), F<I>::codec::to_value(m)});
  }
  // The fields in key order (ties in declaration order), so that the tree
  // built from them is in order already and the Value needs no sort.
  static constexpr std::array<std::size_t, N> key_order = [] {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    }
    return order;
  }();
  template <std::size_t... I>
  static constexpr auto make_value_fields(std::index_sequence<I...>) {
    return std::array<void (*)(Value::Object&, const T&), N>{&value_field<I>...};
  }
  static Value to_value(const T& v) {
    static constexpr auto fields = make_value_fields(std::make_index_sequence<N>{});
    Value::Object o;
    o.reserve(N);
    for (const std::size_t i : key_order) fields[i](o, v);
    return Value(std::move(o));  // in key order: the sort is a check
  }
};

}  // namespace json
