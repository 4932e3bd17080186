#pragma once
// JSON text out: compact (no white space) or indented by two spaces, a colon
// and one space after each key, an empty container on one line. Strings
// escape only the quote, the backslash and control characters; every other
// character is written as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace json {

enum class Style : std::uint8_t { compact, indented };

// How the text's buffer grows. With `wiping` the writer moves the text to a
// bigger buffer itself and zeroes the one it leaves, so text that holds a
// secret leaves no copy behind in freed memory.
enum class Growth : std::uint8_t { plain, wiping };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact, Growth growth = Growth::plain) noexcept
      : out_(out), indented_(style == Style::indented), wiping_(growth == Growth::wiping) {}

  void begin_object() {
    element();
    put('{');
    open();
  }
  void end_object() {
    close();
    put('}');
  }
  void begin_array() {
    element();
    put('[');
    open();
  }
  void end_array() {
    close();
    put(']');
  }
  void key(std::string_view k) {
    element();
    write_string(k);
    put(indented_ ? ": " : ":");
    after_key_ = true;
  }
  // A key that needs no escape, given as its text with quotes and colon
  // ("k":), made once where it is declared.
  void plain_key(std::string_view quoted) {
    element();
    if (indented_) {
      put(quoted.substr(0, quoted.size() - 1));
      put(": ");
    } else {
      put(quoted);
    }
    after_key_ = true;
  }
  void null() {
    element();
    put("null");
  }
  void boolean(bool b) {
    element();
    put(b ? "true" : "false");
  }
  void number(std::uint64_t v);
  void number(std::int64_t v);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::uint64_t> &&
             !std::is_same_v<I, std::int64_t>)
  void number(I v) {
    if constexpr (std::is_signed_v<I>) number(static_cast<std::int64_t>(v));
    else number(static_cast<std::uint64_t>(v));
  }
  // Shortest text that reads back the same; non-finite values become null.
  void number(double v);
  void string(std::string_view s) {
    element();
    write_string(s);
  }
  // A string of exactly n characters that need no escape (base64, hex),
  // put straight into the text by fill(at), which may also write one byte
  // past them (a terminator): the text is made once, where it stays.
  template <class Fill>
  void string_filled(std::size_t n, Fill&& fill) {
    element();
    room(n + 2);
    out_ += '"';
    const std::size_t at = out_.size();
    const std::size_t size = at + n + 1;
    // (The size is the one asked: GCC 12's library hands a growing string's
    // new capacity to the writer as its size, which may be more.)
    out_.resize_and_overwrite(size, [&](char* d, std::size_t) {
      fill(d + at);
      d[size - 1] = '"';
      return size;
    });
  }
  // An unsigned 64-bit number as a JSON string of its decimal digits.
  void decimal(std::uint64_t v);

  std::string& out() noexcept { return out_; }

 private:
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) {
      if (!first_) put(',');
      if (indented_) newline();
    }
    first_ = false;
  }
  void open() {
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    if (!first_ && indented_) newline();
    first_ = false;
  }
  // Room for n more bytes; only a wiping writer grows the buffer itself.
  void room(std::size_t n) {
    if (wiping_ && out_.capacity() - out_.size() < n) [[unlikely]]
      regrow(n);
  }
  void regrow(std::size_t n);
  void put(char c) {
    room(1);
    out_ += c;
  }
  void put(std::string_view s) {
    room(s.size());
    out_.append(s);
  }
  void newline();
  void write_string(std::string_view s);

  std::string& out_;
  bool indented_;
  bool wiping_;
  bool first_ = true;
  bool after_key_ = false;
  int depth_ = 0;
};

// Formats a finite double the way the pages' tools print floats: the
// shortest digits that read back the same, fixed notation from 1e-4 up to
// 1e16 (with ".0" for whole numbers), otherwise "d.ddde+XX". Gives the length.
std::size_t format_double(double v, char* buf /* >= 32 bytes */);

}  // namespace json
