/*
 * Checks address parsing and printing with fixed tables and then against Python's ipaddress
 * module. The comparison writes generated candidate texts to a temporary file, one per line, runs
 * a small script over them and reads back one verdict per line. A verdict is "-" for a refusal, or
 * else the family and the bytes in hexadecimal, with the printed text added for IPv6. Only the
 * order of the lines ties a verdict to its candidate. The test needs an interpreter at
 * /usr/bin/python3.
 */
#include "proto/ip.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace proto::ip {
namespace {

// A refusal becomes "-", which format_v6 never gives, so it shows up as a plain mismatch.
std::string v6_text(std::string_view s) {
  auto a = parse_v6(s);
  return a ? format_v6(*a) : "-";
}

TEST(Ip, CanonicalV6) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // the old compatible form has no dotted tail
      {"fe80::1", "fe80::1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(v6_text(in), out) << in;
}

TEST(Ip, Refused) {
  using namespace std::string_literals;
  // The s suffix keeps the length, so the text with an embedded NUL reaches the parser whole
  // instead of ending at the NUL.
  for (std::string s : {"1.2.3"s, "01.2.3.4"s, "1.2.3.256"s, "1.2.3.4 "s, " 1.2.3.4"s, "1.2.3.4\0"s, ""s})
    EXPECT_FALSE(parse_v4(s)) << s;
  // The 70 colons do not fit the parser's 64-byte buffer and exercise its length check.
  for (std::string s : {"fe80::1%eth0"s, "fe80::1%1"s, ":::"s, "1::2::3"s, "12345::"s, "::1.2.3"s, "::01.2.3.4"s,
                        "1.2.3.4"s, "1:2:3:4:5:6:7:8:9"s, "[::1]"s, ":1::"s, "1::2:"s, std::string(70, ':')})
    EXPECT_FALSE(parse_v6(s)) << s;
}

TEST(Ip, SocketAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:8443", "192.168.1.20:8443"},
      {"192.168.1.20:08443", "192.168.1.20:8443"},
      {"[fe80::1]:8443", "[fe80::1]:8443"},
      {"[FE80:0:0::1]:1", "[fe80::1]:1"},
      {"[::ffff:10.0.0.1]:65535", "[::ffff:10.0.0.1]:65535"},
      {"192.168.1.20", nullptr},
      {"192.168.1.20:0", nullptr},
      {"192.168.1.20:65536", nullptr},
      {"192.168.1.20:", nullptr},
      {"192.168.1.20:+1", nullptr},
      {"192.168.1.20:1:2", nullptr},
      {"[192.168.1.20]:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"example.org:80", nullptr},
  };
  for (const auto& [in, out] : cases) {
    auto r = canonical_socket_address(in);
    if (out) {
      ASSERT_TRUE(r) << in;
      EXPECT_EQ(*r, out);
    } else {
      // The message is built only when the check fails, and then r holds a value to print.
      EXPECT_FALSE(r) << in << " gave " << *r;
    }
  }
}

// Our verdicts against Python's ipaddress over a generated table. Differences
// on purpose: Python reads zone suffixes ("%eth0") and we refuse them, and
// Python 3.11 writes an IPv4-mapped address with a hexadecimal tail.
std::vector<std::string> candidates() {
  std::vector<std::string> out = {
      "0.0.0.0", "255.255.255.255", "1.2.3.4", "01.2.3.4", "1.2.3.04", "00.0.0.0", "1.2.3", "1.2.3.4.5",
      "256.0.0.0", "1..2.3", ".1.2.3", "1.2.3.", "::", ":::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8", "1::2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "::ffff:1.2.3.4", "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:1", "1.2.3.4::", "::ffff:01.2.3.4",
      "0000:0000:0000:0000:0000:0000:255.255.255.255", "00000::", "fe80::1%eth0", "fe80::1%", "::1%1",
      "FFFF::", "ffff::FfFf", "g::", "1:::2", ":1::", "1::2:", "::1:", ":", "", " ::1", "::1 ", "+1.2.3.4",
      "1.2.3.+4", "0x1.2.3.4", "1e1.2.3.4", "١.٢.٣.٤"};
  // The fixed seed repeats the same table on each run with the same standard library.
  std::mt19937 rng(20260415);
  // ":" and "." are listed twice and so drawn twice as often as other tokens, which favours texts
  // shaped like addresses. No token may hold a line break, as each candidate takes one line of the
  // file.
  const char* tokens[] = {"0", "1", "9", "00", "01", "255", "256", "ffff", "FFFF", "abcd", "12345", "0000", "g", ":",
                          "::", ".", ".", ":", "%", "%eth0", "1.2.3.4", "-", " ", "7", "10", "fe80", "a"};
  std::uniform_int_distribution<int> len(1, 10), pick(0, std::size(tokens) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += tokens[pick(rng)];
    out.push_back(s);
  }
  return out;
}

std::string hex(const auto& bytes) {
  std::string s;
  for (auto b : bytes) {
    // Room for two digits and the terminator; the bytes must be unsigned, since a negative value
    // would print more digits.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

TEST(Ip, AgreesWithPythonIpaddress) {
  auto dir = std::filesystem::temp_directory_path() / ("brindle-ip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in_path = dir / "in.txt", out_path = dir / "out.txt", script = dir / "check.py";
  auto cases = candidates();
  {
    // The inner block closes both files, and so flushes them, before Python opens them.
    std::ofstream in(in_path, std::ios::binary);
    for (auto& c : cases) in << c << '\n';
    std::ofstream py(script);
    py << "import ipaddress, sys\n"
          "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
          "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
          "    r = '-'\n"
          "    try:\n"
          "        r = 'v4 ' + ipaddress.IPv4Address(line).packed.hex()\n"
          "    except ValueError:\n"
          "        try:\n"
          "            a = ipaddress.IPv6Address(line)\n"
          "            r = 'v6 ' + a.packed.hex() + ' ' + ('zone' if a.scope_id else a.compressed)\n"
          "        except ValueError:\n"
          "            pass\n"
          "    out.write(r + '\\n')\n";
  }
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + in_path.string() + " " + out_path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(out_path);
  std::size_t accepted = 0, zones = 0;
  for (auto& c : cases) {
    std::string theirs;
    // Output that is too short stops the test here instead of comparing candidates with nothing.
    ASSERT_TRUE(std::getline(out, theirs));
    std::string ours = "-";
    if (auto a = parse_v4(c)) {
      ours = "v4 " + hex(*a);
    } else if (auto b = parse_v6(c)) {
      std::string text = format_v6(*b);
      // Python writes the mapped form as hexadecimal groups.
      if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) {
        std::ostringstream h;
        // Bytes 1, 2, 3, 4 become 0x102 and 0x304, giving ::ffff:102:304.
        h << "::ffff:" << std::hex << ((*b)[12] << 8 | (*b)[13]) << ':' << ((*b)[14] << 8 | (*b)[15]);
        text = h.str();
      }
      ours = "v6 " + hex(*b) + " " + text;
    }
    // Python accepts these texts, so the comparison below would fail; what counts here is that our
    // parser refuses them.
    if (theirs.ends_with(" zone")) {
      ++zones;
      EXPECT_EQ(ours, "-") << c;
      continue;
    }
    if (ours != "-") ++accepted;
    EXPECT_EQ(ours, theirs) << "input: [" << c << "]";
  }
  std::filesystem::remove_all(dir);
  // The table must exercise both sides of every rule.
  EXPECT_GT(accepted, 50u);
  // Fails if Python accepted too few zone texts, which would leave the zone branch above nearly
  // untested.
  EXPECT_GT(zones, 10u);
}

}  // namespace
}  // namespace proto::ip
