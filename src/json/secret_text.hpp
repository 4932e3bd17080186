#pragma once
// JSON text that holds a secret (a token, a stored session): written with
// wiping growth into a buffer that starts with the room asked for, and zeroed
// over its whole capacity when it goes, on success and failure alike.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace json {

class SecretText {
 public:
  explicit SecretText(std::size_t reserve = 128) { text_.reserve(reserve); }
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = std::move(o.text_);
      o.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  // Appends v's compact text.
  template <class T>
  void append(const T& v) {
    Writer w(text_, Style::compact, Growth::wiping);
    Codec<T>::write(w, v);
  }

  std::string_view view() const noexcept { return text_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  std::size_t size() const noexcept { return text_.size(); }
  std::size_t capacity() const noexcept { return text_.capacity(); }

 private:
  // Zeroes the buffer and its terminator; the text is then empty.
  void wipe() noexcept {
    base::wipe(text_.data(), text_.capacity() + 1);
    text_.clear();
  }
  std::string text_;
};

// v's compact text in a SecretText that starts with room for `reserve` bytes.
template <class T>
SecretText to_secret_json(const T& v, std::size_t reserve = 128) {
  SecretText t(reserve);
  t.append(v);
  return t;
}

}  // namespace json
