#pragma once
// A list held in shared immutable chunks under a shared spine: copying it
// copies one pointer, and a change to a list another copy still shares
// copies the spine (a pointer per chunk) and only the chunk it touches. A
// state snapshot that holds its large lists this way stays valid for its
// readers, and a writer's event costs a chunk instead of the whole state.
//
// Only one thread changes a given list object; other threads may hold and
// read copies of it meanwhile. Reads go through const access; the non-const
// accessors unshare just the chunk they reach.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace base {

template <class T, std::size_t N = 32>
class SharedList {
  static_assert(N > 0);
  // At most N items held in place, so that a chunk, its count and its items
  // are one allocation: an event that unshares a chunk makes one block and
  // copies only the items. A chunk in a list is never empty.
  class Chunk {
   public:
    Chunk() noexcept {}  // NOLINT: the items are made one at a time
    Chunk(const Chunk& o) {
      try {
        for (const T& item : o) push_back(item);
      } catch (...) {
        clear();
        throw;
      }
    }
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { clear(); }

    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + n_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + n_; }
    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    const T& front() const noexcept { return items_[0]; }
    T& back() noexcept { return items_[n_ - 1]; }
    const T& back() const noexcept { return items_[n_ - 1]; }

    // Only while size() < N.
    template <class U>
    void push_back(U&& item) {
      ::new (static_cast<void*>(items_ + n_)) T(std::forward<U>(item));
      ++n_;
    }
    void erase_at(std::size_t k) {
      std::move(items_ + k + 1, items_ + n_, items_ + k);
      items_[--n_].~T();
    }
    template <class Pred>
    std::size_t erase_if(Pred&& pred) {
      T* const kept = std::remove_if(begin(), end(), pred);
      const auto removed = static_cast<std::size_t>(end() - kept);
      while (items_ + n_ != kept) items_[--n_].~T();
      return removed;
    }
    void clear() noexcept {
      while (n_ != 0) items_[--n_].~T();
    }

   private:
    std::size_t n_ = 0;
    union {
      T items_[N];
    };
  };
  using ChunkPtr = std::shared_ptr<Chunk>;
  struct Spine {
    std::vector<ChunkPtr> chunks;
    std::size_t size = 0;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = const T&;
  using const_reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*(*chunks_)[c_])[i_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++i_ == (*chunks_)[c_]->size()) {
        ++c_;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.c_ == b.c_ && a.i_ == b.i_; }

   private:
    friend class SharedList;
    const_iterator(const std::vector<ChunkPtr>* chunks, std::size_t c, std::size_t i) : chunks_(chunks), c_(c), i_(i) {}
    const std::vector<ChunkPtr>* chunks_ = nullptr;
    std::size_t c_ = 0;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) { assign(std::move(items)); }  // NOLINT: a vector converts
  SharedList(std::initializer_list<T> items) { assign(std::vector<T>(items)); }
  template <std::input_iterator It>
  SharedList(It first, It last) {
    assign(std::vector<T>(first, last));
  }

  size_type size() const { return spine_ ? spine_->size : 0; }
  bool empty() const { return size() == 0; }

  const_iterator begin() const { return {&chunks(), 0, 0}; }
  const_iterator end() const { return {&chunks(), chunks().size(), 0}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  const T& front() const { return chunks().front()->front(); }
  const T& back() const { return chunks().back()->back(); }
  T& back_mut() { return own(chunks().size() - 1).back(); }

  // Walks the chunks: O(size / N).
  const T& operator[](size_type i) const {
    auto [c, k] = locate(i);
    return (*chunks()[c])[k];
  }
  T& operator[](size_type i) {
    auto [c, k] = locate(i);
    return own(c)[k];
  }
  const T& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("SharedList::at");
    return (*this)[i];
  }

  template <class Pred>
  const T* find_if(Pred&& pred) const {
    for (const auto& chunk : chunks())
      for (const auto& item : *chunk)
        if (pred(item)) return &item;
    return nullptr;
  }
  // The first item pred accepts, made safe to change: only its chunk is
  // unshared. Null when none is.
  template <class Pred>
  T* find_mut(Pred&& pred) {
    const auto& all = chunks();
    for (std::size_t c = 0; c < all.size(); ++c) {
      const Chunk& chunk = *all[c];
      for (std::size_t k = 0; k < chunk.size(); ++k)
        if (pred(chunk[k])) return &own(c)[k];
    }
    return nullptr;
  }
  // Calls f on every item as one that may change; unshares every chunk.
  template <class F>
  void for_each_mut(F&& f) {
    for (std::size_t c = 0; c < chunks().size(); ++c)
      for (auto& item : own(c)) f(item);
  }

  void push_back(T item) {
    Spine& spine = own_spine();
    if (spine.chunks.empty() || spine.chunks.back()->size() >= N) spine.chunks.push_back(std::make_shared<Chunk>());
    own(spine.chunks.size() - 1).push_back(std::move(item));
    ++spine.size;
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    push_back(T(std::forward<A>(args)...));
    return back_mut();
  }

  // Removes every item pred accepts; chunks without one stay shared.
  template <class Pred>
  size_type erase_if(Pred&& pred) {
    size_type removed = 0;
    for (std::size_t c = 0; c < chunks().size();) {
      const Chunk& chunk = *chunks()[c];
      if (std::none_of(chunk.begin(), chunk.end(), [&](const T& item) { return pred(item); })) {
        ++c;
        continue;
      }
      const auto n = own(c).erase_if([&](const T& item) { return pred(item); });
      removed += n;
      spine_->size -= n;
      if (drop_if_empty(c)) continue;
      ++c;
    }
    return removed;
  }
  // Removes the first item pred accepts; false when none does.
  template <class Pred>
  bool erase_first(Pred&& pred) {
    const auto& all = chunks();
    for (std::size_t c = 0; c < all.size(); ++c) {
      const Chunk& chunk = *all[c];
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (!pred(chunk[k])) continue;
        remove(c, k);
        return true;
      }
    }
    return false;
  }
  // Removes the item at i.
  void erase_at(size_type i) {
    auto [c, k] = locate(i);
    remove(c, k);
  }

  void clear() { spine_.reset(); }
  void reserve(size_type) {}  // chunks grow one at a time

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  // The items, moved out where no other copy shares their chunk.
  std::vector<T> take() && {
    std::vector<T> out;
    out.reserve(size());
    const bool mine = spine_ && sole(spine_);
    for (const auto& chunk : chunks()) {
      if (mine && sole(chunk)) std::move(chunk->begin(), chunk->end(), std::back_inserter(out));
      else out.insert(out.end(), chunk->begin(), chunk->end());
    }
    clear();
    return out;
  }

  // True when both lists hold the very same chunks (nothing was copied).
  bool same_as(const SharedList& other) const { return spine_ == other.spine_ || chunks() == other.chunks(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.size() == b.size() && (a.same_as(b) || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  const std::vector<ChunkPtr>& chunks() const {
    static const std::vector<ChunkPtr> none;
    return spine_ ? spine_->chunks : none;
  }

  void assign(std::vector<T> items) {
    clear();
    if (items.empty()) return;
    auto spine = std::make_shared<Spine>();
    spine->size = items.size();
    spine->chunks.reserve((items.size() + N - 1) / N);
    for (std::size_t at = 0; at < items.size(); at += N) {
      auto chunk = std::make_shared<Chunk>();
      const auto stop = std::min(items.size(), at + N);
      for (std::size_t i = at; i < stop; ++i) chunk->push_back(std::move(items[i]));
      spine->chunks.push_back(std::move(chunk));
    }
    spine_ = std::move(spine);
  }

  std::pair<std::size_t, std::size_t> locate(size_type i) const {
    const auto& all = chunks();
    std::size_t c = 0;
    while (i >= all[c]->size()) i -= all[c++]->size();
    return {c, i};
  }

  void remove(std::size_t c, std::size_t k) {
    own(c).erase_at(k);
    --spine_->size;
    drop_if_empty(c);
  }
  // Takes chunk c out of the spine (already owned) when it has emptied.
  bool drop_if_empty(std::size_t c) {
    if (!spine_->chunks[c]->empty()) return false;
    spine_->chunks.erase(spine_->chunks.begin() + static_cast<std::ptrdiff_t>(c));
    if (spine_->chunks.empty()) spine_.reset();
    return true;
  }

  // Whether p is the only owner of what it points to. Another thread's
  // release of it (it read the list, then dropped its copy) happens before
  // this sees the count fall to one.
  template <class P>
  static bool sole(const std::shared_ptr<P>& p) {
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  // The spine, copied first when another list still shares it.
  Spine& own_spine() {
    if (!spine_) spine_ = std::make_shared<Spine>();
    else if (!sole(spine_)) spine_ = std::make_shared<Spine>(*spine_);
    return *spine_;
  }
  // Chunk c, copied first when another list still shares it.
  Chunk& own(std::size_t c) {
    Spine& spine = own_spine();
    if (!sole(spine.chunks[c])) spine.chunks[c] = std::make_shared<Chunk>(std::as_const(*spine.chunks[c]));
    return *spine.chunks[c];
  }

  std::shared_ptr<Spine> spine_;
};

}  // namespace base
