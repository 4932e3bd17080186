// Fuzz target: the table-driven inflate against the bit-by-bit one (the same
// bytes or the same refusal, for any declared size) and against zlib (a
// stream zlib decodes must decode to its bytes).
//
// Input: two bytes that pick the declared size, then the stream.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/update/inflate.hpp"
#include "core/update/inflate_reference.hpp"

namespace {

namespace zip = core::update::zip;

// zlib's output is only compared below this size: a few kilobytes of
// input can stand for gigabytes.
constexpr std::size_t kZlibCap = 1 << 20;

void require(bool ok) {
  if (!ok) std::abort();
}

// zlib's raw inflate to the end of the final block, or nothing.
bool zlib_inflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  out.resize(kZlibCap);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned pick = data[0] | (unsigned{data[1]} << 8);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  std::vector<std::uint8_t> theirs;
  const bool zlib_ok = zlib_inflate(stream, theirs);
  // Mostly zlib's own size, now and then one off; else the size the input picks.
  std::size_t declared = pick >> 2;
  if (zlib_ok && (pick & 3) != 3) {
    declared = theirs.size();
    if ((pick & 3) == 2) declared = (pick & 4) && declared > 0 ? declared - 1 : declared + 1;
  }

  auto ours = zip::inflate(stream, declared);
  auto ref = zip::reference::inflate(stream, declared);
  require(ours.has_value() == ref.has_value());
  if (ours) {
    require(ours->size() == declared);
    require(*ours == *ref);
  } else {
    require(ours.error() == ref.error());
  }
  if (zlib_ok && declared == theirs.size()) {
    require(ours.has_value());
    require(*ours == theirs);
  }
  return 0;
}
