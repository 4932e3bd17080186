/*
 * Serves built pages out of a sorted in-memory table of Brotli streams and builds the policy
 * header that goes with them. A request path is decoded and turned into candidate keys, and the
 * first key whose stream decompresses whole supplies the answer. For the policy, the hashes listed
 * for a key and the page's text go to compose_csp, which rewrites the text in place, so the page
 * must be sent after that call and with the policy it returned. The table is only read and each
 * lookup builds its own strings, so calls share no changing state.
 */
#include "app/context/assets.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>

namespace app::context {

namespace {
// The decoder writes straight into the file's buffer, which grows by
// doubling and never has less than this much room for a step.
constexpr std::size_t kWorkBuffer = 4096;
}  // namespace

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size) {
  // From here the decoder state is owned by hand. The single destroy call stands right after the
  // loop and before the result is judged, so a rejected stream releases it too.
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t used = 0;
  const std::uint8_t* in = stream.data();
  std::size_t in_left = stream.size();
  BrotliDecoderResult r;
  do {
    // The whole file's room when its size is known (a stream that runs past
    // it goes on growing, and the result is checked below); else a page file
    // is a few times its stream's size: start near it, not at 4 KiB.
    if (out.empty() && size > 0) out.resize(size);
    else if (out.size() - used < kWorkBuffer) out.resize(std::max({out.size() * 2, used + kWorkBuffer, stream.size() * 2}));
    // Taken again on every round, because a resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    std::size_t out_left = out.size() - used;
    // The decoder moves in and in_left forward itself, so the next round resumes where this one
    // stopped. A truncated stream ends the loop by asking for more input, which is then not a
    // success.
    r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next_out, nullptr);
    used = out.size() - out_left;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // Anything but a whole stream with nothing after it is a bad stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0 || (size > 0 && used != size)) return std::nullopt;
  out.resize(used);
  return out;
}

// Binary search, so the entries must be sorted by the byte order of their keys; an unsorted table
// would miss files it holds. The pointer answered leads into the table's own data and is null for
// a missing key.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto e = data_.entries;
  auto it = std::lower_bound(e.begin(), e.end(), key, [](const AssetEntry& a, std::string_view k) { return a.key < k; });
  return (it != e.end() && it->key == key) ? &*it : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(e->stored, e->size);
}

// Repeats are not removed, and a key without hashes of its own still gets the global ones. The
// text of each source remains a view into the table's data.
std::vector<HashSource> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<HashSource> out(data_.global_hashes.begin(), data_.global_hashes.end());
  for (const auto& p : data_.page_hashes)
    if (p.key == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

// --- request resolution ---

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass only: "%2D" gives 2 * 16 + 13 = 45, which is "-", while "%252F" gives "%2F" and is not
// decoded again. A broken or cut-off escape such as "%zz" or a final "%2" stays as written.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return bytes;
}

// Bytes as UTF-8, each maximal bad sequence turned into U+FFFD.
std::string lossy_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation, C0, C1, or F5
    // and above. It is replaced on its own.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second-byte bounds shut out overlong forms (after E0 and F0), surrogates
      // (after ED) and values above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // j ends just past the bytes that fit. For E2 82 "b" it stops at "b", so two bytes become one
    // U+FFFD and "b" is read afresh; for ED A0 80 it stops at once, giving three.
    std::size_t j = i + 1;
    if (len) {
      // The second byte has its own bounds; the rest are plain continuations.
      if (j < n && p[j] >= lo && p[j] <= hi) {
        ++j;
        while (j < i + len && j < n && p[j] >= 0x80 && p[j] <= 0xBF) ++j;
      }
    }
    if (len && j == i + len) {
      out.append(b.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// "/" + the path's components joined by "/": empty and "." components go.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The bound includes the end of the path, so an empty path or a last empty component takes one
  // more round and is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // ".." is kept as an ordinary name and never climbs a folder. The key is only compared with
    // the table's keys, so such a path simply finds nothing.
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key;
}

}  // namespace

std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view path) {
  // Done before the suffixes are added: "/index/" becomes "/index" and then finds "/index.html",
  // where "index/" would have given "/index/.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = lossy_utf8(percent_decode(path));
  std::string candidate = decoded.empty() ? std::string("index.html") : decoded.substr(1);
  // The order is the precedence: an exact file wins over its ".html" form, that over a folder's
  // index, and the main page answers whatever is left, such as a route handled within the page.
  const std::string tries[] = {candidate, candidate + ".html", candidate + "/index.html", "index.html"};
  for (const auto& t : tries) {
    std::string key = key_of(t);
    // A bad stream counts as missing: the next try goes on.
    if (auto bytes = table.get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};
  }
  return std::nullopt;
}

// The dot is part of the match, so ".js" does not catch ".mjs" and the order of the list does not
// matter. The comparison is case-sensitive.
std::string_view content_type(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".wasm", "application/wasm"},           {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".json", "application/json"},
      {".png", "image/png"},                   {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},                {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kinds)
    if (key.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

// --- the policy of a served page ---

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Directives and their sources keep their order. Pieces without a word are dropped, so "a x ;; b"
// gives a with x, then b without sources.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view text = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
      if (j > i) {
        if (d.name.empty()) d.name = std::string(text.substr(i, j - i));
        else d.sources.emplace_back(text.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

// Replaces each placeholder in the page by a fresh random number and
// answers the matching nonce sources.
std::vector<std::string> place_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    std::string value = std::to_string(n);
    page.replace(at, placeholder.size(), value);
    // Continues after the inserted digits. Each occurrence gets its own number, so a page with
    // three placeholders adds three nonce sources.
    at += value.size();
    sources.push_back("'nonce-" + value + "'");
  }
  return sources;
}

// Adds nonces first, then the hashes of the given kind, to the first directive with this name.
void add_sources(std::vector<Directive>& ds, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const HashSource> hashes, HashSource::Kind kind) {
  std::vector<std::string> add = nonces;
  for (const auto& h : hashes)
    if (h.kind == kind) add.emplace_back(h.text);
  // Creating one would stop that kind of content from falling back to default-src.
  if (add.empty()) return;  // a directive that would get nothing is not made
  auto it = std::find_if(ds.begin(), ds.end(), [&](const Directive& d) { return d.name == name; });
  if (it == ds.end()) {
    ds.push_back(Directive{std::string(name), {}});
    // The push may have moved the elements, so the iterator is taken again.
    it = ds.end() - 1;
  }
  // A new directive no longer inherits from default-src, so the page's own origin has to be named
  // in it.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.insert(it->sources.begin(), "'self'");
  it->sources.insert(it->sources.end(), add.begin(), add.end());
}

}  // namespace

std::string compose_csp(std::string_view policy, std::span<const HashSource> hashes, std::string& page) {
  auto ds = split_policy(policy);
  auto script_nonces = place_nonces(page, kScriptNoncePlaceholder);
  auto style_nonces = place_nonces(page, kStyleNoncePlaceholder);
  add_sources(ds, "script-src", script_nonces, hashes, HashSource::Kind::script);
  add_sources(ds, "style-src", style_nonces, hashes, HashSource::Kind::style);
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace app::context
