#pragma once
// A list held in shared immutable chunks under a shared spine: copying it
// copies one pointer, and a change to a list another copy still shares
// copies the spine (one block, a pointer per chunk) and only the chunk it
// touches. A state snapshot that holds its large lists this way stays valid
// for its readers, and a writer's event costs a chunk instead of the whole
// state.
//
// Only one thread changes a given list object; other threads may hold and
// read copies of it meanwhile. Reads go through const access; the non-const
// accessors unshare just the chunk they reach.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace base {

template <class T, std::size_t N = 32>
class SharedList {
  static_assert(N > 0);
  // At most N items held in place beside their count and the chunk's own
  // reference count, so that a chunk is one allocation: an event that
  // unshares a chunk makes one block and copies only the items. A chunk in
  // a list is never empty.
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
    // A copy of o with its item k made from `item` instead of copied.
    template <class U>
    Chunk(const Chunk& o, std::size_t k, U&& item) {
      try {
        for (std::size_t i = 0; i < o.size(); ++i) {
          if (i == k) push_back(std::forward<U>(item));
          else push_back(o[i]);
        }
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

    // Holders of this chunk: lists' spines (and nothing else).
    mutable std::atomic<std::uint32_t> refs{1};

   private:
    std::uint32_t n_ = 0;
    union {
      T items_[N];
    };
  };

  static void retain(const Chunk* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }
  // Each count is a locked update that waits for its line: the lines are
  // asked for first, all together, so that the misses overlap instead of
  // coming one after another (a spine copied for an event may name chunks
  // nobody touched for long).
  static void prefetch_all(Chunk* const* chunks, std::size_t n) noexcept {
    for (std::size_t c = 0; c < n; ++c) __builtin_prefetch(chunks[c], 1);
  }
  static void retain_all(Chunk* const* chunks, std::size_t n) noexcept {
    prefetch_all(chunks, n);
    for (std::size_t c = 0; c < n; ++c) retain(chunks[c]);
  }
  // The last holder sees every other holder's reads of the chunk done.
  static void release(const Chunk* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
  }

  // The chunk pointers of a list in one counted block: the count, the
  // room, the number of items, then the pointers. Copying a shared spine
  // is one allocation and one count raised per chunk.
  struct Spine {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t count = 0;  // chunks held
    std::uint32_t room = 0;   // chunks that fit
    std::size_t size = 0;     // items held
    Chunk** at = nullptr;     // the pointers, just past this header in the same block
    Chunk** chunks() noexcept { return at; }
    Chunk* const* chunks() const noexcept { return at; }

    static Spine* make(std::size_t room) {
      if (room > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SharedList: too many chunks");
      void* p = ::operator new(sizeof(Spine) + room * sizeof(Chunk*));
      auto* s = ::new (p) Spine;
      s->room = static_cast<std::uint32_t>(room);
      s->at = reinterpret_cast<Chunk**>(static_cast<char*>(p) + sizeof(Spine));
      return s;
    }
    // Frees the block alone; its chunks are the caller's.
    static void free_block(Spine* s) noexcept {
      s->~Spine();
      ::operator delete(s);
    }
    static void release(Spine* s) noexcept {
      if (!s || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      prefetch_all(s->chunks(), s->count);
      for (std::uint32_t c = 0; c < s->count; ++c) SharedList::release(s->chunks()[c]);
      free_block(s);
    }
  };
  static_assert(alignof(Spine) >= alignof(Chunk*) && sizeof(Spine) % alignof(Chunk*) == 0);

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
    reference operator*() const { return (*chunks_[c_])[i_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++i_ == chunks_[c_]->size()) {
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
    const_iterator(Chunk* const* chunks, std::size_t c, std::size_t i) : chunks_(chunks), c_(c), i_(i) {}
    Chunk* const* chunks_ = nullptr;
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
  SharedList(const SharedList& o) noexcept : spine_(o.spine_) {
    if (spine_) spine_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedList(SharedList&& o) noexcept : spine_(std::exchange(o.spine_, nullptr)) {}
  SharedList& operator=(const SharedList& o) noexcept {
    SharedList(o).swap(*this);
    return *this;
  }
  SharedList& operator=(SharedList&& o) noexcept {
    SharedList(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedList() { Spine::release(spine_); }
  void swap(SharedList& o) noexcept { std::swap(spine_, o.spine_); }

  size_type size() const { return spine_ ? spine_->size : 0; }
  bool empty() const { return size() == 0; }

  const_iterator begin() const { return {chunk_ptrs(), 0, 0}; }
  const_iterator end() const { return {chunk_ptrs(), chunk_count(), 0}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  const T& front() const { return chunk_ptrs()[0]->front(); }
  const T& back() const { return chunk_ptrs()[chunk_count() - 1]->back(); }
  T& back_mut() { return own(chunk_count() - 1).back(); }

  // Walks the chunks: O(size / N).
  const T& operator[](size_type i) const {
    auto [c, k] = locate(i);
    return (*chunk_ptrs()[c])[k];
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
    for (std::size_t c = 0; c < chunk_count(); ++c)
      for (const auto& item : *chunk_ptrs()[c])
        if (pred(item)) return &item;
    return nullptr;
  }
  // The first item pred accepts, made safe to change: only its chunk is
  // unshared. Null when none is.
  template <class Pred>
  T* find_mut(Pred&& pred) {
    auto [c, k] = find_pos(pred);
    return c == npos ? nullptr : &own(c)[k];
  }
  // Puts `item` in the place of the first item pred accepts; false when
  // none does. A shared chunk is copied with `item` in that place, so the
  // item it replaces is never copied.
  template <class Pred, class U>
  bool replace_first(Pred&& pred, U&& item) {
    auto [c, k] = find_pos(pred);
    if (c == npos) return false;
    Spine& spine = own_spine(0);
    Chunk*& chunk = spine.chunks()[c];
    if (sole(chunk)) {
      (*chunk)[k] = std::forward<U>(item);
    } else {
      Chunk* fresh = new Chunk(std::as_const(*chunk), k, std::forward<U>(item));
      release(std::exchange(chunk, fresh));
    }
    return true;
  }
  // Calls f on every item as one that may change; unshares every chunk.
  template <class F>
  void for_each_mut(F&& f) {
    for (std::size_t c = 0; c < chunk_count(); ++c)
      for (auto& item : own(c)) f(item);
  }

  void push_back(T item) {
    const std::size_t count = chunk_count();
    const bool fresh = count == 0 || chunk_ptrs()[count - 1]->size() >= N;
    Spine& spine = own_spine(fresh ? 1 : 0);
    if (fresh) {
      spine.chunks()[spine.count++] = new Chunk;
      try {
        spine.chunks()[spine.count - 1]->push_back(std::move(item));
      } catch (...) {
        release(spine.chunks()[--spine.count]);  // a chunk is never left empty
        throw;
      }
    } else {
      own(spine.count - 1).push_back(std::move(item));
    }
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
    for (std::size_t c = 0; c < chunk_count();) {
      const Chunk& chunk = *chunk_ptrs()[c];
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
    auto [c, k] = find_pos(pred);
    if (c == npos) return false;
    remove(c, k);
    return true;
  }
  // Removes the item at i.
  void erase_at(size_type i) {
    auto [c, k] = locate(i);
    remove(c, k);
  }

  void clear() noexcept { Spine::release(std::exchange(spine_, nullptr)); }
  void reserve(size_type) {}  // chunks grow one at a time

  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }
  // The items, moved out where no other copy shares their chunk.
  std::vector<T> take() && {
    std::vector<T> out;
    out.reserve(size());
    const bool mine = spine_ && sole(spine_);
    for (std::size_t c = 0; c < chunk_count(); ++c) {
      Chunk* chunk = chunk_ptrs()[c];
      if (mine && sole(chunk)) std::move(chunk->begin(), chunk->end(), std::back_inserter(out));
      else out.insert(out.end(), std::as_const(*chunk).begin(), std::as_const(*chunk).end());
    }
    clear();
    return out;
  }

  // True when both lists hold the very same chunks (nothing was copied).
  bool same_as(const SharedList& other) const {
    return spine_ == other.spine_ ||
           (chunk_count() == other.chunk_count() &&
            std::equal(chunk_ptrs(), chunk_ptrs() + chunk_count(), other.chunk_ptrs()));
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.size() == b.size() && (a.same_as(b) || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t chunk_count() const noexcept { return spine_ ? spine_->count : 0; }
  Chunk* const* chunk_ptrs() const noexcept { return spine_ ? std::as_const(*spine_).chunks() : nullptr; }

  template <class Pred>
  std::pair<std::size_t, std::size_t> find_pos(Pred& pred) const {
    for (std::size_t c = 0; c < chunk_count(); ++c) {
      const Chunk& chunk = *chunk_ptrs()[c];
      for (std::size_t k = 0; k < chunk.size(); ++k)
        if (pred(chunk[k])) return {c, k};
    }
    return {npos, 0};
  }

  void assign(std::vector<T> items) {
    clear();
    if (items.empty()) return;
    Spine* spine = Spine::make((items.size() + N - 1) / N);
    try {
      for (std::size_t at = 0; at < items.size(); at += N) {
        spine->chunks()[spine->count++] = new Chunk;
        Chunk& chunk = *spine->chunks()[spine->count - 1];
        const auto stop = std::min(items.size(), at + N);
        for (std::size_t i = at; i < stop; ++i) chunk.push_back(std::move(items[i]));
        spine->size = stop;
      }
    } catch (...) {
      Spine::release(spine);
      throw;
    }
    spine_ = spine;
  }

  std::pair<std::size_t, std::size_t> locate(size_type i) const {
    Chunk* const* all = chunk_ptrs();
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
    Chunk** all = spine_->chunks();
    if (!all[c]->empty()) return false;
    release(all[c]);
    std::copy(all + c + 1, all + spine_->count, all + c);
    if (--spine_->count == 0) clear();
    return true;
  }

  // Whether this is the only holder. Another thread's release (it read the
  // list, then dropped its copy) happens before this sees the count fall to one.
  template <class P>
  static bool sole(const P* p) noexcept {
    return p->refs.load(std::memory_order_acquire) == 1;
  }
  // The spine, copied first when another list still shares it, with room
  // for `more` chunks beyond those it holds.
  Spine& own_spine(std::size_t more) {
    const std::size_t count = chunk_count();
    if (spine_ && sole(spine_) && spine_->room >= count + more) return *spine_;
    // Grows by half again, so that appends one at a time stay amortised.
    const std::size_t room = more == 0 ? count : std::max<std::size_t>(count + more, count + count / 2);
    Spine* fresh = Spine::make(std::max<std::size_t>(room, 1));
    fresh->count = static_cast<std::uint32_t>(count);
    fresh->size = size();
    if (count) std::copy(spine_->chunks(), spine_->chunks() + count, fresh->chunks());
    if (spine_ && sole(spine_)) {
      Spine::free_block(std::exchange(spine_, fresh));  // the chunks moved over
    } else {
      retain_all(fresh->chunks(), count);
      Spine::release(std::exchange(spine_, fresh));
    }
    return *spine_;
  }
  // Chunk c, copied first when another list still shares it.
  Chunk& own(std::size_t c) {
    Spine& spine = own_spine(0);
    Chunk*& chunk = spine.chunks()[c];
    if (!sole(chunk)) {
      Chunk* fresh = new Chunk(std::as_const(*chunk));
      release(std::exchange(chunk, fresh));
    }
    return *chunk;
  }

  Spine* spine_ = nullptr;
};

}  // namespace base
