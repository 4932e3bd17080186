// A table-driven DEFLATE decoder. Codes are looked up several bits at a time
// (11 for literals and lengths, 8 for distances, with second-level tables for
// longer codes) while the input and the room left in the output allow it;
// near either end each step is checked the way a bit-by-bit decoder would
// meet it, so that a damaged or cut stream is refused with the same text.
#include "core/update/inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace core::update::zip {

std::string_view to_string(InflateError e) noexcept {
  switch (e) {
    case InflateError::InputEndsEarly: return "input ends early";
    case InflateError::StoredLengthCheck: return "stored block length check";
    case InflateError::MoreOutputThanDeclared: return "more output than declared";
    case InflateError::ReservedBlockType: return "reserved block type";
    case InflateError::TooManyCodes: return "too many length or distance codes";
    case InflateError::RepeatWithNoPrevious: return "repeat with no previous length";
    case InflateError::RepeatPastTable: return "repeat past the table";
    case InflateError::NoEndOfBlock: return "no end-of-block code";
    case InflateError::OverSubscribed: return "over-subscribed code";
    case InflateError::CodeNotInTable: return "code not in the table";
    case InflateError::BadCode: return "bad code";
    case InflateError::BadLengthSymbol: return "bad length symbol";
    case InflateError::BadDistanceSymbol: return "bad distance symbol";
    case InflateError::DistanceTooFarBack: return "distance too far back";
    case InflateError::OutputShorterThanDeclared: return "output shorter than declared";
  }
  return "";
}

namespace {

constexpr unsigned kMaxCodeBits = 15;
// The literal/length alphabet with the two symbols only the fixed code has.
constexpr unsigned kLitlenSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kCodelenSymbols = 19;
// A dynamic block declares at most 29 + 257 literal/length and 29 + 1
// distance lengths.
constexpr unsigned kMaxHlit = 29;
constexpr unsigned kMaxHdist = 29;
constexpr unsigned kEndOfBlockSymbol = 256;

constexpr unsigned kLitlenBits = 11;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodelenBits = 7;  // code-length codes are at most 7 bits: one level
// Each second-level table serves at least one symbol and spans at most the
// bits left of the longest code.
constexpr std::size_t kLitlenTableSize = (1u << kLitlenBits) + kLitlenSymbols * (1u << (kMaxCodeBits - kLitlenBits));
constexpr std::size_t kDistTableSize = (1u << kDistBits) + kDistSymbols * (1u << (kMaxCodeBits - kDistBits));

// A table entry: bits 0-7 the bits it consumes (code and extra bits, or for
// a link the first level's bits), bits 8-11 the code's own bits (for a link,
// the second level's index bits), bits 12-15 flags, bits 16-31 the value (a
// literal, a length or distance base, a symbol, or where a second level
// starts).
constexpr std::uint32_t kLiteral = 0x8000;
constexpr std::uint32_t kExceptional = 0x4000;  // a link, the end of block, or no symbol to give
constexpr std::uint32_t kLink = 0x2000;
constexpr std::uint32_t kEndOfBlock = 0x1000;
// Exceptional entries without a link or end flag: no code of the table
// (value 0), or a symbol the block may not use (value 1).
constexpr std::uint32_t kNoCode = kExceptional;
constexpr std::uint32_t kBadSymbol = kExceptional | (1u << 16);

constexpr unsigned entry_bits(std::uint32_t e) noexcept { return e & 0xFF; }
constexpr unsigned entry_code_bits(std::uint32_t e) noexcept { return (e >> 8) & 0xF; }
constexpr unsigned entry_value(std::uint32_t e) noexcept { return e >> 16; }
constexpr unsigned entry_extra_bits(std::uint32_t e) noexcept { return entry_bits(e) - entry_code_bits(e); }
constexpr std::uint64_t low_bits(unsigned n) noexcept { return (std::uint64_t{1} << n) - 1; }

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, kCodelenSymbols> kCodelenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each symbol's entry before its code length is added.
constexpr std::array<std::uint32_t, kLitlenSymbols> make_litlen_templates() {
  std::array<std::uint32_t, kLitlenSymbols> t{};
  for (unsigned s = 0; s < 256; ++s) t[s] = kLiteral | (s << 16);
  t[kEndOfBlockSymbol] = kExceptional | kEndOfBlock;
  for (unsigned s = 257; s < 286; ++s) t[s] = (std::uint32_t{kLengthBase[s - 257]} << 16) | kLengthExtra[s - 257];
  t[286] = t[287] = kBadSymbol;
  return t;
}
constexpr std::array<std::uint32_t, kDistSymbols> make_dist_templates() {
  std::array<std::uint32_t, kDistSymbols> t{};
  for (unsigned s = 0; s < 30; ++s) t[s] = (std::uint32_t{kDistBase[s]} << 16) | kDistExtra[s];
  t[30] = t[31] = kBadSymbol;
  return t;
}
constexpr std::array<std::uint32_t, kCodelenSymbols> make_codelen_templates() {
  std::array<std::uint32_t, kCodelenSymbols> t{};
  for (unsigned s = 0; s < kCodelenSymbols; ++s) t[s] = s << 16;
  return t;
}
constexpr auto kLitlenTemplates = make_litlen_templates();
constexpr auto kDistTemplates = make_dist_templates();
constexpr auto kCodelenTemplates = make_codelen_templates();

constexpr std::array<std::uint8_t, 256> make_reversed_bytes() {
  std::array<std::uint8_t, 256> r{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) v |= ((i >> b) & 1u) << (7 - b);
    r[i] = static_cast<std::uint8_t>(v);
  }
  return r;
}
constexpr auto kReversedBytes = make_reversed_bytes();

// The n low bits of code in the opposite order: codes are sent first bit first.
inline unsigned reverse_bits(unsigned code, unsigned n) noexcept {
  unsigned r = (unsigned{kReversedBytes[code & 0xFF]} << 8) | kReversedBytes[(code >> 8) & 0xFF];
  return r >> (16 - n);
}

// Fills a lookup table from code lengths (each 0 to 15). Refuses an
// over-subscribed set; an incomplete one (down to no code at all) is kept,
// its missing patterns marked kNoCode for the decoder to meet.
bool build_table(std::uint32_t* table, unsigned table_bits, const std::uint8_t* lengths, unsigned n,
                 const std::uint32_t* templates) noexcept {
  std::array<std::uint16_t, kMaxCodeBits + 1> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = 2 * left - count[len];
    if (left < 0) return false;
  }
  std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
  std::array<std::uint16_t, kLitlenSymbols> sorted;
  for (unsigned s = 0; s < n; ++s)
    if (lengths[s] != 0) sorted[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  const unsigned coded = n - count[0];

  const unsigned primary = 1u << table_bits;
  std::fill(table, table + primary, kNoCode);
  if (coded == 0) return true;
  unsigned max_len = kMaxCodeBits;
  while (count[max_len] == 0) --max_len;

  auto remaining = count;  // codes of each length not yet placed
  unsigned code = 0;       // the canonical code, first bit highest
  unsigned len = lengths[sorted[0]];
  unsigned link_prefix = ~0u;
  unsigned sub_start = 0;
  unsigned sub_bits = 0;
  unsigned next_free = primary;
  for (unsigned i = 0; i < coded; ++i) {
    const unsigned s = sorted[i];
    if (lengths[s] != len) {
      code <<= lengths[s] - len;
      len = lengths[s];
    }
    if (len <= table_bits) {
      const std::uint32_t e = templates[s] + len + (len << 8);
      for (unsigned k = reverse_bits(code, len); k < primary; k += 1u << len) table[k] = e;
    } else {
      const unsigned prefix = code >> (len - table_bits);
      if (prefix != link_prefix) {
        // A new second level, wide enough for every code that shares this
        // prefix: they come next in canonical order and fill its space
        // unless the set ends incomplete first.
        sub_bits = len - table_bits;
        int space = 1 << sub_bits;
        while (sub_bits + table_bits < max_len) {
          space -= remaining[sub_bits + table_bits];
          if (space <= 0) break;
          ++sub_bits;
          space <<= 1;
        }
        sub_start = next_free;
        next_free += 1u << sub_bits;
        std::fill(table + sub_start, table + next_free, kNoCode);
        table[reverse_bits(prefix, table_bits)] = kExceptional | kLink | (sub_start << 16) | (sub_bits << 8) | table_bits;
        link_prefix = prefix;
      }
      const unsigned low_len = len - table_bits;
      const std::uint32_t e = templates[s] + low_len + (low_len << 8);
      for (unsigned k = reverse_bits(code & ((1u << low_len) - 1), low_len); k < (1u << sub_bits); k += 1u << low_len)
        table[sub_start + k] = e;
    }
    --remaining[len];
    ++code;
  }
  return true;
}

struct CodeTables {
  std::uint32_t litlen[kLitlenTableSize];
  std::uint32_t dist[kDistTableSize];
  std::uint32_t codelen[1u << kCodelenBits];
};

// The fixed code's tables, the same for every block: built once.
const CodeTables& fixed_tables() {
  static const std::unique_ptr<CodeTables> tables = [] {
    auto t = std::make_unique<CodeTables>();
    std::array<std::uint8_t, kLitlenSymbols> lit{};
    std::fill(lit.begin(), lit.begin() + 144, 8);
    std::fill(lit.begin() + 144, lit.begin() + 256, 9);
    std::fill(lit.begin() + 256, lit.begin() + 280, 7);
    std::fill(lit.begin() + 280, lit.end(), 8);
    std::array<std::uint8_t, 30> dist{};
    dist.fill(5);
    build_table(t->litlen, kLitlenBits, lit.data(), kLitlenSymbols, kLitlenTemplates.data());
    build_table(t->dist, kDistBits, dist.data(), 30, kDistTemplates.data());
    return t;
  }();
  return *tables;
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian machines only, as the build targets
}
inline void store64(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The fast loop runs while a whole step's bits can be loaded from the input
// at once and a longest match, copied eight bytes at a time, stays inside
// the output.
constexpr std::ptrdiff_t kFastInputRoom = 8;
constexpr std::ptrdiff_t kMaxMatch = 258;
constexpr std::ptrdiff_t kFastOutputRoom = kMaxMatch + 8;

using Result = std::expected<void, InflateError>;

class Inflater {
 public:
  Inflater(std::span<const std::uint8_t> in, std::span<std::uint8_t> out)
      : in_(in.data()), in_end_(in.data() + in.size()), out_begin_(out.data()), out_(out.data()),
        out_end_(out.data() + out.size()) {}

  Result run() {
    for (;;) {
      std::uint32_t final_block = 0;
      std::uint32_t type = 0;
      if (!take(1, final_block) || !take(2, type)) return fail(InflateError::InputEndsEarly);
      Result r;
      switch (type) {
        case 0: r = stored(); break;
        case 1: {
          const CodeTables& t = fixed_tables();
          r = codes(t.litlen, t.dist);
          break;
        }
        case 2: r = dynamic(); break;
        default: return fail(InflateError::ReservedBlockType);
      }
      if (!r) return r;
      if (final_block) {
        if (out_ != out_end_) return fail(InflateError::OutputShorterThanDeclared);
        return {};
      }
    }
  }

 private:
  static Result fail(InflateError e) { return std::unexpected(e); }

  // Bits held that came from the input, not from the zeros fed past its end.
  unsigned real_bits() const noexcept { return bitsleft_ - 8 * overread_; }
  void consume(unsigned n) noexcept {
    bitbuf_ >>= n;
    bitsleft_ -= n;
  }

  // Tops the buffer up to at least 56 bits. A whole word is loaded while the
  // input holds one; the bits it brings beyond the count are the next
  // input's own, so loading them again later changes nothing. Past the end
  // the buffer takes zero bytes, which real_bits() leaves out.
  void refill() noexcept {
    if (in_end_ - in_ >= 8) {
      bitbuf_ |= load64(in_) << bitsleft_;
      in_ += (63 - bitsleft_) >> 3;
      bitsleft_ |= 56;
      return;
    }
    while (bitsleft_ < 56) {
      if (in_ != in_end_)
        bitbuf_ |= std::uint64_t{*in_++} << bitsleft_;
      else
        ++overread_;
      bitsleft_ += 8;
    }
  }

  // n (at most 32) bits the stream must hold.
  bool take(unsigned n, std::uint32_t& v) noexcept {
    if (bitsleft_ < n) refill();
    if (real_bits() < n) return false;
    v = static_cast<std::uint32_t>(bitbuf_ & low_bits(n));
    consume(n);
    return true;
  }

  // The next symbol's entry, its code consumed, checked against the end of
  // the input. A bit-by-bit decoder reads 15 bits before it gives up on a
  // pattern the code lacks, so that is the input such a pattern needs.
  Result decode(const std::uint32_t* table, unsigned table_bits, std::uint32_t& entry) noexcept {
    if (bitsleft_ < 2 * kMaxCodeBits) refill();
    const unsigned real = real_bits();
    std::uint32_t e = table[bitbuf_ & low_bits(table_bits)];
    unsigned first = 0;
    if (e & kLink) {
      first = table_bits;
      e = table[entry_value(e) + ((bitbuf_ >> table_bits) & low_bits(entry_code_bits(e)))];
    }
    if ((e & (kExceptional | kLink | kEndOfBlock)) == kExceptional && entry_value(e) == 0)
      return fail(real >= kMaxCodeBits ? InflateError::CodeNotInTable : InflateError::InputEndsEarly);
    const unsigned n = first + entry_code_bits(e);
    if (n > real) return fail(InflateError::InputEndsEarly);
    consume(n);
    entry = e;
    return {};
  }

  Result stored() {
    // Back to the byte after the last one a bit was taken from.
    const unsigned real = real_bits();
    in_ -= real >> 3;
    bitbuf_ = 0;
    bitsleft_ = 0;
    overread_ = 0;
    if (in_end_ - in_ < 4) return fail(InflateError::InputEndsEarly);
    const unsigned len = in_[0] | (unsigned{in_[1]} << 8);
    const unsigned nlen = in_[2] | (unsigned{in_[3]} << 8);
    in_ += 4;
    if ((len ^ nlen) != 0xFFFF) return fail(InflateError::StoredLengthCheck);
    if (static_cast<std::size_t>(in_end_ - in_) < len) return fail(InflateError::InputEndsEarly);
    if (static_cast<std::size_t>(out_end_ - out_) < len) return fail(InflateError::MoreOutputThanDeclared);
    if (len != 0) std::memcpy(out_, in_, len);
    out_ += len;
    in_ += len;
    return {};
  }

  Result dynamic() {
    if (!dynamic_) dynamic_ = std::make_unique<CodeTables>();
    CodeTables& t = *dynamic_;
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!take(5, hlit) || !take(5, hdist) || !take(4, hclen)) return fail(InflateError::InputEndsEarly);
    if (hlit > kMaxHlit || hdist > kMaxHdist) return fail(InflateError::TooManyCodes);
    const unsigned nlen = hlit + 257;
    const unsigned ndist = hdist + 1;

    std::array<std::uint8_t, kCodelenSymbols> codelen_lengths{};
    for (unsigned i = 0; i < hclen + 4; ++i) {
      std::uint32_t v = 0;
      if (!take(3, v)) return fail(InflateError::InputEndsEarly);
      codelen_lengths[kCodelenOrder[i]] = static_cast<std::uint8_t>(v);
    }
    if (!build_table(t.codelen, kCodelenBits, codelen_lengths.data(), kCodelenSymbols, kCodelenTemplates.data()))
      return fail(InflateError::OverSubscribed);

    // The literal/length lengths and then the distance lengths, in one list
    // that a repeat may cross.
    std::array<std::uint8_t, kLitlenSymbols + kDistSymbols> lengths{};
    const unsigned total = nlen + ndist;
    unsigned index = 0;
    while (index < total) {
      std::uint32_t e = 0;
      if (auto r = decode(t.codelen, kCodelenBits, e); !r) return r;
      const unsigned sym = entry_value(e);
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat = 0;
      if (sym == 16) {
        if (index == 0) return fail(InflateError::RepeatWithNoPrevious);
        value = lengths[index - 1];
        if (!take(2, repeat)) return fail(InflateError::InputEndsEarly);
        repeat += 3;
      } else if (sym == 17) {
        if (!take(3, repeat)) return fail(InflateError::InputEndsEarly);
        repeat += 3;
      } else {
        if (!take(7, repeat)) return fail(InflateError::InputEndsEarly);
        repeat += 11;
      }
      if (index + repeat > total) return fail(InflateError::RepeatPastTable);
      std::fill_n(lengths.begin() + index, repeat, value);
      index += repeat;
    }
    if (lengths[kEndOfBlockSymbol] == 0) return fail(InflateError::NoEndOfBlock);
    if (!build_table(t.litlen, kLitlenBits, lengths.data(), nlen, kLitlenTemplates.data()) ||
        !build_table(t.dist, kDistBits, lengths.data() + nlen, ndist, kDistTemplates.data()))
      return fail(InflateError::OverSubscribed);
    return codes(t.litlen, t.dist);
  }

  // Copies a match whose bytes the fast loop's room allows to overrun by up
  // to seven: whatever lands past the match is written over later.
  static std::uint8_t* copy_match(std::uint8_t* out, std::size_t dist, std::size_t len) noexcept {
    const std::uint8_t* src = out - dist;
    std::uint8_t* const end = out + len;
    if (dist >= 8) {
      do {
        store64(out, load64(src));
        out += 8;
        src += 8;
      } while (out < end);
    } else if (dist == 1) {
      const std::uint64_t v = std::uint64_t{*src} * 0x0101010101010101ull;
      do {
        store64(out, v);
        out += 8;
      } while (out < end);
    } else {
      do *out++ = *src++;
      while (out < end);
    }
    return end;
  }

  // The symbols of one block up to its end-of-block code.
  Result codes(const std::uint32_t* litlen, const std::uint32_t* dist) {
    if (auto r = fast_codes(litlen, dist); !r || block_done_) {
      block_done_ = false;
      return r;
    }
    return careful_codes(litlen, dist);
  }

  // The bulk of a block: every step has the input and output room it could
  // use, so only the code tables can refuse it. A step takes at most
  // 15 + 5 bits for a length and 15 + 13 for its distance, fewer than one
  // refill brings.
  Result fast_codes(const std::uint32_t* litlen, const std::uint32_t* dist) {
    std::uint64_t bitbuf = bitbuf_;
    unsigned bitsleft = bitsleft_;
    const std::uint8_t* in = in_;
    std::uint8_t* out = out_;
    Result result;
    auto save = [&] {
      bitbuf_ = bitbuf;
      bitsleft_ = bitsleft;
      in_ = in;
      out_ = out;
    };
    while (in_end_ - in >= kFastInputRoom && out_end_ - out >= kFastOutputRoom) {
      bitbuf |= load64(in) << bitsleft;
      in += (63 - bitsleft) >> 3;
      bitsleft |= 56;

      std::uint32_t e = litlen[bitbuf & low_bits(kLitlenBits)];
      if (e & kLiteral) {
        bitbuf >>= entry_bits(e);
        bitsleft -= entry_bits(e);
        *out++ = static_cast<std::uint8_t>(entry_value(e));
        // A second literal fits in the bits left (at least 41).
        e = litlen[bitbuf & low_bits(kLitlenBits)];
        if (!(e & kLiteral)) continue;
        bitbuf >>= entry_bits(e);
        bitsleft -= entry_bits(e);
        *out++ = static_cast<std::uint8_t>(entry_value(e));
        continue;
      }
      if (e & kExceptional) {
        if (e & kLink) {
          bitbuf >>= kLitlenBits;
          bitsleft -= kLitlenBits;
          e = litlen[entry_value(e) + (bitbuf & low_bits(entry_code_bits(e)))];
          if (e & kLiteral) {
            bitbuf >>= entry_bits(e);
            bitsleft -= entry_bits(e);
            *out++ = static_cast<std::uint8_t>(entry_value(e));
            continue;
          }
        }
        if (e & kExceptional) {
          if (e & kEndOfBlock) {
            bitbuf >>= entry_bits(e);
            bitsleft -= entry_bits(e);
            block_done_ = true;
          } else {
            result = fail(entry_value(e) == 0 ? InflateError::CodeNotInTable : InflateError::BadLengthSymbol);
          }
          save();
          return result;
        }
      }
      const std::size_t len = entry_value(e) + ((bitbuf & low_bits(entry_bits(e))) >> entry_code_bits(e));
      bitbuf >>= entry_bits(e);
      bitsleft -= entry_bits(e);

      std::uint32_t d = dist[bitbuf & low_bits(kDistBits)];
      if (d & kExceptional) {
        if (d & kLink) {
          bitbuf >>= kDistBits;
          bitsleft -= kDistBits;
          d = dist[entry_value(d) + (bitbuf & low_bits(entry_code_bits(d)))];
        }
        if (d & kExceptional) {
          save();
          return fail(entry_value(d) == 0 ? InflateError::CodeNotInTable : InflateError::BadDistanceSymbol);
        }
      }
      const std::size_t distance = entry_value(d) + ((bitbuf & low_bits(entry_bits(d))) >> entry_code_bits(d));
      bitbuf >>= entry_bits(d);
      bitsleft -= entry_bits(d);
      if (distance > static_cast<std::size_t>(out - out_begin_)) {
        save();
        return fail(InflateError::DistanceTooFarBack);
      }
      out = copy_match(out, distance, len);
    }
    save();
    return result;
  }

  // The end of a block near the end of the input or of the output: each
  // step checked in the order the format gives.
  Result careful_codes(const std::uint32_t* litlen, const std::uint32_t* dist) {
    for (;;) {
      std::uint32_t e = 0;
      if (auto r = decode(litlen, kLitlenBits, e); !r) return r;
      if (e & kLiteral) {
        if (out_ == out_end_) return fail(InflateError::MoreOutputThanDeclared);
        *out_++ = static_cast<std::uint8_t>(entry_value(e));
        continue;
      }
      if (e & kExceptional) {
        if (e & kEndOfBlock) return {};
        return fail(InflateError::BadLengthSymbol);
      }
      std::uint32_t extra = 0;
      if (!take(entry_extra_bits(e), extra)) return fail(InflateError::InputEndsEarly);
      const std::size_t len = entry_value(e) + extra;
      std::uint32_t d = 0;
      if (auto r = decode(dist, kDistBits, d); !r) return r;
      if (d & kExceptional) return fail(InflateError::BadDistanceSymbol);
      if (!take(entry_extra_bits(d), extra)) return fail(InflateError::InputEndsEarly);
      const std::size_t distance = entry_value(d) + extra;
      if (distance > static_cast<std::size_t>(out_ - out_begin_)) return fail(InflateError::DistanceTooFarBack);
      if (len > static_cast<std::size_t>(out_end_ - out_)) return fail(InflateError::MoreOutputThanDeclared);
      const std::uint8_t* src = out_ - distance;
      for (std::size_t i = 0; i < len; ++i) out_[i] = src[i];
      out_ += len;
    }
  }

  std::uint64_t bitbuf_ = 0;
  unsigned bitsleft_ = 0;
  unsigned overread_ = 0;  // zero bytes fed past the end of the input
  bool block_done_ = false;
  const std::uint8_t* in_;
  const std::uint8_t* const in_end_;
  std::uint8_t* const out_begin_;
  std::uint8_t* out_;
  std::uint8_t* const out_end_;
  std::unique_ptr<CodeTables> dynamic_;  // made at the first dynamic block
};

}  // namespace

std::expected<void, InflateError> inflate_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return Inflater(in, out).run();
}

std::expected<std::vector<std::uint8_t>, InflateError> inflate(std::span<const std::uint8_t> in,
                                                               std::size_t declared) {
  std::vector<std::uint8_t> out(declared);
  if (auto r = inflate_into(in, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace core::update::zip
