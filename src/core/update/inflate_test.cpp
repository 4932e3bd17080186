/*
 * Checks the table-driven decoder in three ways: on streams assembled bit by bit with a known
 * answer, on streams packed by zlib, and on cut, damaged or random input. For the last kind no
 * answer is written down; the bit-by-bit decoder supplies it, and expect_same_as_reference demands
 * the same bytes or the same refusal from both. BitWriter and Dynamic build the streams by hand,
 * while the corpus functions supply plain data to compress. Random generators have fixed seeds, so
 * a failing round can be run again.
 */
#include "core/update/inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/update/inflate_reference.hpp"

namespace core::update::zip::brindle_case_core_update_inflate_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a DEFLATE bit stream: values first bit lowest, Huffman codes first
// bit highest.
class BitWriter {
 public:
  BitWriter& bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1u);
    return *this;
  }
  // The two orders matter: bits(6, 3) sends 0, 1, 1 while code(6, 3) sends 1, 1, 0. A Huffman code
  // sent through bits would reach the decoder reversed.
  BitWriter& code(std::uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) bit((code >> i) & 1u);
    return *this;
  }
  BitWriter& bytes(const Bytes& b) {
    align();
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // Writes nothing itself. With nbits_ at 0 the next bit opens a new byte, and the unused high
  // bits of the last one stay 0.
  BitWriter& align() {
    nbits_ = 0;
    return *this;
  }
  // The fixed code's symbols.
  BitWriter& fixed_literal(unsigned sym) {
    // The four ranges follow the fixed code's lengths of 8, 9, 7 and 8 bits. 'a' is 97, so it goes
    // out as 0x30 + 97 = 0x91; symbol 286 becomes 0xC0 + 6 = 0xC6.
    if (sym < 144) return code(0x30 + sym, 8);
    if (sym < 256) return code(0x190 + sym - 144, 9);
    if (sym < 280) return code(sym - 256, 7);
    return code(0xC0 + sym - 280, 8);
  }
  // Takes 30 and 31 as well, five-bit patterns that stand for no distance, so that refusals can be
  // provoked.
  BitWriter& fixed_distance(unsigned sym) { return code(sym, 5); }
  // Returns a copy padded with zero bits to a whole byte. Decoders can read that padding as data,
  // which several cases below depend on.
  Bytes done() const { return out_; }

 private:
  void bit(unsigned b) {
    if (nbits_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(b << nbits_);
    nbits_ = (nbits_ + 1) % 8;
  }
  Bytes out_;
  unsigned nbits_ = 0;
};

// The canonical codes of a list of lengths, as RFC 1951 assigns them.
std::vector<std::uint32_t> canonical(const std::vector<unsigned>& lengths) {
  unsigned count[16] = {};
  for (auto l : lengths) ++count[l];
  // Symbols without a code must not shift the first code of length 1. With lengths 1, 2, 2 the
  // loop then gives the codes 0, 2 and 3.
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// A dynamic block header whose code-length code gives every length symbol
// used a 5-bit code (symbols 0-15, 16, 17, 18 all present: 19 codes of
// length 5 are not over-subscribed).
struct Dynamic {
  BitWriter& w;
  std::vector<unsigned> cl_lengths = std::vector<unsigned>(19, 5);
  // Must stay declared after cl_lengths, since members are initialized in that order. With all 19
  // lengths at 5, each symbol's code equals its own number.
  std::vector<std::uint32_t> cl_codes = canonical(cl_lengths);

  // BFINAL, BTYPE 2, HLIT, HDIST, HCLEN = 15 (all 19 code-length lengths).
  void header(bool final_block, unsigned hlit, unsigned hdist) {
    // hlit and hdist are the raw header fields: hlit 1 announces 258 literal lengths and hdist 4
    // announces five distance lengths. The caller must then write exactly that many.
    static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final_block, 1).bits(2, 2).bits(hlit, 5).bits(hdist, 5).bits(15, 4);
    for (unsigned i = 0; i < 19; ++i) w.bits(cl_lengths[kOrder[i]], 3);
  }
  void length_symbol(unsigned sym) { w.code(cl_codes[sym], cl_lengths[sym]); }
  // Lengths written one by one (no repeats).
  void lengths(const std::vector<unsigned>& ls) {
    for (auto l : ls) length_symbol(l);
  }
};

// n has to match the header's hlit + 257, and each symbol in set must be below n. The default fits
// hlit 0; a block that uses length symbol 257 needs 258.
std::vector<unsigned> litlen_lengths_with(std::initializer_list<std::pair<unsigned, unsigned>> set, unsigned n = 257) {
  std::vector<unsigned> ls(n, 0);
  for (auto [sym, len] : set) ls[sym] = len;
  return ls;
}

// What zlib's raw inflate gives, as a text of our own for a refusal.
std::expected<Bytes, std::string> zlib_inflate(const Bytes& in, std::size_t size) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return std::unexpected("init");
  // The extra byte gives zlib a real buffer even for size 0, and lets a stream that yields one
  // byte too many show up as a longer result.
  Bytes out(size + 1);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // Argument-dependent lookup finds zlib's function here, because z_stream belongs to the global
  // namespace; the decoder under test cannot take these arguments.
  int rc = inflate(&s, Z_FINISH);
  const std::size_t produced = out.size() - s.avail_out;
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::unexpected(s.msg ? s.msg : "zlib " + std::to_string(rc));
  out.resize(produced);
  return out;
}

Bytes zlib_deflate(const Bytes& data, int level, int window, int strategy) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -window, 8, strategy), Z_OK);
  // The single Z_FINISH call below can reach Z_STREAM_END only if all output fits. deflateBound
  // needs the initialized stream, so it comes after deflateInit2.
  Bytes out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

std::string describe(const std::expected<Bytes, InflateError>& r) {
  if (r) return "ok, " + std::to_string(r->size()) + " bytes";
  return std::string(to_string(r.error()));
}

// The shipped decoder against the bit-by-bit one: the same bytes or the same refusal.
void expect_same_as_reference(const Bytes& in, std::size_t declared) {
  // ASSERT macros need a void function and leave only that function. A caller that should stop as
  // well has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  auto ours = inflate(in, declared);
  auto ref = reference::inflate(in, declared);
  ASSERT_EQ(ours.has_value(), ref.has_value()) << describe(ours) << " vs " << describe(ref);
  if (ours)
    ASSERT_TRUE(*ours == *ref);
  else
    ASSERT_EQ(to_string(ours.error()), to_string(ref.error()));
}

// A mismatch is recorded as a failure but does not stop the caller, which still gets the
// table-driven decoder's result to check.
std::expected<Bytes, InflateError> both(const Bytes& in, std::size_t declared) {
  expect_same_as_reference(in, declared);
  return inflate(in, declared);
}

// Words drawn from a short list repeat often, giving the compressor many matches. The final resize
// may cut the last word.
Bytes text_corpus(std::size_t n) {
  static const char* words[] = {"the ",   "guild ",  "channel ", "message ", "voice ", "of ",  "and ",
                                "host ",  "pinned ", "update ",  "profile ", "a ",     "to ",  "in ",
                                "is ",    "server ", "invite ",  "role ",    "\n",     ", ",   "Brindle "};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(n);
  return out;
}

Bytes random_corpus(std::size_t n, unsigned seed = 11) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Runs of 1 to 2000 equal bytes. Many exceed 258, the longest match DEFLATE can express, so one
// run takes several matches.
Bytes runs_corpus(std::size_t n) {
  Bytes out;
  std::mt19937 rng(3);
  while (out.size() < n) out.insert(out.end(), 1 + rng() % 2000, static_cast<std::uint8_t>(rng() % 4));
  out.resize(n);
  return out;
}

// A program binary: this test program's own first bytes.
Bytes program_corpus(std::size_t n) {
  // If the path cannot be opened the corpus is simply empty. Its bytes change with every different
  // build of the program, so a failure on it may not recur after a rebuild.
  std::ifstream f("/proc/self/exe", std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (out.size() > n) out.resize(n);
  return out;
}

TEST(Inflate, EachRefusalFromAHandBuiltStream) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t declared;
    InflateError want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty input", {}, 0, InflateError::InputEndsEarly});
  // One bit still makes a whole byte. The zero padding reads as block type 0, and the input ends
  // where LEN should be.
  cases.push_back({"header cut after BFINAL", BitWriter().bits(1, 1).done(), 0, InflateError::InputEndsEarly});
  cases.push_back({"stored LEN without NLEN", {0x01, 0x00, 0x00}, 0, InflateError::InputEndsEarly});
  // NLEN reads as 0xFEFD, and 0x0002 ^ 0xFEFD is 0xFEFF rather than 0xFFFF.
  cases.push_back({"NLEN not the complement", {0x01, 0x02, 0x00, 0xFD, 0xFE, 'a', 'b'}, 2,
                   InflateError::StoredLengthCheck});
  cases.push_back({"stored data cut", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}, 3, InflateError::InputEndsEarly});
  cases.push_back({"stored block over the declared size", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'a', 'b'}, 1,
                   InflateError::MoreOutputThanDeclared});
  cases.push_back({"reserved block type", BitWriter().bits(1, 1).bits(3, 2).done(), 0,
                   InflateError::ReservedBlockType});
  // HCLEN is written too, because the reference reads all three counts before it judges them; a
  // shorter header would be refused as cut.
  cases.push_back({"HLIT 30", BitWriter().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).done(), 0,
                   InflateError::TooManyCodes});
  cases.push_back({"HDIST 30", BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(0, 4).done(), 0,
                   InflateError::TooManyCodes});
  {
    BitWriter w;
    Dynamic d{w};
    d.header(true, 0, 0);
    d.length_symbol(16);
    w.bits(0, 2);
    cases.push_back({"first length a repeat", w.done(), 0, InflateError::RepeatWithNoPrevious});
  }
  {
    BitWriter w;
    Dynamic d{w};
    d.header(true, 0, 0);  // 257 + 1 lengths
    d.length_symbol(18);
    w.bits(127, 7);  // 138 zeros
    d.length_symbol(18);
    w.bits(127, 7);  // 276 > 258
    cases.push_back({"zeros past the table", w.done(), 0, InflateError::RepeatPastTable});
  }
  {
    BitWriter w;
    Dynamic d{w};
    d.header(true, 0, 0);
    // 'a' and 'b' alone form a complete code, so the missing length of 256 is all there is to
    // refuse.
    auto ls = litlen_lengths_with({{'a', 1}, {'b', 1}});
    ls.push_back(1);  // the distance code
    d.lengths(ls);
    cases.push_back({"symbol 256 without a code", w.done(), 0, InflateError::NoEndOfBlock});
  }
  {
    // Three code-length codes of one bit.
    BitWriter w;
    // HCLEN 0 sends four lengths, in the order 16, 17, 18, 0.
    w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4);
    w.bits(1, 3).bits(1, 3).bits(1, 3).bits(0, 3);
    cases.push_back({"over-subscribed code-length code", w.done(), 0, InflateError::OverSubscribed});
  }
  {
    BitWriter w;
    Dynamic d{w};
    d.header(true, 0, 0);
    // 256 gets a length here so that the end-of-block check passes and the table build itself is
    // reached.
    auto ls = litlen_lengths_with({{'a', 1}, {'b', 1}, {256, 1}});
    ls.push_back(1);
    d.lengths(ls);
    cases.push_back({"over-subscribed literal code", w.done(), 0, InflateError::OverSubscribed});
  }
  {
    // The fixed distance code has 30 of its 32 five-bit patterns.
    BitWriter w;
    // These 23 bits fill three bytes with one bit of padding. The distance decode finds 5 + 1 = 6
    // bits, short of the 15 it wants; the two bytes added below raise that to 22.
    w.bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal(257).fixed_distance(30);
    Bytes s = w.done();
    cases.push_back({"fixed distance pattern 30, cut", s, 4, InflateError::InputEndsEarly});
    // A bit-by-bit decoder reads 15 bits before it gives up on a pattern.
    s.insert(s.end(), 2, 0);
    cases.push_back({"fixed distance pattern 30", s, 4, InflateError::CodeNotInTable});
  }
  {
    BitWriter w;
    w.bits(1, 1).bits(1, 2).fixed_literal(286);
    cases.push_back({"fixed symbol 286", w.done(), 0, InflateError::BadLengthSymbol});
  }
  {
    BitWriter w;
    w.bits(1, 1).bits(1, 2).fixed_literal(287);
    cases.push_back({"fixed symbol 287", w.done(), 0, InflateError::BadLengthSymbol});
  }
  {
    BitWriter w;
    // Distance symbol 1 means distance 2. The declared size has room for 1 + 3 bytes, so the
    // distance is the one thing wrong.
    w.bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal(257).fixed_distance(1).fixed_literal(256);
    cases.push_back({"distance 2 after one byte", w.done(), 4, InflateError::DistanceTooFarBack});
  }
  cases.push_back({"empty stored block, one byte declared", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 1,
                   InflateError::OutputShorterThanDeclared});
  {
    BitWriter w;
    // One stream serves two cases: the second literal overflows a size of 1, and the end of the
    // block falls short of 3.
    w.bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal('b').fixed_literal(256);
    cases.push_back({"two literals, one declared", w.done(), 1, InflateError::MoreOutputThanDeclared});
    cases.push_back({"two literals, three declared", w.done(), 3, InflateError::OutputShorterThanDeclared});
  }
  {
    BitWriter w;
    // Symbol 258 is a match of length 4, so 1 + 4 = 5 bytes would be needed.
    w.bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal(258).fixed_distance(0).fixed_literal(256);
    cases.push_back({"a match one byte past the declared size", w.done(), 4, InflateError::MoreOutputThanDeclared});
  }
  {
    // Not final, and nothing follows.
    BitWriter w;
    // Ten bits leave six of padding, which read as the header of another block, a stored one. Its
    // missing LEN is what ends the input.
    w.bits(0, 1).bits(1, 2).fixed_literal(256);
    cases.push_back({"no final block", w.done(), 0, InflateError::InputEndsEarly});
  }
  {
    // A literal code cut in its middle.
    Bytes s = BitWriter().bits(1, 1).bits(1, 2).fixed_literal(200).done();
    // The header and the nine-bit code take 12 bits. Dropping the second byte leaves five bits of
    // the code.
    s.pop_back();
    cases.push_back({"code cut", s, 1, InflateError::InputEndsEarly});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = both(c.stream, c.declared);
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error(), c.want) << to_string(r.error());
  }
}

TEST(Inflate, AcceptedEdgeStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    Bytes want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty stored final block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, {}});
  cases.push_back({"garbage after the final block", {0x01, 0x01, 0x00, 0xFE, 0xFF, 'x', 0xFF, 0x07, 0x13}, {'x'}});
  {
    BitWriter w;
    // Symbol 285 stands for length 258 with no extra bits, so the output is 1 + 258 bytes.
    w.bits(1, 1).bits(1, 2).fixed_literal('z').fixed_literal(285).fixed_distance(0).fixed_literal(256);
    cases.push_back({"distance 1, length 258", w.done(), Bytes(259, 'z')});
  }
  {
    BitWriter w;
    // The match has length 3 but distance 2, so its last byte is one it wrote itself.
    w.bits(1, 1).bits(1, 2).fixed_literal('a').fixed_literal('b').fixed_literal(257).fixed_distance(1);
    w.fixed_literal(256);
    cases.push_back({"distance equal to the output so far", w.done(), {'a', 'b', 'a', 'b', 'a'}});
  }
  {
    // A stored block, a fixed one and a dynamic one, the match of the last
    // reaching back into the first.
    BitWriter w;
    // 0xFFFC is the complement of the length 3. align closes the byte holding the three header
    // bits, as a stored block's LEN starts on a byte boundary.
    w.bits(0, 1).bits(0, 2).align().bits(3, 16).bits(0xFFFC, 16).bytes({'a', 'b', 'c'});
    w.bits(0, 1).bits(1, 2).fixed_literal('d').fixed_literal(256);
    Dynamic d{w};
    d.header(true, 1, 4);
    auto ls = litlen_lengths_with({{'e', 2}, {256, 2}, {257, 1}}, 258);
    ls.insert(ls.end(), {0, 0, 0, 0, 1});  // distance symbol 4 (5 and one extra bit) only
    d.lengths(ls);
    // The literal and distance lengths form separate codes, so canonical gets the first 258 alone.
    // After 'e' the output has five bytes, and distance 5 reaches back to 'a'.
    auto lit = canonical(std::vector<unsigned>(ls.begin(), ls.begin() + 258));
    w.code(lit['e'], 2).code(lit[257], 1).code(0, 1).bits(0, 1).code(lit[256], 2);
    cases.push_back({"three block types", w.done(), {'a', 'b', 'c', 'd', 'e', 'a', 'b', 'c'}});
  }
  {
    // Only one distance code, one bit long: incomplete, and fine while the
    // stream uses it.
    BitWriter w;
    Dynamic d{w};
    d.header(true, 1, 0);
    auto ls = litlen_lengths_with({{'q', 1}, {256, 2}, {257, 2}}, 258);
    ls.push_back(1);
    d.lengths(ls);
    auto lit = canonical(std::vector<unsigned>(ls.begin(), ls.end() - 1));
    // One literal and two matches of length 3 at distance 1 make 1 + 3 + 3 = 7 bytes.
    w.code(lit['q'], 1).code(lit[257], 2).code(0, 1).code(lit[257], 2).code(0, 1).code(lit[256], 2);
    cases.push_back({"one one-bit distance code", w.done(), Bytes(7, 'q')});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = both(c.stream, c.want.size());
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Inflate, MissingPatternOfAnIncompleteCode) {
  // One distance code of one bit ('0'); the stream then sends '1'.
  BitWriter w;
  Dynamic d{w};
  d.header(true, 1, 0);
  auto ls = litlen_lengths_with({{'q', 1}, {256, 2}, {257, 2}}, 258);
  ls.push_back(1);
  d.lengths(ls);
  auto lit = canonical(std::vector<unsigned>(ls.begin(), ls.end() - 1));
  // The last bit is the unassigned distance pattern. With the padding behind it fewer than 15 bits
  // remain, so the first attempt runs out of input.
  w.code(lit['q'], 1).code(lit[257], 2).code(1, 1);
  Bytes s = w.done();
  // The bit-by-bit decoder reads 15 bits before it gives up on a pattern.
  auto cut = both(s, 4);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), InflateError::InputEndsEarly);
  s.insert(s.end(), 2, 0);
  auto whole = both(s, 4);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), InflateError::CodeNotInTable);
}

TEST(Inflate, IncompleteCodeThatZlibRefuses) {
  // Two two-bit distance codes: half the code space. zlib wants every
  // distance code set complete but a single one; this reader accepts it.
  BitWriter w;
  Dynamic d{w};
  d.header(true, 1, 1);  // two distance lengths
  auto ls = litlen_lengths_with({{'r', 1}, {256, 2}, {257, 2}}, 258);
  ls.push_back(2);
  ls.push_back(2);
  d.lengths(ls);
  auto lit = canonical(std::vector<unsigned>(ls.begin(), ls.end() - 2));
  auto dist = canonical({2, 2});
  // The literal and one match of length 3 at distance 1 give the four bytes. The second distance
  // code exists but is not used.
  w.code(lit['r'], 1).code(lit[257], 2).code(dist[0], 2).code(lit[256], 2);
  const Bytes s = w.done();
  auto r = both(s, 4);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, Bytes(4, 'r'));
  EXPECT_FALSE(zlib_inflate(s, 4));
}

TEST(Inflate, ReferenceRefusesCodesItsTablesCannotHold) {
  // Neither text comes from a stream: Huffman::build never makes such a
  // table, and a dynamic block has at most 30 distance codes. A table made
  // by hand reaches them.
  reference::Huffman short_list;
  // Claims two one-bit codes but holds one symbol, so pattern 1 points past the list.
  short_list.count[1] = 2;
  short_list.symbol = {'a'};
  reference::Huffman far_symbol;
  far_symbol.count[1] = 1;
  far_symbol.symbol = {30};
  std::vector<std::uint8_t> lengths(258, 0);
  lengths[257] = 1;
  lengths[256] = 1;
  auto lengths_only = reference::Huffman::build(lengths);
  ASSERT_TRUE(lengths_only);
  {
    // The first bit, 0, decodes to 'a' and is output before the second one fails.
    const Bytes in = {0x02};  // second bit: the pattern with no symbol
    reference::BitReader r{in};
    reference::Output out{{}, 4};
    auto res = reference::inflate_codes(r, out, short_list, far_symbol);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), InflateError::BadCode);
  }
  {
    // 257's code is '1'; the distance code '0' gives symbol 30.
    const Bytes in = {0x01};
    reference::BitReader r{in};
    reference::Output out{{'x'}, 8};
    auto res = reference::inflate_codes(r, out, *lengths_only, far_symbol);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), InflateError::BadDistanceSymbol);
  }
}

struct Corpus {
  const char* name;
  Bytes data;
};

std::vector<Corpus> corpora() {
  // Text, random data and runs are each larger than DEFLATE's 32768-byte window, so matches cannot
  // reach back to the start throughout.
  return {{"text", text_corpus(120'000)},
          {"program", program_corpus(150'000)},
          {"random", random_corpus(40'000)},
          {"runs", runs_corpus(100'000)},
          {"empty", {}}};
}

TEST(Inflate, ZlibStreamsDecodeToTheirBytes) {
  struct Setting {
    int level;
    int window;
    int strategy;
  };
  std::vector<Setting> settings;
  // Level 0 stores the data uncompressed, which exercises stored blocks on every corpus.
  for (int level = 0; level <= 9; ++level) settings.push_back({level, 15, Z_DEFAULT_STRATEGY});
  for (int window = 9; window < 15; ++window) settings.push_back({6, window, Z_DEFAULT_STRATEGY});
  for (int window : {9, 12}) settings.push_back({9, window, Z_DEFAULT_STRATEGY});
  settings.push_back({Z_DEFAULT_COMPRESSION, 15, Z_DEFAULT_STRATEGY});
  // Z_HUFFMAN_ONLY produces no matches, Z_RLE limits them to distance 1, and Z_FIXED rules out
  // dynamic blocks.
  for (int strategy : {Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) settings.push_back({6, 15, strategy});
  settings.push_back({1, 9, Z_FIXED});

  for (const auto& corpus : corpora()) {
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(corpus.name) + " level " + std::to_string(s.level) + " window " +
                   std::to_string(s.window) + " strategy " + std::to_string(s.strategy));
      const Bytes packed = zlib_deflate(corpus.data, s.level, s.window, s.strategy);
      auto ours = inflate(packed, corpus.data.size());
      ASSERT_TRUE(ours) << describe(ours);
      ASSERT_TRUE(*ours == corpus.data);
      // Shows that the packed stream itself is sound, so a failure above points to the decoder.
      auto theirs = zlib_inflate(packed, corpus.data.size());
      ASSERT_TRUE(theirs && *theirs == corpus.data);
      ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(packed, corpus.data.size()));
      // A declared size one off either way, met near the end of the output.
      if (!corpus.data.empty()) {
        // Left out for the empty corpus, where size() - 1 would wrap around to the largest size_t.
        ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(packed, corpus.data.size() - 1));
      }
      ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(packed, corpus.data.size() + 1));
    }
  }
}

// A stream of every block type with short and long codes, for the cut and
// damaged streams below.
Bytes mixed_fixture(Bytes& plain) {
  // plain is an output: feed appends each piece to it while compressing, so it ends as the
  // expected decode. deflateParams switches level and strategy between pieces, after each one has
  // been flushed.
  Bytes text = text_corpus(3000);
  Bytes bin = program_corpus(2000);
  Bytes rnd = random_corpus(300, 5);
  plain.clear();
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // At most 3000 + 300 + 500 + 2000 = 5800 bytes go in, so the buffer has ample room for each
  // deflate call to take its whole piece.
  Bytes out(20000);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  auto feed = [&](const Bytes& b, int flush) {
    plain.insert(plain.end(), b.begin(), b.end());
    s.next_in = const_cast<Bytef*>(b.data());
    s.avail_in = static_cast<uInt>(b.size());
    deflate(&s, flush);
  };
  // A full flush also resets the match history, so later blocks do not refer back into this text.
  feed(text, Z_FULL_FLUSH);
  deflateParams(&s, 0, Z_DEFAULT_STRATEGY);
  feed(rnd, Z_SYNC_FLUSH);
  deflateParams(&s, 6, Z_FIXED);
  // Z_BLOCK ends the block without aligning to a byte, so the next one can start in the middle of
  // a byte.
  feed(text_corpus(500), Z_BLOCK);
  deflateParams(&s, 9, Z_DEFAULT_STRATEGY);
  feed(bin, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

TEST(Inflate, EveryPrefixOfAStreamIsRefusedAsTheReferenceRefusesIt) {
  Bytes plain;
  const Bytes packed = mixed_fixture(plain);
  {
    // The uncut stream must decode first; otherwise every refusal below could come from a bad
    // fixture.
    auto whole = both(packed, plain.size());
    ASSERT_TRUE(whole) << describe(whole);
    ASSERT_TRUE(*whole == plain);
  }
  for (std::size_t n = 0; n < packed.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = inflate(cut, plain.size());
    // The stream's last byte may hold nothing but padding after the final block.
    if (r) {
      // Success is accepted for one prefix alone, the one that lacks just the last byte. Any
      // earlier success means the decoder missed the end of its input.
      EXPECT_EQ(n, packed.size() - 1);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(cut, plain.size()));
  }
}

TEST(Inflate, DamagedStreamsAreRefusedAsTheReferenceRefusesThem) {
  Bytes plain;
  const Bytes packed = mixed_fixture(plain);
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = packed;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Flips one to four single bits. Two flips can hit the same bit and cancel out, and a damaged
    // stream may still decode; the test asks for agreement, not for a refusal.
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE("round " + std::to_string(round));
    // Every third round declares the true size, so the damage decides the outcome. The others draw
    // from 0 to plain.size() + 99, mixing size refusals with the damage.
    const std::size_t declared = round % 3 == 0 ? plain.size() : rng() % (plain.size() + 100);
    ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(damaged, declared));
  }
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("random stream " + std::to_string(round));
    // The round number is the seed, so each of these streams of 1 to 64 bytes has its own content.
    const Bytes junk = random_corpus(1 + rng() % 64, static_cast<unsigned>(round));
    ASSERT_NO_FATAL_FAILURE(expect_same_as_reference(junk, rng() % 400));
  }
}

}  // namespace
}  // namespace core::update::zip
