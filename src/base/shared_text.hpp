#pragma once
// An immutable text held by one pointer: copies share one counted block
// (the count, the length and the bytes, ended by a NUL), and the empty text
// holds no block at all. Large lists of records that repeat the same texts
// (a guild's id in each of its members, role ids, a user's id and handle in
// every guild of a host) keep one block for each distinct text once a
// TextPool has seen them.
//
// A block is never changed once made, so copies may be read and released
// on any thread.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace base {

class SharedText {
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char* chars() { return reinterpret_cast<char*>(this + 1); }
  };

 public:
  SharedText() = default;
  SharedText(std::string_view s) : b_(make(s)) {}  // NOLINT: a text converts
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const char* s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const SharedText& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText(o).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText(std::move(o)).swap(*this);
    return *this;
  }
  SharedText& operator=(std::string_view s) { return *this = SharedText(s); }
  SharedText& operator=(const std::string& s) { return *this = SharedText(std::string_view(s)); }
  SharedText& operator=(const char* s) { return *this = SharedText(std::string_view(s)); }
  ~SharedText() { release(); }

  void swap(SharedText& o) noexcept { std::swap(b_, o.b_); }

  std::size_t size() const { return b_ ? b_->size : 0; }
  bool empty() const { return b_ == nullptr; }
  const char* data() const { return b_ ? b_->chars() : ""; }
  const char* c_str() const { return data(); }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: reads as a text
  operator std::string() const { return str(); }        // NOLINT

  // True when both hold the same block (or both are empty).
  bool same_block(const SharedText& o) const { return b_ == o.b_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.b_ == b.b_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(std::string a, const SharedText& b) { return a.append(b.view()); }
  friend std::string operator+(const SharedText& a, std::string_view b) { return a.str().append(b); }

 private:
  static Block* make(std::string_view s) {
    if (s.empty()) return nullptr;
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text too long");
    void* p = ::operator new(sizeof(Block) + s.size() + 1);
    auto* b = new (p) Block{{1}, static_cast<std::uint32_t>(s.size())};
    std::memcpy(b->chars(), s.data(), s.size());
    b->chars()[s.size()] = '\0';
    return b;
  }
  void release() noexcept {
    // The last holder sees every other holder's reads of the block done.
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b_->~Block();
      ::operator delete(b_);
    }
    b_ = nullptr;
  }

  Block* b_ = nullptr;
};

// Hands out one block for each distinct text it is shown: what it keeps
// lives as long as the pool, so a pool serves one pass over a batch of
// records (a host's ready, say) and is then dropped.
class TextPool {
 public:
  // Makes `t` share the block of an equal text seen before, else keeps its block.
  void share(SharedText& t) {
    if (t.empty()) return;
    auto [it, fresh] = seen_.insert(t);
    if (!fresh) t = *it;
  }
  std::size_t size() const { return seen_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const SharedText& t) const { return std::hash<std::string_view>()(t.view()); }
  };
  std::unordered_set<SharedText, Hash> seen_;
};

}  // namespace base

template <>
struct std::hash<base::SharedText> {
  std::size_t operator()(const base::SharedText& t) const noexcept { return std::hash<std::string_view>()(t.view()); }
};
