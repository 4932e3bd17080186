/*
 * Checks the address policy at the edges of its ranges, with written tables and with Python's
 * ipaddress module as a second judge. The tables set addresses just inside a block against
 * neighbours just outside it. The comparison writes a script and a list of networks to the test's
 * temporary directory, runs /usr/bin/python3 on them and holds is_public against each line it
 * prints, so that interpreter must be present.
 */
#include "net/guard.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "net/resolver.hpp"

namespace net::guard::brindle_case_net_guard_test {
namespace {

ip::address A(const char* s) { return ip::make_address(s); }

TEST(Guard, AlwaysRefused) {
  // Hex groups hide the IPv4 part: 64:ff9b::e000:1 carries 224.0.0.1.
  for (auto s : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.255.255.255", "::", "ff02::1", "ff00::",
                 "::ffff:0.0.0.0", "64:ff9b::e000:1", "::ffff:224.0.0.5", "::255.255.255.255"})
    EXPECT_TRUE(is_always_refused(A(s))) << s;
  for (auto s : {"0.0.0.1", "255.255.255.254", "223.255.255.255", "240.0.0.1", "127.0.0.1", "::1", "fe80::1",
                 "fc00::1", "::ffff:127.0.0.1", "2001:db8::1"})
    EXPECT_FALSE(is_always_refused(A(s))) << s;
}

TEST(Guard, PublicTable) {
  for (auto s : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1", "172.16.0.1",
                 "172.31.255.255", "192.0.0.9", "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.18.0.1",
                 "198.19.255.255", "198.51.100.1", "203.0.113.1", "224.0.0.1", "240.0.0.1", "255.255.255.255", "::",
                 "::1", "fc00::1", "fd12::1", "fe80::1", "fec0::1", "ff00::1", "100::1", "2001:db8::1", "2001:1ff::1",
                 "2002::1", "3fff:fff::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "4000::1"})
    EXPECT_FALSE(is_public(A(s))) << s;
  for (auto s : {"1.1.1.1", "8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.0",
                 "192.0.1.0", "192.88.98.255", "198.20.0.0", "203.0.114.7", "223.255.255.255", "2001:200::1",
                 "2001:db9::1", "2003::1", "3fff:1000::1", "2a00:1450::1", "::ffff:8.8.8.8", "64:ff9b::808:808"})
    EXPECT_TRUE(is_public(A(s))) << s;
}

TEST(Guard, Decision) {
  std::vector<ip::address> allow = {A("10.0.0.5")};
  struct Case {
    const char* addr;
    bool trusted, allow_private, allowed;
  };
  const Case cases[] = {
      {"0.0.0.0", true, true, false},     {"224.0.0.1", true, false, false}, {"10.0.0.9", true, false, true},
      {"10.0.0.9", false, true, true},    {"10.0.0.9", false, false, false}, {"10.0.0.5", false, false, true},
      {"::ffff:10.0.0.5", false, false, false},  // same family and bytes only
      {"8.8.8.8", false, false, true},    {"::1", false, true, true},        {"::", false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_allowed(A(c.addr), c.trusted, c.allow_private, allow), c.allowed) << c.addr;
}

TEST(Guard, LiteralCheck) {
  auto strict = resolver::Resolver::create(NetConfig::make(false));
  auto err = check_literal_address(A("::1"), *strict);
  ASSERT_FALSE(err);
  EXPECT_EQ(to_string(err.error()), "::1: every resolved address is refused by the outbound guard ([::1])");
  EXPECT_TRUE(check_literal_address(A("8.8.8.8"), *strict));
  // This configuration admits a private literal, yet broadcast is still refused.
  auto core = resolver::Resolver::create(NetConfig::make(true));
  EXPECT_TRUE(check_literal_address(A("192.168.1.2"), *core));
  EXPECT_FALSE(check_literal_address(A("255.255.255.255"), *core));
}

// Compares is_public with Python's ipaddress is_global over the edges of
// every block either side knows. The known deviations are skipped:
//  - 192.0.0.0/24 and 192.88.99.0/24: not public here; Python versions judge
//    parts of them global.
//  - 224.0.0.0/4: multicast is never a unicast destination; Python says global.
//  - IPv6 outside 2000::/3 (incl. ff00::/8, ::a.b.c.d): only 2000::/3 is
//    global unicast here; Python calls whatever it does not list global.
//  - ::ffff:0:0/96 and 64:ff9b::/96: judged here by the IPv4 address they
//    carry; Python (by version) calls them private or global outright.
//  - 2001::/23, 2002::/16 and 3fff::/20: refused whole here; Python versions
//    differ on the sub-blocks (2001:1::1, 2001:20::/28, ...).
TEST(Guard, AgreesWithPythonIpaddress) {
  const char* v4_edges[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8",
                            "169.254.0.0/16", "172.16.0.0/12",  "192.0.2.0/24",   "192.168.0.0/16",
                            "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
                            "1.0.0.0/8",      "11.0.0.0/8",     "126.0.0.0/8",    "128.0.0.0/8"};
  const char* v6_edges[] = {"2000::/3", "2001:db8::/32", "2400::/12", "2a00::/16", "2600::/12", "3ffe::/16"};
  // The shift by 125 leaves the top three bits of an IPv6 address, and the value 1 means 2000::/3.
  // At either end of the address space the edge itself is used again, since there is no neighbour
  // to step to.
  std::string script =
      "import ipaddress,sys\n"
      "skip=[ipaddress.ip_network(n) for n in ['192.0.0.0/24','192.88.99.0/24','224.0.0.0/4','::ffff:0:0/96',"
      "'64:ff9b::/96','2001::/23','2002::/16','3fff::/20']]\n"
      "for line in sys.stdin:\n"
      "  n=ipaddress.ip_network(line.strip())\n"
      "  for a in (n.network_address-1 if int(n.network_address)>0 else n.network_address, n.network_address,"
      " n.network_address+1, n.broadcast_address-1, n.broadcast_address,"
      " n.broadcast_address+1 if int(n.broadcast_address)<2**n.max_prefixlen-1 else n.broadcast_address):\n"
      "    if a.version==6 and not (int(a)>>125)==1: continue\n"
      "    if any(a in s for s in skip): continue\n"
      "    print(a, int(a.is_global))\n";
  auto dir = ::testing::TempDir();
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // Python starts.
  std::ofstream(dir + "/guard_cmp.py") << script;
  std::ofstream in(dir + "/guard_in.txt");
  for (auto n : v4_edges) in << n << "\n";
  for (auto n : v6_edges) in << n << "\n";
  // An explicit close flushes the list; otherwise Python could read a short or empty file.
  in.close();
  std::string cmd = "/usr/bin/python3 " + dir + "/guard_cmp.py < " + dir + "/guard_in.txt";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char addr[128];
  int global = 0, compared = 0;
  // The width of 127 leaves room for the terminating zero in addr. The loop ends at the end of the
  // output or at a line of another form.
  while (std::fscanf(p, "%127s %d", addr, &global) == 2) {
    ++compared;
    EXPECT_EQ(is_public(A(addr)), global == 1) << addr;
  }
  // A script that fails or an interpreter that cannot be started shows up as a nonzero status. The
  // count below catches a run that printed nothing, in which the loop would have compared nothing.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_GT(compared, 0) << "python gave no table";
}

}  // namespace
}  // namespace net::guard
