/*
 * Checks the asset table, request resolution, content types and policy composition. Some tests
 * read the fixture build and compare the table with the files on disk and with what the brotli and
 * openssl tools say, so an error shared by packer and reader would still show. Others build small
 * tables in memory from streams compressed here, to reach damaged streams, wrong sizes and odd
 * keys. Those tables hold only views, so the strings behind them must outlive each lookup, and
 * their entries must be written in key order for the binary search.
 */
#include "app/context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/context/context.hpp"
#include "app/testing/fixture_assets.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::context::brindle_case_app_context_assets_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The leading "/" has to go: joining an absolute path would replace the fixture folder instead of
// extending it. The key must not be empty.
std::string fixture(std::string_view key) { return read_file(fs::path(BRINDLE_FIXTURE_DIST) / key.substr(1)); }

// Runs a shell command and answers its standard output, or none when it failed.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Only exit status 0 counts as success. A command that succeeds without printing gives an empty
  // string, which is still a value; have() relies on that.
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

bool have(const char* program) { return run(std::string("command -v ") + program + " >/dev/null").has_value(); }

TEST(AssetTable, EveryFileComesBackByteForByteAsTheBrotliToolReadsIt) {
  if (!have("brotli")) BRINDLE_PEER_MISSING("the brotli tool");
  AssetTable table(fixture_asset_data());
  platform::testing::TempDir tmp;
  std::set<std::string> keys;
  for (const auto& e : table.entries()) {
    keys.insert(std::string(e.key));
    auto path = tmp / "stream.br";
    // The stream object is a temporary, so the file is flushed and closed at the end of this
    // statement, before the tool reads it. The next entry overwrites the same file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(e.stored.data()),
                                               static_cast<std::streamsize>(e.stored.size()));
    auto cli = run("brotli -d -c " + path.string());
    ASSERT_TRUE(cli) << e.key;
    auto ours = table.get(e.key);
    ASSERT_TRUE(ours) << e.key;
    EXPECT_EQ(*ours, *cli) << e.key;
    // Compared with the source file as well as the tool's output: the tool proves the stream is
    // read properly, the file proves the right content was packed under this key.
    EXPECT_EQ(*ours, fixture(e.key)) << e.key;
  }
  // Every file of the build is there, the incompressible font included.
  std::set<std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(BRINDLE_FIXTURE_DIST))
    if (f.is_regular_file()) files.insert("/" + fs::relative(f.path(), BRINDLE_FIXTURE_DIST).generic_string());
  // Equal sets catch both a file left out of the table and a key without a file.
  EXPECT_EQ(keys, files);
  for (const auto& e : table.entries())
    if (e.key == "/assets/font-latin.woff2") {
      // Data that does not compress grows a little as a Brotli stream, and it must still come back
      // through the same path.
      EXPECT_GT(e.stored.size(), fixture(e.key).size());
    }
}

TEST(AssetTable, ScriptHashesAreTheSha256OfEachScriptSorted) {
  if (!have("openssl")) BRINDLE_PEER_MISSING("the openssl tool");
  AssetTable table(fixture_asset_data());
  std::vector<HashSource> expected;
  for (const auto& e : table.entries()) {
    if (!e.key.ends_with(".js")) continue;
    // Hashes the file on disk, not the table's bytes, so the expected values do not depend on the
    // code under test. The base64 tool ends its output with a newline, which is taken off before
    // the text is quoted.
    auto b64 = run("openssl dgst -sha256 -binary " + std::string(BRINDLE_FIXTURE_DIST) + std::string(e.key) +
                   " | base64");
    ASSERT_TRUE(b64);
    while (!b64->empty() && b64->back() == '\n') b64->pop_back();
    static std::vector<std::string> texts;  // the sources' text outlives the comparison
    texts.push_back("'sha256-" + *b64 + "'");
    // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, and 1 for the
    // closing quote.
    EXPECT_EQ(texts.back().size(), 53u);
    expected.push_back(HashSource{HashSource::Kind::script, texts.back()});
  }
  // The vectors are compared element by element, so the expected sources need the table's order,
  // which is by text.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.text < b.text; });
  EXPECT_EQ(table.csp_hashes("/index.html"), expected);
  EXPECT_EQ(table.csp_hashes("/assets/style.css"), expected);  // global: every page's
}

// n goes in as the room available and comes back as the number of bytes written, to which the
// buffer is then cut.
std::string compressed(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const std::uint8_t*>(s.data()), &n, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A view, not a copy: the string must stay alive and unchanged while a table uses it. That is why
// the tests keep each stream in a named variable.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Covers three ways to fail: a stream that ends early, a whole stream with bytes after it, and
// bytes that are no stream. The entries give no size, so the length check plays no part.
TEST(AssetTable, ABadStreamCountsAsMissingAndTheNextTryServes) {
  const std::string good_page = compressed("<p>page</p>");
  const std::string good_index = compressed("<p>index</p>");
  std::string truncated = compressed(std::string(10000, 'x'));
  truncated.resize(truncated.size() / 2);
  std::string trailing = compressed("abc") + "junk";
  const std::string garbage = "not brotli at all";
  const AssetEntry entries[] = {
      {"/garbage", bytes(garbage)},      {"/index.html", bytes(good_index)},     {"/page", bytes(truncated)},
      {"/page.html", bytes(good_page)},  {"/trailing", bytes(trailing)},
  };
  AssetTable table(AssetData{entries, {}, {}});
  EXPECT_EQ(table.get("/page"), std::nullopt);
  EXPECT_EQ(table.get("/trailing"), std::nullopt);
  EXPECT_EQ(table.get("/garbage"), std::nullopt);
  EXPECT_EQ(table.get("/missing"), std::nullopt);
  // "/page" exists but is cut short, so the second try, "/page.html", answers.
  auto r = resolve_request(table, "/page");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/page.html");
  EXPECT_EQ(r->bytes, "<p>page</p>");
  // Neither "/garbage.html" nor "/garbage/index.html" exists, so this goes on to the last try, the
  // main page.
  r = resolve_request(table, "/garbage");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");
  // With the main page's stream broken too, nothing is served.
  const AssetEntry broken[] = {{"/index.html", bytes(truncated)}};
  EXPECT_EQ(resolve_request(AssetTable(AssetData{broken, {}, {}}), "/"), std::nullopt);
}

// A size of 0 turns the check off. One byte too few makes the buffer grow and the stream decode
// whole, yet the result is refused for its length; one byte too many ends a byte short and is
// refused as well.
TEST(AssetTable, AKnownSizeIsTheFilesWholeRoomAndMustBeMet) {
  // compresses about a hundredfold: without the size it takes many steps
  std::string text;
  // The number repeats after 97 lines, which keeps the text very compressible while it grows to at
  // least a million bytes.
  for (int i = 0; text.size() < 1'000'000; ++i) text += "line " + std::to_string(i % 97) + " of a page\n";
  const std::string stream = compressed(text);
  struct Case {
    std::size_t size;
    bool served;
  };
  for (const Case c : {Case{0, true}, Case{text.size(), true}, Case{text.size() - 1, false},
                       Case{text.size() + 1, false}, Case{1, false}}) {
    const AssetEntry entries[] = {{"/page", bytes(stream), c.size}};
    const auto got = AssetTable(AssetData{entries, {}, {}}).get("/page");
    EXPECT_EQ(got.has_value(), c.served) << c.size;
    if (got) EXPECT_EQ(*got, text) << c.size;
  }
}

// Expecting "/index.html" mostly means that the path matched nothing and fell through to the last
// try. "/../index.html" gets there that way too, not by resolving the "..".
TEST(RequestResolution, Paths) {
  AssetTable table(fixture_asset_data());
  struct Case {
    std::string_view path, key;
  };
  // Escapes are decoded before the split, so "%2f" separates components like "/" does. A decoded
  // NUL stays inside the key and does not cut it short, so "entry-main.js%00.png" does not find
  // the script.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},                         // + ".html"
      {"/assets/entry-main.js", "/assets/entry-main.js"},
      {"/assets/entry-main.js/", "/assets/entry-main.js"},  // one trailing "/" goes
      {"/assets/entry-main.js//", "/assets/entry-main.js"},  // empty components go too
      {"/assets/entry%2Dmain.js", "/assets/entry-main.js"},
      {"/assets/entry%2dmain.js", "/assets/entry-main.js"},
      {"//assets///entry-main.js", "/assets/entry-main.js"},  // empty components go
      {"/assets/./entry-main.js", "/assets/entry-main.js"},
      {"/guilds/abc/channels/42", "/index.html"},          // a page route
      {"/assets", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/assets/../../etc/passwd", "/index.html"},
      {"/assets/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/assets/..%2f..%2fetc%2fpasswd", "/index.html"},
      {"/assets/entry-main.js%00.png", "/index.html"},
      {"/%00", "/index.html"},
      {"/assets/%FF%FE.js", "/index.html"},                 // bad UTF-8
      {"/assets/%C3.js", "/index.html"},
      {"/assets/entry-main.js%", "/index.html"},
      {"/assets/entry-main.js%2", "/index.html"},
      {"/assets/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = resolve_request(table, c.path);
    ASSERT_TRUE(r) << c.path;
    // Key and bytes are checked apart, so the right name with another file's content fails.
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->bytes, fixture(c.key)) << c.path;
  }
}

TEST(RequestResolution, NothingOutsideTheTable) {
  // Whatever the path, the answer is one of the table's files.
  AssetTable table(fixture_asset_data());
  std::set<std::string> keys;
  for (const auto& e : table.entries()) keys.insert(std::string(e.key));
  // A backslash, plain or as "%5c", is no separator here; it stays a character within a component,
  // and the key matches no file.
  const std::string_view hostile[] = {"/../../../../etc/passwd", "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
                                      "/..\\..\\etc\\passwd",    "/%5c..%5c..%5cetc%5cpasswd",
                                      "/proc/self/environ",      "/" + std::string(5000, 'a').substr(0, 0) + "x"};
  for (auto p : hostile) {
    auto r = resolve_request(table, p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(keys.contains(r->key)) << p;
  }
}

TEST(RequestResolution, InvalidUtf8BecomesReplacementCharacters) {
  // A key written with U+FFFD is what a bad escape finds.
  const std::string page = compressed("replaced");
  const std::string index = compressed("index");
  // The literal is split before "b" because "b" is a hex digit and would be read as part of the
  // escape "\xBD".
  const AssetEntry entries[] = {{"/a\xEF\xBF\xBD" "b", bytes(page)}, {"/index.html", bytes(index)}};
  AssetTable table(AssetData{entries, {}, {}});
  // FF, a lone C3, and E2 82 each become one U+FFFD, which matches the key. The surrogate ED A0 80
  // becomes three, so its key is missing and the main page answers.
  for (auto p : {"/a%FFb", "/a%C3b", "/a%E2%82b", "/a%ED%A0%80b" /* a surrogate: three replaced */}) {
    auto r = resolve_request(table, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, std::string_view(p) == "/a%ED%A0%80b" ? "index" : "replaced") << p;
  }
}

// The last case has an extension outside the list and gets the generic binary type.
TEST(ContentType, PerKind) {
  struct Case {
    std::string_view key, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},   {"/assets/a.js", "text/javascript; charset=utf-8"},
      {"/assets/a.css", "text/css; charset=utf-8"}, {"/assets/a.wasm", "application/wasm"},
      {"/assets/a.woff2", "font/woff2"},            {"/icons/icon.png", "image/png"},
      {"/assets/a.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.key), c.type) << c.key;
}

// Without a placeholder the page text must come back unchanged. The hashes go to the end of the
// existing script-src, after its own sources, and the other directives keep their place.
TEST(ServedPolicy, TheScriptHashesOnceInScriptSrcAndNoStyleSrc) {
  AssetTable table(fixture_asset_data());
  auto hashes = table.csp_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  std::string page = "<html></html>";
  const std::string csp = compose_csp(csp_with_relay(4242), hashes, page);
  EXPECT_EQ(page, "<html></html>");
  std::string expected_script = "script-src 'self' 'wasm-unsafe-eval'";
  for (const auto& h : hashes) expected_script += " " + std::string(h.text);
  EXPECT_EQ(csp, "default-src 'self'; " + expected_script +
                     "; img-src 'self' https://vmedia.brindle.invalid blob: data:; media-src 'self' blob: "
                     "mediastream:; connect-src 'self' ws://127.0.0.1:4242 http://127.0.0.1:4242; object-src "
                     "'none'; frame-src 'none'; base-uri 'none'");
  for (const auto& h : hashes) {
    auto first = csp.find(h.text);
    EXPECT_NE(first, std::string::npos);
    // Searching on from one character past the first hit shows that no hash is listed twice.
    EXPECT_EQ(csp.find(h.text, first + 1), std::string::npos);
  }
  // The page has no style hash and no style placeholder, so nothing asks for the directive and
  // styles stay under default-src.
  EXPECT_EQ(csp.find("style-src"), std::string::npos);
}

TEST(ServedPolicy, Composition) {
  const HashSource script{HashSource::Kind::script, "'sha256-S'"};
  const HashSource style{HashSource::Kind::style, "'sha256-T'"};
  struct Case {
    std::string_view policy;
    std::vector<HashSource> hashes;
    std::string_view expected;
  };
  // Traces the merge rules: 'self' goes to the front only when it is absent, existing sources such
  // as 'none' or x stay, the hash goes last, and a hash reaches only the directive of its kind.
  // The last case shows stray spaces and empty directives disappearing.
  const Case cases[] = {
      {"default-src 'self'", {}, "default-src 'self'"},
      // script-src made when there is something to put in it, 'self' first.
      {"default-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-S'"},
      {"script-src 'none'", {script}, "script-src 'self' 'none' 'sha256-S'"},
      {"script-src 'self'; style-src x", {script, style}, "script-src 'self' 'sha256-S'; style-src 'self' x 'sha256-T'"},
      {"  default-src   'self'  ;;  img-src  data: ", {}, "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) {
    std::string page;
    EXPECT_EQ(compose_csp(c.policy, c.hashes, page), c.expected) << c.policy;
  }
}

TEST(ServedPolicy, NoncePlaceholdersGetFreshNonces) {
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  // A copy taken before the first call, since composing replaces the placeholder in the page it is
  // given.
  std::string again = page;
  const std::string a = compose_csp("script-src 'self'", {}, page);
  const std::string b = compose_csp("script-src 'self'", {}, again);
  EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos);
  // The nonce is read back from between the first pair of quotes in the page, so the next check
  // ties the number in the markup to the one in the policy.
  const auto start = page.find('"') + 1;
  const std::string nonce = page.substr(start, page.find('"', start) - start);
  EXPECT_EQ(a, "script-src 'self' 'nonce-" + nonce + "'");
  // Two calls draw separate 64-bit random numbers, so equal policies would mean that a nonce was
  // reused.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace app::context
