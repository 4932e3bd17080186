#pragma once
// Byte and text buffers for secrets: wiped (whole capacity) when released,
// move-only, and with no way to print them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace base {

void wipe(void* p, std::size_t n) noexcept;

// Allocator that zeroes every block before giving it back, so a vector that
// grows leaves no copy of its old contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
  static SecretBytes from_text(std::string_view s) {
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  // An explicit copy, for the rare place that must keep two.
  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  void resize(std::size_t n) { bytes_.resize(n); }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  // Zeroes the whole capacity and frees it.
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.capacity());
    Storage().swap(bytes_);
  }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  Storage bytes_;
};

// A text secret (password, token). Stored in a wiping vector rather than a
// std::string, whose inline buffer the allocator never sees.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : bytes_(SecretBytes::from_text(s)) {}
  explicit SecretString(SecretBytes b) : bytes_(std::move(b)) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString clone() const { return SecretString(bytes_.clone()); }
  std::string_view view() const noexcept { return bytes_.view(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  const SecretBytes& bytes() const noexcept { return bytes_; }
  void clear() noexcept { bytes_.clear(); }

 private:
  SecretBytes bytes_;
};

}  // namespace base
