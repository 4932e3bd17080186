#pragma once
// The pull reader: walks one JSON text held whole in memory, one token at a
// time, without building anything. Functions that can fail return false and
// leave the failure, with its position, in error(); the first failure wins.
//
// Strings come back as views: into the input when they hold no escape, into
// the reader's own scratch buffer otherwise (valid until the next string).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace json {

enum class NumberClass : std::uint8_t { u64, i64, f64 };

// The instruction sets the string scan has a form for, lowest first. The
// reader takes the highest the processor has; the lower ones can be asked
// for, so that tests cover each form on any machine.
enum class Simd : std::uint8_t { portable, sse2, avx2, avx512 };
// The form in use.
Simd simd() noexcept;
// Whether this build and processor have `s`.
bool simd_available(Simd s) noexcept;
// Uses `s` from now on when available (false, nothing changed, when not).
bool use_simd(Simd s) noexcept;

// A number sorted into its class: no sign, no fraction, no exponent and in
// range is u64; a minus sign, no fraction, no exponent and in range is i64;
// everything else (minus zero included) is f64.
struct Number {
  NumberClass cls = NumberClass::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const;
};

// One member of an object, located: its key and where its value starts.
struct MemberAt {
  std::string key;
  std::size_t at = 0;
};

// A key as it stands in compact text when written plainly: its bytes and
// closing quote in two words, with the mask of the bytes that count. Made for
// keys of at most 15 printable ASCII bytes without quote or backslash (the
// keys of declared records); `len` is 0 for any other key.
struct KeyProbe {
  std::uint64_t word[2] = {};
  std::uint64_t mask[2] = {};
  std::size_t len = 0;  // the key's bytes and its closing quote

  static constexpr KeyProbe of(std::string_view key) noexcept {
    KeyProbe k;
    if (key.size() > 15) return k;
    for (char c : key)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
        return k;
    for (std::size_t j = 0; j <= key.size(); ++j) {
      const std::uint64_t b = j < key.size() ? static_cast<unsigned char>(key[j]) : '"';
      const unsigned shift = std::endian::native == std::endian::little ? 8 * (j % 8) : 8 * (7 - j % 8);
      k.word[j / 8] |= b << shift;
      k.mask[j / 8] |= std::uint64_t{0xFF} << shift;
    }
    k.len = key.size() + 1;
    return k;
  }
};

class Reader {
 public:
  // Every text starts with this depth allowance: 127 open containers at most.
  static constexpr int kDepth = 128;

  explicit Reader(std::string_view text, int depth = kDepth) noexcept
      : p_(text.data()), n_(text.size()), depth_(depth) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- cursor ---
  // The next byte, or -1 at the end.
  int peek() const noexcept { return pos_ < n_ ? static_cast<unsigned char>(p_[pos_]) : -1; }
  void bump() noexcept { ++pos_; }
  void skip_ws() noexcept {
    while (pos_ < n_) {
      const unsigned char c = static_cast<unsigned char>(p_[pos_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) break;
      ++pos_;
    }
  }
  // Skips white space and gives the next byte, or -1.
  int peek_ws() noexcept {
    skip_ws();
    return peek();
  }
  std::size_t offset() const noexcept { return pos_; }
  // Moves the cursor to an offset met earlier (a value located by index_object).
  void seek(std::size_t at) noexcept { pos_ = at < n_ ? at : n_; }
  std::string_view text() const noexcept { return {p_, n_}; }

  // --- member order ---
  // Records read in sorted mode visit an object's members in byte order of
  // their keys, a repeated key keeping its last value: what a decoding from a
  // json::Value sees, without building the Value.
  void set_sorted(bool on) noexcept { sorted_ = on; }
  bool sorted() const noexcept { return sorted_; }
  // After an object's '{' was consumed: locates every member (values checked
  // for syntax and skipped), puts them in key order keeping the last of equal
  // keys, and leaves the cursor after the '}'.
  bool index_object(std::vector<MemberAt>& out);
  std::string_view rest() const noexcept { return {p_ + pos_, n_ - pos_}; }

  // --- failures ---
  // Records a failure positioned at what has been consumed so far.
  bool fail(Code c) { return fail_at(Error::syntax(c), pos_); }
  // Records a failure positioned on the byte under the cursor.
  bool fail_peek(Code c) { return fail_at(Error::syntax(c), pos_ < n_ ? pos_ + 1 : pos_); }
  bool fail(Error e) { return fail_at(std::move(e), pos_); }
  bool fail_at(Error e, std::size_t end);
  // Gives an unpositioned failure (from a buffered decoding) the current position.
  void locate(Error& e) const;
  bool failed() const noexcept { return failed_; }
  const Error& error() const noexcept { return err_; }
  Error take_error() noexcept { return std::move(err_); }

  // --- depth ---
  // Takes one level for a container about to be entered (the cursor on its bracket).
  bool enter() {
    if (--depth_ == 0) return fail_peek(Code::recursion_limit_exceeded);
    return true;
  }
  void leave() noexcept { ++depth_; }
  int depth_left() const noexcept { return depth_; }

  // --- tokens ---
  // The cursor stands on the opening quote.
  bool read_string(std::string_view& out);
  // The same, decoding straight into a string of the caller's.
  bool read_string_into(std::string& out);
  // Zeroes the scratch buffer that holds the last string read with escapes
  // (a secret read through read_string must not linger there).
  void wipe_scratch() noexcept;
  // The cursor stands on '-' or a digit.
  bool read_number(Number& out);
  // Reads the literal whose first byte is under the cursor (n, t or f).
  // kind: 0 null, 1 true, 2 false.
  bool read_literal(int& kind);
  // Skips one value after white space without recursion. It is checked as
  // reading it would be (syntax, number range, the depth allowance), so a
  // skipped member fails exactly when a read one would.
  bool skip_value();

  // Walking an object, after its '{' was consumed (first = true at the start).
  // Gives 1 with the key read (cursor after its closing quote), 0 at the '}'
  // (consumed), or -1 on failure.
  int next_key(bool& first, std::string_view& key);
  // The same without reading the key: 1 with the cursor on its opening quote.
  int next_member(bool& first);
  // With the cursor on a key's opening quote: takes the key (cursor after its
  // closing quote) when its text is, byte for byte, the one `probe` was made
  // for; otherwise leaves the cursor, for read_string.
  bool take_key(const KeyProbe& probe) noexcept {
    if (probe.len == 0 || n_ - pos_ < 17) return false;
    std::uint64_t a, b;
    std::memcpy(&a, p_ + pos_ + 1, 8);
    std::memcpy(&b, p_ + pos_ + 9, 8);
    if (((a ^ probe.word[0]) & probe.mask[0]) | ((b ^ probe.word[1]) & probe.mask[1])) return false;
    pos_ += 1 + probe.len;
    return true;
  }
  // The colon between a key and its value.
  bool colon() {
    if (pos_ < n_ && p_[pos_] == ':') [[likely]] {
      ++pos_;
      return true;
    }
    int c = peek_ws();
    if (c == ':') {
      ++pos_;
      return true;
    }
    return c < 0 ? fail_peek(Code::eof_while_parsing_object) : fail_peek(Code::expected_colon);
  }
  // Walking an array after its '[' was consumed: 1 when an element follows
  // (cursor before it), 0 at the ']' (left unconsumed), -1 on failure.
  int next_element(bool& first);
  // Closes an array whose elements were all taken: ']' (consumed), or
  // "trailing comma" / "trailing characters".
  bool end_array();
  // After a whole value: only white space may follow.
  bool finish();

  // Fails with "invalid type: <the value here>, expected <what>", reading a
  // string, number or literal under the cursor to describe it.
  bool invalid_type(std::string_view expected);

 private:
  // Reads a string after its opening quote. Without escapes `view` points
  // into the input; with escapes the text goes to *dst (or to the scratch
  // buffer when dst is null, `view` then pointing there) and view.data() is
  // null for dst. The AVX2 and AVX-512 forms always decode into the scratch
  // buffer.
  bool scan_string(std::string* dst, std::string_view& view);
  bool scan_string_avx2(std::string_view& view);
  bool scan_string_rest_avx2(std::string_view& view, std::size_t start, std::size_t i, void* state, bool checking);
  bool scan_string_avx512(std::string_view& view);
  bool scan_string_rest_avx512(std::string_view& view, std::size_t start, std::size_t i, bool non_ascii);
  // Makes room for `need` bytes of scratch, the first `keep` kept; the old
  // buffer is wiped before it goes.
  void grow_scratch(std::size_t need, std::size_t keep);
  bool read_escape(char*& d);
  // The wide forms' escape step: the backslash at text offset i decoded into
  // buf at d, both moved past it.
  bool decode_escape(char* buf, std::size_t& d, std::size_t& i);
  bool read_unicode_escape(char*& d);
  bool end_string(std::size_t i, std::size_t bad);
  bool read_hex4(std::uint32_t& v);
  bool skip_string();
  bool skip_number();
  struct NumberScan {
    std::size_t start = 0;
    std::uint64_t m = 0;
    bool neg = false;
    bool overflow = false;
    bool is_float = false;
  };
  bool scan_number(NumberScan& n);
  std::size_t raw_string_end(std::size_t from) const noexcept;

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_;
  bool failed_ = false;
  bool sorted_ = false;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_cap_ = 0;
  std::size_t scratch_len_ = 0;  // what the last string decoded there left in it
  Error err_;
};


inline bool Reader::read_string(std::string_view& out) { return scan_string(nullptr, out); }

inline bool Reader::read_string_into(std::string& out) {
  std::string_view view;
  out.clear();
  if (!scan_string(&out, view)) return false;
  // A fresh string is built straight to its size, not grown from empty.
  if (view.data() != nullptr) {
    if (view.size() <= out.capacity()) out.assign(view);
    else out = std::string(view);
  }
  return true;
}

inline int Reader::next_key(bool& first, std::string_view& key) {
  const int st = next_member(first);
  if (st <= 0) return st;
  return read_string(key) ? 1 : -1;
}

inline int Reader::next_member(bool& first) {
  // Compact text: the key's quote right after the '{' or the ','.
  if (n_ - pos_ >= 2) [[likely]] {
    if (first ? p_[pos_] == '"' : p_[pos_] == ',' && p_[pos_ + 1] == '"') {
      pos_ += first ? 0 : 1;
      first = false;
      return 1;
    }
  }
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return 0;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek_ws();
    } else if (c < 0) {
      return fail_peek(Code::eof_while_parsing_object), -1;
    } else {
      return fail_peek(Code::expected_object_comma_or_end), -1;
    }
  } else if (c < 0) {
    return fail_peek(Code::eof_while_parsing_object), -1;
  }
  first = false;
  if (c == '"') return 1;
  if (c == '}') return fail_peek(Code::trailing_comma), -1;
  if (c < 0) return fail_peek(Code::eof_while_parsing_value), -1;
  return fail_peek(Code::key_must_be_a_string), -1;
}

inline int Reader::next_element(bool& first) {
  // Compact text: a comma and the next element's first byte.
  if (!first && n_ - pos_ >= 2 && p_[pos_] == ',') {
    const unsigned char c1 = static_cast<unsigned char>(p_[pos_ + 1]);
    if (c1 > ' ' && c1 != ']') {
      ++pos_;
      return 1;
    }
  }
  int c = peek_ws();
  if (c == ']') return 0;
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek_ws();
    } else if (c < 0) {
      return fail_peek(Code::eof_while_parsing_list), -1;
    } else {
      return fail_peek(Code::expected_list_comma_or_end), -1;
    }
  } else if (c < 0) {
    return fail_peek(Code::eof_while_parsing_list), -1;
  }
  first = false;
  if (c == ']') return fail_peek(Code::trailing_comma), -1;
  if (c < 0) return fail_peek(Code::eof_while_parsing_value), -1;
  return 1;
}

}  // namespace json
