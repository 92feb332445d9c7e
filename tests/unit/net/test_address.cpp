/*
 * Tests of the process-wide address list and the address text helpers. The fixture's fill passes
 * interface records through add_usable_addresses into s_allAddr, and get_host_ip then reads that
 * list, by index or by appending to a deque. Each fixture test starts and ends with an empty list.
 * The other tests check lan_ip4's ranges, the addr_str and ip4_str text, and from_server's host
 * and port split.
 */
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "net/local_address.h"
#include "unit/net/address_test_util.h"

using namespace Brennavoltique;

namespace {

using nettest::ip;
using nettest::kUp;
using LocalAddressTest = nettest::AddressListTest;

TEST_F(LocalAddressTest, PublicAddressesLeadAndUnusableOnesAreSkipped) {
  // The loopback and the down interface are dropped. Each kept entry is "address\r\nname", with
  // the two public addresses ahead of the private ones.
  fill({{"lo", ip("127.0.0.1"), kUp | IFF_LOOPBACK},
        {"eth0", ip("10.0.0.5"), kUp},
        {"eth1", ip("203.0.113.9"), kUp},
        {"eth2", ip("198.51.100.7"), kUp},
        {"eth3", ip("192.168.1.2"), kUp},
        {"down0", ip("198.51.100.8"), 0}});
  const std::list<std::string> want = {"198.51.100.7\r\neth2", "203.0.113.9\r\neth1",
                                       "10.0.0.5\r\neth0", "192.168.1.2\r\neth3"};
  EXPECT_EQ(s_allAddr, want);
  EXPECT_EQ(get_host_ip(0), "198.51.100.7");
  EXPECT_EQ(get_host_ip(3), "192.168.1.2");
  // An index past the end, or a negative one, gives an empty string.
  EXPECT_EQ(get_host_ip(4), "");
  EXPECT_EQ(get_host_ip(-1), "");
}

TEST_F(LocalAddressTest, HostIpListHasNoDuplicates) {
  fill({{"eth0", ip("10.0.0.5"), kUp},
        {"eth1", ip("10.0.0.6"), kUp},
        {"eth2", ip("10.0.0.5"), kUp}});
  std::deque<std::string> out = {"10.0.0.6"};
  get_host_ip(out);
  get_host_ip(out);
  EXPECT_EQ(out, (std::deque<std::string>{"10.0.0.6", "10.0.0.5"}));

  std::deque<std::string> none;
  s_allAddr.clear();
  get_host_ip(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(LocalAddressTest, SystemListIsUsable) {
  // Whatever this host has: no loopback entry, every entry is "address\r\nname".
  EXPECT_EQ(get_all_ip(), 1);
  for (const std::string& entry : s_allAddr) {
    const size_t sep = entry.find("\r\n");
    ASSERT_NE(sep, std::string::npos) << entry;
    EXPECT_NE(entry.substr(0, sep), "127.0.0.1");
    EXPECT_NE(ip(entry.substr(0, sep).c_str()), INADDR_NONE) << entry;
  }
}

TEST(AddressText, PrivateRanges) {
  struct Case {
    const char* addr;
    bool lan;
  };
  const Case cases[] = {
      {"192.168.0.1", true}, {"192.169.0.1", false}, {"172.16.0.1", true}, {"172.31.255.255", true},
      {"172.32.0.1", false}, {"172.15.0.1", false},  {"10.1.2.3", true},   {"0.1.2.3", true},
      {"127.0.0.1", true},   {"127.0.0.2", false},   {"8.8.8.8", false},   {"11.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lan_ip4(ip(c.addr)), c.lan) << c.addr;
}

TEST(AddressText, ConversionsBothWays) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ip("192.0.2.1");
  sin.sin_port = htons(50000);
  EXPECT_EQ(addr_str(sin), "192.0.2.1:50000");
  EXPECT_EQ(ip4_str(ip("203.0.113.9")), "203.0.113.9");
}

TEST(AddressText, HostAndPortSplit) {
  struct Case {
    const char* text;
    int ret;
    const char* host;
    uint16_t port;
  };
  // The port is cut to 16 bits, so 70000 - 65536 = 4464. Text after ';' is ignored, and a
  // non-numeric port gives 0.
  const Case cases[] = {
      {"10.0.0.2:1940", 1, "10.0.0.2", 1940},
      {"h:1935;10.0.0.6&10.0.0.7", 1, "h", 1935},
      {"h:70000", 1, "h", 4464},  // cut to 16 bits
      {"h:x", 1, "h", 0},
      {":80", 1, "", 80},
      {"no-colon", 0, "keep", 7},  // nothing changes
  };
  for (const Case& c : cases) {
    // These starting values show which outputs a call left untouched.
    std::string host = "keep";
    uint16_t port = 7;
    EXPECT_EQ(from_server(c.text, host, port), c.ret) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace
