#include "core/strings.hpp"

#include "core/wire/client.hpp"
#include "json/json.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include "platform/testing/peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace core::brindle_case_core_strings_test {
namespace {

// Node's URL gives the reference answers.
const char* kNodeScript =
    "const a = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
    "console.log(JSON.stringify(a.map(s => { try { const u = new URL(s);"
    " return u.protocol === 'https:' && u.hostname !== '' ? u.hostname.toLowerCase() : null;"
    " } catch (e) { return null; } })));";

std::optional<std::string> run_node(const std::filesystem::path& input) {
  const std::string cmd = "node -e \"" + std::string(kNodeScript) + "\" '" + input.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

TEST(OriginHttpsHost, AgreesWithNodesUrl) {
  const std::vector<std::string> inputs = {
      "https://Chat.Example.ORG:8443",
      "https://chat.example.org",
      "https://chat.example.org/path?q=1#frag",
      "HTTPS://UPPER.EXAMPLE",
      "http://chat.example.org",
      "wss://chat.example.org",
      "ftp://chat.example.org",
      "https:chat.example.org",
      "https:/chat.example.org",
      "https:\\\\chat.example.org\\x",
      "  https://padded.example  ",
      "https://user:pass@host.example:444/",
      "https://[::1]:443/",
      "https://[0:0:0:0:0:ffff:7f00:1]",
      "https://127.1/",
      "https://0x7f.0.0.1",
      "https://2130706433",
      "https://B\xc3\xbc" "cher.example",
      "https://xn--bcher-kva.example",
      "https://\xe2\x92\xb6.example",
      "https://host.example.",
      "https://%41.example",
      "https://exa%2Fmple",
      "https://ex ample.org",
      "https://example.org:99999",
      "https://example.org:",
      "https://",
      "https:///path",
      "",
      "not a url",
      "//chat.example.org",
      "https://a.b.c.d.e",
      "https://1.2.3.4.5",
      "https://xn--/",
  };
  platform::testing::TempDir tmp;
  const auto file = tmp / "inputs.json";
  std::ofstream(file) << json::to_json(inputs);
  const auto out = run_node(file);
  if (!out) {
    BRINDLE_PEER_MISSING("node");
  }
  auto want = json::from_json<std::vector<std::optional<std::string>>>(*out);
  ASSERT_TRUE(want.has_value()) << *out;
  ASSERT_EQ(want->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(origin_https_host(inputs[i]), (*want)[i]) << "input: " << inputs[i];
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  const Case cases[] = {
      {e200, 100, e200.substr(0, 200)},
      {"short", 100, "short"},
      {"abc", 0, ""},
      {"a\xf0\x9f\x98\x80" "b", 2, "a\xf0\x9f\x98\x80"},  // a four-byte character is one
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.want) << c.text;
  EXPECT_EQ(truncate_chars(e200, 100).size(), 200u);
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower({}), "");

  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const auto r = random_hex(16);
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(SmallBodies, MembersInDeclarationOrder) {
  EXPECT_EQ((wire::IdTokenReq{"https://guild.example", "n-1"}).serialize(),
            R"({"aud":"https://guild.example","nonce":"n-1"})");
  EXPECT_EQ(json::to_json(wire::ClientInfo{"0.1.3"}), R"({"version":"0.1.3","proto":1})");
}

}  // namespace
}  // namespace core
