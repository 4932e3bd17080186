#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

#include "base/secret.hpp"

#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
#include <immintrin.h>
#elif defined(__SSE2__) && !defined(BRINDLE_JSON_NO_SSE)
#include <emmintrin.h>
#endif

namespace json {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The length of the well-formed sequence whose lead byte (>= 0x80) is at
// p[i], or 0. A quote or a backslash is no continuation byte, so a sequence
// never runs past the end of its string.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  const unsigned c = p[i];
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0u) == 0x80u; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)) return 0;
    return 3;
  }
  if (c > 0xF4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
  if ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)) return 0;
  return 4;
}

constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
// The offset of the first ill-formed sequence in [i, to), or kNoFault.
std::size_t first_bad_utf8_scalar(const unsigned char* p, std::size_t i, std::size_t to) noexcept {
  while (i < to) {
#if defined(__SSE2__) && !defined(BRINDLE_JSON_NO_SSE)
    while (i + 16 <= to) {
      unsigned h = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
      if (h != 0) {
        i += static_cast<std::size_t>(std::countr_zero(h));
        break;
      }
      i += 16;
    }
    if (i >= to) break;
#endif
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(p, i, to);
    if (len == 0) return i;
    i += len;
  }
  return kNoFault;
}

// Whole blocks of 32 bytes classified by table look-ups on the high and low
// nibbles of each byte and of the one before it: a well-formed text leaves no
// bit set.
namespace utf8_avx2 {
constexpr char too_short = 1 << 0, too_long = 1 << 1, overlong_3 = 1 << 2, too_large = 1 << 3, surrogate = 1 << 4,
               overlong_2 = 1 << 5, too_large_1000 = 1 << 6, overlong_4 = 1 << 6,
               two_conts = static_cast<char>(1 << 7);
constexpr char carry = too_short | too_long | two_conts;
constexpr char big = carry | too_large | too_large_1000;
constexpr char cont = too_long | overlong_2 | two_conts;
// By the high nibble of a byte, by its low nibble, and by the high nibble of
// the byte after it; the wider forms repeat them in each 16-byte lane.
alignas(16) constexpr char kByte1High[16] = {too_long, too_long, too_long, too_long, too_long, too_long, too_long,
                                             too_long, two_conts, two_conts, two_conts, two_conts,
                                             too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,
                                             too_short | too_large | too_large_1000 | overlong_4};
alignas(16) constexpr char kByte1Low[16] = {carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry,
                                            carry, carry | too_large, big, big, big, big, big, big, big, big,
                                            big | surrogate, big, big};
alignas(16) constexpr char kByte2High[16] = {too_short, too_short, too_short, too_short, too_short, too_short,
                                             too_short, too_short, cont | overlong_3 | too_large_1000 | overlong_4,
                                             cont | overlong_3 | too_large, cont | surrogate | too_large,
                                             cont | surrogate | too_large, too_short, too_short, too_short,
                                             too_short};

__attribute__((target("avx2"), always_inline)) inline __m256i lanes(const char (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

struct State {
  __m256i prev, error, incomplete;
};

__attribute__((target("avx2"))) inline void block(State& st, __m256i in) {
  if (_mm256_movemask_epi8(in) == 0) {
    // A sequence the last block left open fails here.
    st.error = _mm256_or_si256(st.error, st.incomplete);
    st.incomplete = _mm256_setzero_si256();
    st.prev = in;
    return;
  }
  const __m256i byte_1_high = lanes(kByte1High);
  const __m256i byte_1_low = lanes(kByte1Low);
  const __m256i byte_2_high = lanes(kByte2High);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i shifted = _mm256_permute2x128_si256(st.prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, shifted, 15);
  const __m256i prev2 = _mm256_alignr_epi8(in, shifted, 14);
  const __m256i prev3 = _mm256_alignr_epi8(in, shifted, 13);
  const __m256i b1h = _mm256_shuffle_epi8(byte_1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const __m256i b1l = _mm256_shuffle_epi8(byte_1_low, _mm256_and_si256(prev1, low4));
  const __m256i b2h = _mm256_shuffle_epi8(byte_2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low4));
  const __m256i sc = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  // Third and fourth bytes of a sequence must be continuations, and only they.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23, sc));
  // The last three bytes may open a sequence the next block must finish.
  const __m256i incomplete_max = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      static_cast<char>(0xEF), static_cast<char>(0xDF), static_cast<char>(0xBF));
  st.incomplete = _mm256_subs_epu8(in, incomplete_max);
  st.prev = in;
}

// The quotes, backslashes and control bytes of a block, a bit each.
__attribute__((target("avx2"))) inline unsigned stops(__m256i v) {
  const __m256i ctl = _mm256_set1_epi8(0x1F);
  __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_max_epu8(v, ctl), ctl));
  return static_cast<unsigned>(_mm256_movemask_epi8(hit));
}

// The 32 bytes from i, and in `m` a bit for each stop among them; past the
// end of the text the block is zero-padded, every padding byte a stop.
// (The padded copy is out of line: its aligned stack slot would otherwise
// cost every string a realigned frame.)
__attribute__((target("avx2"), noinline)) __m256i load_last_block(const unsigned char* p, std::size_t i,
                                                                  std::size_t n, unsigned& m) {
  alignas(32) unsigned char last[32] = {};
  std::memcpy(last, p + i, n - i);
  const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
  m = stops(v) | ~((1u << (n - i)) - 1u);
  return v;
}
__attribute__((target("avx2"), always_inline)) inline __m256i load_block(const unsigned char* p, std::size_t i,
                                                                          std::size_t n, unsigned& m) {
  if (i + 32 <= n) [[likely]] {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    m = stops(v);
    return v;
  }
  return load_last_block(p, i, n, m);
}

// The block with its bytes from k on zeroed (all of them for a negative k).
__attribute__((target("avx2"), always_inline)) inline __m256i keep_before(__m256i v, int k) {
  const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  return _mm256_and_si256(v, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(k)), index));
}

// Feeds a block of string text to the UTF-8 check: once a non-ASCII byte
// was met, every later block goes through it.
__attribute__((target("avx2"), always_inline)) inline void check(State& st, bool& checking, __m256i v) {
  if (checking || _mm256_movemask_epi8(v) != 0) {
    block(st, v);
    checking = true;
  }
}

// The first ill-formed sequence of the string text [start, end) the blocks
// fed to `st` came from, or kNoFault; a sequence left open at end is cut short.
__attribute__((target("avx2"), always_inline)) inline std::size_t fault(State& st, bool checking,
                                                                         const unsigned char* p, std::size_t start,
                                                                         std::size_t end) {
  if (!checking) return kNoFault;
  block(st, _mm256_setzero_si256());
  if (_mm256_testz_si256(st.error, st.error) != 0) return kNoFault;
  return first_bad_utf8_scalar(p, start, end);
}
}  // namespace utf8_avx2

#define BRINDLE_AVX512 target("avx512f,avx512bw,avx512vl,bmi,bmi2")

// The same check over 64-byte blocks with AVX-512.
namespace utf8_avx512 {
__attribute__((BRINDLE_AVX512, always_inline)) inline __m512i lanes(const char (&table)[16]) {
  // (masked with every lane on: the unmasked form makes GCC 12 warn falsely)
  return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

struct State {
  __m512i prev, error, incomplete;
};

// The most each of a block's bytes may be without opening a sequence that
// runs past the block: any, but for the last three.
alignas(64) constexpr unsigned char kIncompleteMax[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

__attribute__((BRINDLE_AVX512)) inline void block(State& st, __m512i in) {
  if (_mm512_movepi8_mask(in) == 0) {
    st.error = _mm512_or_si512(st.error, st.incomplete);
    st.incomplete = _mm512_setzero_si512();
    st.prev = in;
    return;
  }
  using utf8_avx2::kByte1High, utf8_avx2::kByte1Low, utf8_avx2::kByte2High;
  const __m512i byte_1_high = lanes(kByte1High);
  const __m512i byte_1_low = lanes(kByte1Low);
  const __m512i byte_2_high = lanes(kByte2High);
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  // Each 16-byte lane of `in` beside the lane before it (the last block's last lane for the first).
  const __m512i shifted = _mm512_maskz_alignr_epi64(0xFF, in, st.prev, 6);  // (unmasked, GCC 12 warns falsely)
  const __m512i prev1 = _mm512_alignr_epi8(in, shifted, 15);
  const __m512i prev2 = _mm512_alignr_epi8(in, shifted, 14);
  const __m512i prev3 = _mm512_alignr_epi8(in, shifted, 13);
  const __m512i b1h = _mm512_shuffle_epi8(byte_1_high, _mm512_and_si512(_mm512_srli_epi16(prev1, 4), low4));
  const __m512i b1l = _mm512_shuffle_epi8(byte_1_low, _mm512_and_si512(prev1, low4));
  const __m512i b2h = _mm512_shuffle_epi8(byte_2_high, _mm512_and_si512(_mm512_srli_epi16(in, 4), low4));
  const __m512i sc = _mm512_and_si512(_mm512_and_si512(b1h, b1l), b2h);
  const __m512i third = _mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m512i fourth = _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m512i must23 = _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm512_or_si512(st.error, _mm512_xor_si512(must23, sc));
  st.incomplete = _mm512_subs_epu8(in, _mm512_load_si512(kIncompleteMax));
  st.prev = in;
}

__attribute__((BRINDLE_AVX512, always_inline)) inline bool clean(const State& st) {
  const __m512i e = _mm512_or_si512(st.error, st.incomplete);
  return _mm512_test_epi64_mask(e, e) == 0;
}

__attribute__((BRINDLE_AVX512, always_inline)) inline __mmask64 stops(__m512i v) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
         _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
}

// The 64 bytes from i, and in `m` a bit for each stop among them. Past the
// end of the text the block reads as zeros, each of them a stop (a control
// byte), so the first stop is never past the end.
__attribute__((BRINDLE_AVX512, always_inline)) inline __m512i load_block(const unsigned char* p, std::size_t i,
                                                                          std::size_t n, __mmask64& m) {
  const __m512i v = n - i >= 64 ? _mm512_loadu_si512(p + i)
                                : _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - i)),
                                                          p + i);
  m = stops(v);
  return v;
}

// The first ill-formed sequence of the text [start, end), or kNoFault.
__attribute__((BRINDLE_AVX512, noinline)) std::size_t first_bad_utf8(const unsigned char* p, std::size_t start,
                                                                      std::size_t end) noexcept {
  State st{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  std::size_t i = start;
  for (; end - i >= 64; i += 64) block(st, _mm512_loadu_si512(p + i));
  // The last block padded with zeros: a sequence open at the end is cut short.
  if (i < end) block(st, _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(end - i)), p + i));
  return clean(st) ? kNoFault : first_bad_utf8_scalar(p, start, end);
}
}  // namespace utf8_avx512

Simd best_simd() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
    return Simd::avx512;
  if (__builtin_cpu_supports("avx2")) return Simd::avx2;
  return Simd::sse2;
}
constexpr Simd kBaseline = Simd::sse2;
#elif defined(__SSE2__) && !defined(BRINDLE_JSON_NO_SSE)
Simd best_simd() noexcept { return Simd::sse2; }
constexpr Simd kBaseline = Simd::sse2;
#else
Simd best_simd() noexcept { return Simd::portable; }
constexpr Simd kBaseline = Simd::portable;
#endif

// The baseline until the processor has been asked (a text read while other
// static objects are built), the best it has after.
constinit std::atomic<Simd> g_simd{kBaseline};
const Simd g_best = [] {
  const Simd s = best_simd();
  g_simd.store(s, std::memory_order_relaxed);
  return s;
}();

// The index of the first byte at or after i that ends a plain run (n when
// none): a quote, a backslash or a control byte, and with `high` also any
// byte >= 0x80.
template <bool high>
inline std::size_t next_stop(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__) && !defined(BRINDLE_JSON_NO_SSE)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  auto stops = [&](__m128i v) {
    // Signed, a byte below 0x20 is a control byte and one below zero is >= 0x80.
    __m128i low = high ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                       : _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), low);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (i + 16 <= n) {
    unsigned m = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
    i += 16;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: each test sets the top bit of the bytes it hits
    // (and may set it in bytes after a real hit, never before one).
    constexpr std::uint64_t ones = 0x0101010101010101u, tops = 0x8080808080808080u;
    auto zero = [&](std::uint64_t v) { return (v - ones) & ~v & tops; };
    while (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      std::uint64_t m = zero(x ^ (ones * '"')) | zero(x ^ (ones * '\\')) | ((x - ones * 0x20) & ~x & tops);
      if constexpr (high) m |= x & tops;
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
      i += 8;
    }
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) return i;
  }
  return n;
}

// The rest of a run from i, where a non-ASCII byte is or the first blocks
// were plain ASCII: see scan_plain.
std::size_t scan_plain_rest(const unsigned char* p, std::size_t i, std::size_t n, std::size_t& bad) noexcept {
  while (true) {
    i = next_stop<true>(p, i, n);
    if (i >= n || p[i] < 0x80) return i;
    // Non-ASCII runs are taken a sequence at a time.
    do {
      const std::size_t len = utf8_sequence(p, i, n);
      if (len == 0) {
        bad = i;
        return next_stop<false>(p, i + 1, n);
      }
      i += len;
    } while (i < n && p[i] >= 0x80);
  }
}

// The index of the first quote, backslash or control byte at or after i (n
// when none). Non-ASCII bytes met on the way are checked as strict UTF-8 in
// the same pass; the first ill-formed sequence is noted in `bad` (which,
// once set, stays and turns the checking off). It is reported only where the
// string ends, so that a bad escape or the end of the text after it wins.
inline std::size_t scan_plain(const char* text, std::size_t i, std::size_t n, std::size_t& bad) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (bad != kNoFault) return next_stop<false>(p, i, n);
  // Most runs (keys, names, ids) are short and ASCII: settled here.
  const std::size_t lim = n - i > 32 ? i + 32 : n;
  const std::size_t j = next_stop<true>(p, i, lim);
  if (j == n || (j < lim && p[j] < 0x80)) return j;
  return scan_plain_rest(p, j, n, bad);
}
}  // namespace

Simd simd() noexcept { return g_simd.load(std::memory_order_relaxed); }

bool simd_available(Simd s) noexcept { return s >= kBaseline && s <= g_best; }

bool use_simd(Simd s) noexcept {
  if (!simd_available(s)) return false;
  g_simd.store(s, std::memory_order_relaxed);
  return true;
}

std::string Number::describe() const {
  switch (cls) {
    case NumberClass::u64: return describe::integer(u);
    case NumberClass::i64: return describe::integer(i);
    case NumberClass::f64: return describe::floating(f);
  }
  return {};
}

bool Reader::fail_at(Error e, std::size_t end) {
  if (failed_) return false;
  failed_ = true;
  err_ = std::move(e);
  if (!err_.positioned) {
    if (end > n_) end = n_;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (p_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    err_.positioned = true;
    err_.line = line;
    err_.column = end - line_start;
  }
  return false;
}

void Reader::locate(Error& e) const {
  if (e.positioned) return;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < n_; ++i) {
    if (p_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.positioned = true;
  e.line = line;
  e.column = pos_ - line_start;
}

bool Reader::read_hex4(std::uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= n_) return fail(Code::eof_while_parsing_string);
    char c = p_[pos_];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail_peek(Code::invalid_escape);
    v = v * 16 + d;
    ++pos_;
  }
  return true;
}

static char* put_utf8(char* d, std::uint32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
// What each two-byte escape stands for, by its second byte (0: none).
constexpr auto kShortEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();
#endif

// The cursor stands just after a backslash; writes the decoded character at
// d (never more bytes than the escape takes in the text).
inline bool Reader::read_escape(char*& d) {
  if (pos_ >= n_) return fail(Code::eof_while_parsing_string);
  char c = p_[pos_++];
  switch (c) {
    case '"': *d++ = '"'; return true;
    case '\\': *d++ = '\\'; return true;
    case '/': *d++ = '/'; return true;
    case 'b': *d++ = '\b'; return true;
    case 'f': *d++ = '\f'; return true;
    case 'n': *d++ = '\n'; return true;
    case 'r': *d++ = '\r'; return true;
    case 't': *d++ = '\t'; return true;
    case 'u': return read_unicode_escape(d);
    default: return fail(Code::invalid_escape);
  }
}

#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
inline bool Reader::decode_escape(char* buf, std::size_t& d, std::size_t& i) {
  // The two-byte escapes by table, the rest the long way.
  if (const char e = i + 1 < n_ ? kShortEscape[static_cast<unsigned char>(p_[i + 1])] : '\0'; e != '\0') {
    buf[d++] = e;
    i += 2;
    return true;
  }
  pos_ = i + 1;
  char* w = buf + d;
  const bool ok = read_escape(w);
  d = static_cast<std::size_t>(w - buf);
  i = pos_;
  return ok;
}
#endif

// After "\u": four hex digits, and a second escape for a surrogate pair.
bool Reader::read_unicode_escape(char*& d) {
  std::uint32_t cp;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Code::lone_trailing_surrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // Anything but a second "\u" escape leaves the leading half alone.
    if (pos_ >= n_) return fail(Code::eof_while_parsing_string);
    if (p_[pos_] != '\\') return fail_peek(Code::lone_leading_surrogate);
    ++pos_;
    if (pos_ >= n_) return fail(Code::eof_while_parsing_string);
    if (p_[pos_] != 'u') return fail_peek(Code::lone_leading_surrogate);
    ++pos_;
    std::uint32_t lo;
    if (!read_hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail(Code::lone_leading_surrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  d = put_utf8(d, cp);
  return true;
}

// Where a string ends: a quote gives it, unless an ill-formed UTF-8 sequence
// came first; a control byte fails it.
bool Reader::end_string(std::size_t i, std::size_t bad) {
  if (bad != kNoFault) {
    pos_ = bad;
    return fail_peek(Code::invalid_unicode_code_point);
  }
  if (p_[i] != '"') {
    pos_ = i;
    return fail_peek(Code::control_character_in_string);
  }
  pos_ = i + 1;
  return true;
}

#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
// One pass over the whole string, 32 bytes at a time: the stops found, the
// text checked as UTF-8 and, from the first escape on, copied block-wise into
// the scratch buffer with each escape decoded where it stands. The check
// treats each run between escapes on its own: an escape is ASCII, so a
// sequence it cuts is ill-formed either way. A block holding the string's
// end is stored with the bytes past that end zeroed, so the scratch buffer
// only ever holds the string's own text.
__attribute__((target("avx2"))) bool Reader::scan_string_avx2(std::string_view& view) {
  using namespace utf8_avx2;
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t n = n_;
  const std::size_t start = ++pos_;  // past the opening quote
  State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  bool checking = false;
  std::size_t i = start;
  while (true) {
    unsigned m;
    __m256i v = load_block(p, i, n, m);
    if (m != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(m));
      check(st, checking, keep_before(v, static_cast<int>(k)));
      i = std::min(i + k, n);
      break;
    }
    check(st, checking, v);
    i += 32;
  }
  if (i < n && p[i] == '"') [[likely]] {
    if (checking) utf8_avx2::block(st, _mm256_setzero_si256());
    if (!checking || _mm256_testz_si256(st.error, st.error) != 0) {
      pos_ = i + 1;
      view = std::string_view(p_ + start, i - start);
      return true;
    }
  }
  return scan_string_rest_avx2(view, start, i, &st, checking);
}

// The rest of a string from its first stop other than a closing quote after
// ASCII text: a check of its UTF-8, then its escapes.
__attribute__((target("avx2"), noinline)) bool Reader::scan_string_rest_avx2(std::string_view& view,
                                                                              std::size_t start, std::size_t i,
                                                                              void* state, bool checking) {
  using namespace utf8_avx2;
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t n = n_;
  State st = *static_cast<State*>(state);
  if (i >= n) {
    pos_ = n;
    return fail(Code::eof_while_parsing_string);
  }
  if (p[i] != '\\') {
    if (!end_string(i, fault(st, checking, p, start, i))) return false;
    view = std::string_view(p_ + start, i - start);
    return true;
  }
  // Escapes: the text so far, then block by block from the first escape on.
  std::size_t d = i - start;
  if (scratch_cap_ < d + 64) grow_scratch(d + 64, 0);
  char* buf = scratch_.get();
  std::memcpy(buf, p_ + start, d);
  while (true) {
    // On a backslash: the run before it is complete.
    if (checking) utf8_avx2::block(st, _mm256_setzero_si256());
    if (!decode_escape(buf, d, i)) {
      scratch_len_ = d;
      return false;
    }
    while (true) {
      // Room for two blocks and the longest escape after them.
      if (scratch_cap_ < d + 96) [[unlikely]] {
        grow_scratch(d + 96, d);
        buf = scratch_.get();
      }
      if (i + 64 <= n) {
        // 64 bytes a time, so that most runs between escapes end in the first
        // step: the stores and checks past the stop take zeroed bytes, no branch.
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const std::uint64_t m = stops(v0) | std::uint64_t{stops(v1)} << 32;
        if (m != 0) {
          const int k = std::countr_zero(m);
          const __m256i k0 = keep_before(v0, k), k1 = keep_before(v1, k - 32);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d), k0);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d + 32), k1);
          check(st, checking, k0);
          check(st, checking, k1);
          d += static_cast<std::size_t>(k);
          i += static_cast<std::size_t>(k);
          break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d + 32), v1);
        check(st, checking, v0);
        check(st, checking, v1);
        i += 64;
        d += 64;
        continue;
      }
      unsigned m;
      __m256i v = load_block(p, i, n, m);
      if (m != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(m));
        v = keep_before(v, static_cast<int>(k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d), v);
        check(st, checking, v);
        const std::size_t e = std::min(i + k, n);
        d += e - i;
        i = e;
        break;
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + d), v);
      check(st, checking, v);
      i += 32;
      d += 32;
    }
    scratch_len_ = d;
    if (i >= n) {
      pos_ = n;
      return fail(Code::eof_while_parsing_string);
    }
    if (p[i] != '\\') break;
  }
  if (!end_string(i, fault(st, checking, p, start, i))) return false;
  view = std::string_view(buf, d);
  return true;
}

// The AVX2 scan's shape over 64-byte blocks, with masks for the stops. The
// UTF-8 check is left to the end, over the raw text of a string that held a
// non-ASCII byte: escapes are ASCII, so the raw text is well-formed exactly
// when the text between them is, and blocks checked one after another cost
// less than a check of each run between escapes.
__attribute__((BRINDLE_AVX512)) bool Reader::scan_string_avx512(std::string_view& view) {
  using namespace utf8_avx512;
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t n = n_;
  const std::size_t start = ++pos_;  // past the opening quote
  std::uint64_t high = 0;            // the non-ASCII bytes met
  std::size_t i = start;
  while (true) {
    __mmask64 m;
    const __m512i v = load_block(p, i, n, m);
    if (m != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(m));
      high |= _bzhi_u64(_mm512_movepi8_mask(v), k);
      i += k;
      break;
    }
    high |= _mm512_movepi8_mask(v);
    i += 64;
  }
  if (i < n && p[i] == '"' && high == 0) [[likely]] {
    pos_ = i + 1;
    view = std::string_view(p_ + start, i - start);
    return true;
  }
  return scan_string_rest_avx512(view, start, i, high != 0);
}

// The rest of a string from its first stop, unless that was a closing quote
// after ASCII text; `non_ascii` says whether the text before the stop has a
// byte above 0x7F.
__attribute__((BRINDLE_AVX512, noinline)) bool Reader::scan_string_rest_avx512(std::string_view& view,
                                                                                std::size_t start, std::size_t i,
                                                                                bool non_ascii) {
  using namespace utf8_avx512;
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t n = n_;
  if (i >= n) {
    pos_ = n;
    return fail(Code::eof_while_parsing_string);
  }
  if (p[i] != '\\') {
    if (!end_string(i, non_ascii ? first_bad_utf8(p, start, i) : kNoFault)) return false;
    view = std::string_view(p_ + start, i - start);
    return true;
  }
  std::uint64_t high = non_ascii ? 1 : 0;
  std::size_t d = i - start;
  if (scratch_cap_ < d + 96) grow_scratch(d + 96, 0);
  char* buf = scratch_.get();
  std::memcpy(buf, p_ + start, d);
  while (true) {
    if (!decode_escape(buf, d, i)) {
      scratch_len_ = d;
      return false;
    }
    while (true) {
      // Room for a block and the longest escape after it.
      if (scratch_cap_ < d + 96) [[unlikely]] {
        grow_scratch(d + 96, d);
        buf = scratch_.get();
      }
      __mmask64 m;
      __m512i v = load_block(p, i, n, m);
      if (m != 0) {
        // The bytes past the stop are stored as zeros: none of the text after
        // the string may reach the buffer.
        const unsigned k = static_cast<unsigned>(std::countr_zero(m));
        v = _mm512_maskz_mov_epi8(_bzhi_u64(~std::uint64_t{0}, k), v);
        _mm512_storeu_si512(buf + d, v);
        high |= _mm512_movepi8_mask(v);
        d += k;
        i += k;
        break;
      }
      _mm512_storeu_si512(buf + d, v);
      high |= _mm512_movepi8_mask(v);
      i += 64;
      d += 64;
    }
    scratch_len_ = d;
    if (i >= n) {
      pos_ = n;
      return fail(Code::eof_while_parsing_string);
    }
    if (p[i] != '\\') break;
  }
  if (!end_string(i, high != 0 ? first_bad_utf8(p, start, i) : kNoFault)) return false;
  view = std::string_view(buf, d);
  return true;
}
#endif

void Reader::grow_scratch(std::size_t need, std::size_t keep) {
  const std::size_t cap = std::max({need, 2 * scratch_cap_, std::size_t{256}});
  std::unique_ptr<char[]> fresh(new char[cap]);
  if (keep != 0) std::memcpy(fresh.get(), scratch_.get(), keep);
  if (scratch_) base::wipe(scratch_.get(), scratch_cap_);
  scratch_ = std::move(fresh);
  scratch_cap_ = cap;
}

bool Reader::scan_string(std::string* dst, std::string_view& view) {
#if defined(__x86_64__) && !defined(BRINDLE_JSON_NO_SSE)
  const Simd level = g_simd.load(std::memory_order_relaxed);
  if (level == Simd::avx512) return scan_string_avx512(view);
  if (level == Simd::avx2) return scan_string_avx2(view);
#endif
  const std::size_t start = ++pos_;  // past the opening quote
  std::size_t bad = kNoFault;  // the first ill-formed UTF-8 sequence
  std::size_t i = scan_plain(p_, start, n_, bad);
  if (i >= n_) {
    pos_ = n_;
    return fail(Code::eof_while_parsing_string);
  }
  if (p_[i] != '\\') {
    if (!end_string(i, bad)) return false;
    view = std::string_view(p_ + start, i - start);
    return true;
  }
  // Escapes: decoded into the caller's string or the scratch buffer. The
  // decoded text is no longer than the raw one, so sizing the buffer once up
  // to the closing quote means it never moves (and never leaves a copy of a
  // secret behind in a freed block).
  bool ok = false;
  auto decode = [&](char* d0) {
    char* d = d0;
    std::memcpy(d, p_ + start, i - start);
    d += i - start;
    while (true) {
      pos_ = i + 1;  // past the backslash
      if (!read_escape(d)) break;
      const std::size_t from = pos_;
      i = scan_plain(p_, from, n_, bad);
      std::memcpy(d, p_ + from, i - from);
      d += i - from;
      if (i >= n_) {
        pos_ = n_;
        fail(Code::eof_while_parsing_string);
        break;
      }
      if (p_[i] != '\\') {
        ok = end_string(i, bad);
        break;
      }
    }
    return static_cast<std::size_t>(d - d0);
  };
  const std::size_t bound = raw_string_end(i) - start;
  if (dst != nullptr) {
    dst->clear();
    dst->resize_and_overwrite(bound, [&](char* d0, std::size_t) { return decode(d0); });
    return ok;
  }
  if (scratch_cap_ < bound) grow_scratch(bound, 0);
  scratch_len_ = decode(scratch_.get());
  if (ok) view = std::string_view(scratch_.get(), scratch_len_);
  return ok;
}

// The offset of the quote that closes the string holding offset `from` (or
// the end of the text): the first quote preceded by an even run of backslashes.
std::size_t Reader::raw_string_end(std::size_t from) const noexcept {
  std::size_t i = from;
  while (i < n_) {
    const void* q = std::memchr(p_ + i, '"', n_ - i);
    if (q == nullptr) return n_;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - p_);
    std::size_t k = at;
    while (k > from && p_[k - 1] == '\\') --k;
    if (((at - k) & 1u) == 0) return at;
    i = at + 1;
  }
  return n_;
}

void Reader::wipe_scratch() noexcept {
  if (scratch_) base::wipe(scratch_.get(), scratch_cap_);
  scratch_len_ = 0;
}

bool Reader::index_object(std::vector<MemberAt>& out) {
  out.clear();
  bool first = true;
  std::string_view key;
  while (true) {
    int st = next_key(first, key);
    if (st < 0) return false;
    if (st == 0) break;
    MemberAt m{std::string(key), 0};
    if (!colon()) return false;
    skip_ws();
    m.at = pos_;
    if (!skip_value()) return false;
    out.push_back(std::move(m));
  }
  auto less = [](const MemberAt& a, const MemberAt& b) { return std::string_view(a.key) < std::string_view(b.key); };
  bool in_order = true;
  for (std::size_t i = 1; i < out.size() && in_order; ++i) in_order = less(out[i - 1], out[i]);
  if (in_order) return true;
  std::stable_sort(out.begin(), out.end(), less);
  std::size_t w = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;  // the last repeat wins
    if (w != i) out[w] = std::move(out[i]);
    ++w;
  }
  out.resize(w);
  return true;
}

bool Reader::read_literal(int& kind) {
  char c = p_[pos_];
  std::string_view want = c == 'n' ? "null" : c == 't' ? "true" : "false";
  kind = c == 'n' ? 0 : c == 't' ? 1 : 2;
  if (n_ - pos_ >= want.size()) {
    // Whole, as nearly always: four bytes compared at once.
    std::uint32_t have, lit;
    std::memcpy(&have, p_ + pos_, 4);
    std::memcpy(&lit, want.data(), 4);
    if (have == lit && (want.size() == 4 || p_[pos_ + 4] == 'e')) {
      pos_ += want.size();
      return true;
    }
  }
  ++pos_;
  for (std::size_t k = 1; k < want.size(); ++k) {
    if (pos_ >= n_) return fail(Code::eof_while_parsing_value);
    if (p_[pos_] != want[k]) return fail_peek(Code::expected_ident);
    ++pos_;
  }
  return true;
}

namespace {
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Eight bytes read little-endian, the first in the lowest: whether all are
// digits, and their value.
inline bool eight_digits(std::uint64_t x) {
  return ((x & 0xF0F0F0F0F0F0F0F0u) | (((x + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
         0x3333333333333333u;
}
inline std::uint64_t value_of_eight_digits(std::uint64_t x) {
  x -= 0x3030303030303030u;
  x = x * 10 + (x >> 8);  // pairs of digits in every other byte
  constexpr std::uint64_t mask = 0x000000FF000000FFu;
  constexpr std::uint64_t mul1 = 100 + (std::uint64_t{1000000} << 32), mul2 = 1 + (std::uint64_t{10000} << 32);
  return (((x & mask) * mul1) + (((x >> 16) & mask) * mul2)) >> 32;
}
}  // namespace

// The number syntax; the integer digits are gathered on the way.
bool Reader::scan_number(NumberScan& n) {
  n.start = pos_;
  if (p_[pos_] == '-') {
    n.neg = true;
    ++pos_;
  }
  if (pos_ >= n_) return fail(Code::eof_while_parsing_value);
  char c = p_[pos_];
  if (c == '0') {
    ++pos_;
    if (is_digit(peek())) return fail_peek(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    // Nineteen digits always fit in 64 bits; only longer runs are checked.
    const std::size_t from = pos_;
    const char* const p = p_;
    const std::size_t end = n_;
    std::size_t i = from;
    std::uint64_t m = 0;
    if constexpr (std::endian::native == std::endian::little) {
      while (end - i >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        if (!eight_digits(x)) break;
        m = m * 100000000u + value_of_eight_digits(x);
        i += 8;
      }
    }
    while (i < end && is_digit(p[i])) {
      m = m * 10 + static_cast<unsigned>(p[i] - '0');
      ++i;
    }
    pos_ = i;
    if (pos_ - from > 19) {
      m = 0;
      for (std::size_t k = from; k < pos_; ++k) {
        unsigned d = static_cast<unsigned>(p_[k] - '0');
        if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          n.overflow = true;
          break;
        }
        m = m * 10 + d;
      }
    }
    n.m = m;
  } else {
    return fail_peek(Code::invalid_number);
  }
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n_) return fail(Code::eof_while_parsing_value);
    if (!is_digit(p_[pos_])) return fail_peek(Code::invalid_number);
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    n.is_float = true;
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return fail(Code::eof_while_parsing_value);
    if (!is_digit(p_[pos_])) return fail_peek(Code::invalid_number);
    while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    n.is_float = true;
  }
  return true;
}

bool Reader::read_number(Number& out) {
  NumberScan sc;
  if (!scan_number(sc)) return false;
  const std::size_t start = sc.start;
  const bool neg = sc.neg, overflow = sc.overflow, is_float = sc.is_float;
  const std::uint64_t m = sc.m;
  if (!is_float && !overflow) {
    if (!neg) {
      out.cls = NumberClass::u64;
      out.u = m;
      return true;
    }
    if (m != 0 && m <= (std::uint64_t{1} << 63)) {
      out.cls = NumberClass::i64;
      out.i = static_cast<std::int64_t>(0 - m);
      return true;
    }
    out.cls = NumberClass::f64;
    out.f = neg ? -static_cast<double>(m) : static_cast<double>(m);
    return true;
  }
  out.cls = NumberClass::f64;
  double d = 0;
  auto r = std::from_chars(p_ + start, p_ + pos_, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is a fault; too small rounds to zero.
    std::string_view t(p_ + start + (neg ? 1 : 0), pos_ - start - (neg ? 1 : 0));
    std::size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = t.substr(epos + 1);
      bool eneg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        eneg = e[0] == '-';
        e.remove_prefix(1);
      }
      for (char ch : e) {
        if (exp < 100000000) exp = exp * 10 + (ch - '0');
      }
      if (eneg) exp = -exp;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    long long mag;
    if (ip != "0") {
      mag = static_cast<long long>(ip.size()) + exp;
    } else {
      std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
      std::size_t z = fp.find_first_not_of('0');
      mag = -static_cast<long long>(z == std::string_view::npos ? fp.size() : z) + exp;
    }
    if (mag > 0) return fail(Code::number_out_of_range);
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return fail(Code::invalid_number);
  }
  if (std::isinf(d)) return fail(Code::number_out_of_range);
  out.f = d;
  return true;
}

bool Reader::skip_string() {
  std::string_view ignored;
  const bool ok = read_string(ignored);
  // A skipped string that held escapes was decoded into the scratch buffer:
  // leave no copy of it there, as it may be a secret nobody reads.
  if (scratch_ && (!ok || ignored.data() == scratch_.get())) {
    base::wipe(scratch_.get(), scratch_len_);
    scratch_len_ = 0;
  }
  return ok;
}

bool Reader::skip_number() {
  // Checked like a read one (a number out of range is refused), so that a
  // text decodes or fails alike whether a member is read or skipped.
  Number ignored;
  return read_number(ignored);
}

namespace {
// A stack of container kinds, one bit each; deep texts spill to the heap.
class BitStack {
 public:
  void push(bool object) {
    std::size_t w = size_ / 64, b = size_ % 64;
    if (w < kInline) {
      set(inline_[w], b, object);
    } else {
      std::size_t hw = w - kInline;
      if (hw >= heap_.size()) heap_.push_back(0);
      set(heap_[hw], b, object);
    }
    ++size_;
  }
  void pop() { --size_; }
  bool top() const {
    std::size_t i = size_ - 1, w = i / 64, b = i % 64;
    std::uint64_t word = w < kInline ? inline_[w] : heap_[w - kInline];
    return (word >> b) & 1u;
  }
  bool empty() const { return size_ == 0; }

 private:
  static void set(std::uint64_t& word, std::size_t b, bool v) {
    word = v ? (word | (std::uint64_t{1} << b)) : (word & ~(std::uint64_t{1} << b));
  }
  static constexpr std::size_t kInline = 8;  // 512 levels before any allocation
  std::uint64_t inline_[kInline] = {};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};
}  // namespace

bool Reader::skip_value() {
  BitStack stack;
  while (true) {
    // A value is expected here.
    int c = peek_ws();
    switch (c) {
      case '"':
        if (!skip_string()) return false;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case 'n':
      case 't':
      case 'f': {
        int kind;
        if (!read_literal(kind)) return false;
        break;
      }
      case '[': {
        if (!enter()) return false;
        ++pos_;
        int k = peek_ws();
        if (k == ']') {
          ++pos_;
          leave();
          break;
        }
        if (k < 0) return fail_peek(Code::eof_while_parsing_list);
        stack.push(false);
        continue;
      }
      case '{': {
        if (!enter()) return false;
        ++pos_;
        int k = peek_ws();
        if (k == '}') {
          ++pos_;
          leave();
          break;
        }
        if (k < 0) return fail_peek(Code::eof_while_parsing_object);
        if (k != '"') return fail_peek(Code::key_must_be_a_string);
        if (!skip_string() || !colon()) return false;
        stack.push(true);
        continue;
      }
      case -1:
        return fail(Code::eof_while_parsing_value);
      default:
        return fail_peek(Code::expected_value);
    }
    // A value is complete: close containers until one wants another value.
    while (true) {
      if (stack.empty()) return true;
      int k = peek_ws();
      if (stack.top()) {
        if (k == ',') {
          ++pos_;
          int q = peek_ws();
          if (q == '"') {
            if (!skip_string() || !colon()) return false;
            break;
          }
          if (q == '}') return fail_peek(Code::trailing_comma);
          if (q < 0) return fail_peek(Code::eof_while_parsing_value);
          return fail_peek(Code::key_must_be_a_string);
        }
        if (k == '}') {
          ++pos_;
          stack.pop();
          leave();
          continue;
        }
        return k < 0 ? fail_peek(Code::eof_while_parsing_object) : fail_peek(Code::expected_object_comma_or_end);
      }
      if (k == ',') {
        ++pos_;
        int q = peek_ws();
        if (q == ']') return fail_peek(Code::trailing_comma);
        break;
      }
      if (k == ']') {
        ++pos_;
        stack.pop();
        leave();
        continue;
      }
      return k < 0 ? fail_peek(Code::eof_while_parsing_list) : fail_peek(Code::expected_list_comma_or_end);
    }
  }
}

bool Reader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(Code::trailing_comma);
    return fail_peek(Code::trailing_characters);
  }
  if (c < 0) return fail_peek(Code::eof_while_parsing_list);
  return fail_peek(Code::trailing_characters);
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek(Code::trailing_characters);
  return true;
}

bool Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      int kind;
      if (!read_literal(kind)) return false;
      found = kind == 0 ? describe::null() : describe::boolean(kind == 1);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!read_number(n)) return false;
      found = n.describe();
      break;
    }
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      found = describe::string(s);
      break;
    }
    // A container is not read: the failure points at its bracket.
    case '[': return fail_at(Error::invalid_type(describe::sequence(), std::string(expected)), pos_ + 1);
    case '{': return fail_at(Error::invalid_type(describe::map(), std::string(expected)), pos_ + 1);
    case -1: return fail(Code::eof_while_parsing_value);
    default: return fail_peek(Code::expected_value);
  }
  return fail(Error::invalid_type(std::move(found), std::string(expected)));
}

}  // namespace json
