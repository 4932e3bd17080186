/*
 * Decodes a raw DEFLATE stream block by block, drawing its bits through one shared reader and
 * appending to one output that doubles as the match history. inflate reads each block header and
 * hands the body to stored, fixed or dynamic; the last two turn code lengths into Huffman tables
 * and share inflate_codes for the symbols. The first failed check ends the decode, and its error
 * passes unchanged through every caller. The order of the checks therefore decides which refusal a
 * damaged stream gets, so moving one can break agreement with the table-driven decoder.
 */
#include "core/update/inflate_reference.hpp"

namespace core::update::zip::reference {
namespace {

using Result = std::expected<void, InflateError>;

// Indexed by length symbol minus 257. Symbol 266 is entry 9: base 13 plus one extra bit, so 13 or
// 14.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. The last one, 29, spans 24577 to 24577 + 8191 = 32768.
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A byte is fetched only while bits are short, so at most 7 stay behind between calls. With need 0
// it returns 0 and reads nothing, which lets symbols without extra bits take the same path. After
// a failure the reader is left half advanced and must not be used again.
std::expected<std::uint32_t, InflateError> bits(BitReader& r, unsigned need) {
  std::uint64_t val = r.bitbuf;
  while (r.bitcnt < need) {
    if (r.pos == r.in.size()) return std::unexpected(InflateError::InputEndsEarly);
    val |= std::uint64_t{r.in[r.pos++]} << r.bitcnt;
    r.bitcnt += 8;
  }
  r.bitbuf = static_cast<std::uint32_t>(val >> need);
  r.bitcnt -= need;
  return static_cast<std::uint32_t>(val & ((std::uint64_t{1} << need) - 1));
}

// Here first is the lowest code of the current length and index the place of its symbol. With
// lengths 1, 2, 2 the codes are 0, 10 and 11. Reading 1, 1 fails at length 1, moves index to 1 and
// first to 2, then finds code 3 at 1 + (3 - 2) = 2.
std::expected<unsigned, InflateError> decode(BitReader& r, const Huffman& h) {
  unsigned code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    auto bit = bits(r, 1);
    if (!bit) return std::unexpected(bit.error());
    code |= *bit;
    const unsigned count = h.count[len];
    if (code < first + count) {
      const std::size_t at = index + (code - first);
      if (at >= h.symbol.size()) return std::unexpected(InflateError::BadCode);
      return h.symbol[at];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  // Reached only after 15 bits, so a missing pattern close to the end of the input is refused as
  // InputEndsEarly instead.
  return std::unexpected(InflateError::CodeNotInTable);
}

Result stored(BitReader& r, Output& o) {
  // The reader holds no whole unread byte, so dropping its leftover bits puts pos exactly on LEN.
  r.bitbuf = 0;
  r.bitcnt = 0;
  if (r.in.size() - r.pos < 4) return std::unexpected(InflateError::InputEndsEarly);
  const unsigned len = r.in[r.pos] | (unsigned{r.in[r.pos + 1]} << 8);
  const unsigned nlen = r.in[r.pos + 2] | (unsigned{r.in[r.pos + 3]} << 8);
  r.pos += 4;
  if ((len ^ nlen) != 0xFFFF) return std::unexpected(InflateError::StoredLengthCheck);
  // Checked before the output size: a block both cut and too long counts as cut.
  if (r.in.size() - r.pos < len) return std::unexpected(InflateError::InputEndsEarly);
  if (o.bytes.size() + len > o.declared) return std::unexpected(InflateError::MoreOutputThanDeclared);
  o.bytes.insert(o.bytes.end(), r.in.begin() + r.pos, r.in.begin() + r.pos + len);
  r.pos += len;
  return {};
}

// Neither build can fail, so both results are used unchecked. The literal lengths fill the code
// space exactly, and 30 five-bit distance codes leave two of the 32 patterns without a symbol.
Result fixed(BitReader& r, Output& o) {
  std::uint8_t lengths[288];
  for (unsigned s = 0; s < 144; ++s) lengths[s] = 8;
  for (unsigned s = 144; s < 256; ++s) lengths[s] = 9;
  for (unsigned s = 256; s < 280; ++s) lengths[s] = 7;
  for (unsigned s = 280; s < 288; ++s) lengths[s] = 8;
  std::uint8_t dist[30];
  for (auto& l : dist) l = 5;
  auto lit = Huffman::build(lengths);
  auto d = Huffman::build(dist);
  return inflate_codes(r, o, *lit, *d);
}

Result dynamic(BitReader& r, Output& o) {
  auto hlit = bits(r, 5);
  if (!hlit) return std::unexpected(hlit.error());
  auto hdist = bits(r, 5);
  if (!hdist) return std::unexpected(hdist.error());
  auto hclen = bits(r, 4);
  if (!hclen) return std::unexpected(hclen.error());
  // Keeps nlen + ndist within 286 + 30 = 316, inside the 320 entries of lengths.
  if (*hlit > 29 || *hdist > 29) return std::unexpected(InflateError::TooManyCodes);
  const unsigned nlen = *hlit + 257, ndist = *hdist + 1;

  std::uint8_t lengths[320] = {};
  for (unsigned i = 0; i < *hclen + 4; ++i) {
    auto v = bits(r, 3);
    if (!v) return std::unexpected(v.error());
    lengths[kOrder[i]] = static_cast<std::uint8_t>(*v);
  }
  auto lencode = Huffman::build(std::span(lengths, 19));
  if (!lencode) return std::unexpected(lencode.error());

  // The array is filled again from the start. lencode already has its own copy, and at least 258
  // entries are written, so none of the 19 earlier lengths survives.
  unsigned index = 0;
  while (index < nlen + ndist) {
    auto sym = decode(r, *lencode);
    if (!sym) return std::unexpected(sym.error());
    if (*sym < 16) {
      lengths[index++] = static_cast<std::uint8_t>(*sym);
      continue;
    }
    // Symbols 17 and 18 keep len at 0. One index runs over both tables, so a repeat may cross from
    // the literal lengths into the distance lengths.
    std::uint8_t len = 0;
    unsigned repeat = 0;
    if (*sym == 16) {
      if (index == 0) return std::unexpected(InflateError::RepeatWithNoPrevious);
      len = lengths[index - 1];
      auto v = bits(r, 2);
      if (!v) return std::unexpected(v.error());
      repeat = 3 + *v;
    } else if (*sym == 17) {
      auto v = bits(r, 3);
      if (!v) return std::unexpected(v.error());
      repeat = 3 + *v;
    } else {
      auto v = bits(r, 7);
      if (!v) return std::unexpected(v.error());
      repeat = 11 + *v;
    }
    if (index + repeat > nlen + ndist) return std::unexpected(InflateError::RepeatPastTable);
    while (repeat--) lengths[index++] = len;
  }
  if (lengths[256] == 0) return std::unexpected(InflateError::NoEndOfBlock);
  auto lit = Huffman::build(std::span(lengths, nlen));
  if (!lit) return std::unexpected(lit.error());
  auto dist = Huffman::build(std::span(lengths + nlen, ndist));
  if (!dist) return std::unexpected(dist.error());
  return inflate_codes(r, o, *lit, *dist);
}

}  // namespace

std::expected<Huffman, InflateError> Huffman::build(std::span<const std::uint8_t> lengths) {
  Huffman h;
  h.symbol.assign(lengths.size(), 0);
  for (auto l : lengths) ++h.count[l];
  // Counts the codes still free at each length. Three one-bit codes give 2 - 3 = -1, which is
  // refused.
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = 2 * left - h.count[len];
    if (left < 0) return std::unexpected(InflateError::OverSubscribed);
  }
  // Each offset is where the next symbol of that length goes. Lengths 2, 1, 2 start at offset 0
  // for length 1 and 1 for length 2, giving the symbols 1, 0, 2.
  std::uint16_t offset[16] = {};
  for (unsigned len = 1; len < 15; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + h.count[len]);
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return h;
}

std::expected<void, InflateError> inflate_codes(BitReader& r, Output& o,
                                                const Huffman& litlen, const Huffman& dist) {
  for (;;) {
    auto sym = decode(r, litlen);
    if (!sym) return std::unexpected(sym.error());
    if (*sym < 256) {
      if (o.bytes.size() == o.declared) return std::unexpected(InflateError::MoreOutputThanDeclared);
      o.bytes.push_back(static_cast<std::uint8_t>(*sym));
      continue;
    }
    if (*sym == 256) return {};
    // The fixed code gives 286 and 287 patterns of their own, so they can arrive here and would
    // index past the tables.
    if (*sym > 285) return std::unexpected(InflateError::BadLengthSymbol);
    auto extra = bits(r, kLengthExtra[*sym - 257]);
    if (!extra) return std::unexpected(extra.error());
    const std::size_t len = kLengthBase[*sym - 257] + *extra;
    auto dsym = decode(r, dist);
    if (!dsym) return std::unexpected(dsym.error());
    if (*dsym > 29) return std::unexpected(InflateError::BadDistanceSymbol);
    auto dextra = bits(r, kDistExtra[*dsym]);
    if (!dextra) return std::unexpected(dextra.error());
    const std::size_t distance = kDistBase[*dsym] + *dextra;
    if (distance > o.bytes.size()) return std::unexpected(InflateError::DistanceTooFarBack);
    if (o.bytes.size() + len > o.declared) return std::unexpected(InflateError::MoreOutputThanDeclared);
    // Copies byte by byte because a match may overlap itself: at distance 1 each step rereads the
    // byte just added.
    for (std::size_t i = 0; i < len; ++i) o.bytes.push_back(o.bytes[o.bytes.size() - distance]);
  }
}

std::expected<std::vector<std::uint8_t>, InflateError> inflate(std::span<const std::uint8_t> in,
                                                               std::size_t declared) {
  Output out{{}, declared};
  out.bytes.reserve(declared);
  BitReader r{in};
  for (;;) {
    auto final_block = bits(r, 1);
    if (!final_block) return std::unexpected(final_block.error());
    auto type = bits(r, 2);
    if (!type) return std::unexpected(type.error());
    Result res;
    switch (*type) {
      case 0: res = stored(r, out); break;
      case 1: res = fixed(r, out); break;
      case 2: res = dynamic(r, out); break;
      default: return std::unexpected(InflateError::ReservedBlockType);
    }
    if (!res) return std::unexpected(res.error());
    if (*final_block) {
      // The block decoders have already refused any excess, so a difference here means too few
      // bytes.
      if (out.bytes.size() != declared) return std::unexpected(InflateError::OutputShorterThanDeclared);
      return std::move(out.bytes);
    }
  }
}

}  // namespace core::update::zip::reference
