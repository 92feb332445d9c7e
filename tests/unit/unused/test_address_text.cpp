/*
 * Exercises the address-text helpers: listing the interface addresses, writing and reading
 * "host:port;alt&alt" server texts, turning names into IPv4 numbers, telling private addresses
 * apart and dumping the address table. Fixture tests set the interface list with fill first.
 */
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "unit/net/address_test_util.h"
#include "unused/address_text.h"

using namespace Brennavoltique;

namespace {

using nettest::ip;
using nettest::kUp;
using AddressTextTest = nettest::AddressListTest;

TEST_F(AddressTextTest, HostListTextsAndExclusions) {
  fill({{"eth0", ip("10.0.0.5"), kUp},
        {"eth1", ip("203.0.113.9"), kUp},
        {"eth2", ip("10.0.0.6"), kUp}});
  // The expected order puts the one public address before the private ones.
  EXPECT_EQ(get_all_host(), "203.0.113.9;10.0.0.5;10.0.0.6");
  std::deque<std::string> other = {"10.0.0.6"}, exclude = {"10.0.0.5"};
  get_host_ip(other, exclude);
  EXPECT_EQ(other, (std::deque<std::string>{"10.0.0.6", "203.0.113.9"}));
}

TEST(AddressText, NamesAndPrivateTexts) {
  EXPECT_EQ(str_ip4("203.0.113.9"), ip("203.0.113.9"));
  EXPECT_EQ(str_ip4(""), 0u);
  EXPECT_EQ(str_ip4(static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(str_ip4(std::string("localhost")), ip("127.0.0.1"));
  struct Case {
    const char* addr;
    bool lan;
  };
  const Case cases[] = {
      {"192.168.0.1", true}, {"172.32.0.1", false}, {"localhost", true}, {"8.8.8.8", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(lan_ip4(c.addr), c.lan) << c.addr;
    EXPECT_EQ(lan_ip4(std::string(c.addr)), c.lan) << c.addr;
  }
}

TEST(AddressText, AlternativeHostsSplit) {
  std::deque<std::string> hosts;
  uint16_t port = 0;
  // The host before ':' and the alternatives after ';', split on '&', fill hosts in order; text
  // with no colon gives 0.
  EXPECT_EQ(from_server("10.0.0.5:1935;10.0.0.6&10.0.0.7", hosts, port), 1);
  EXPECT_EQ(hosts, (std::deque<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  EXPECT_EQ(port, 1935);
  EXPECT_EQ(from_server("nocolon", hosts, port), 0);
}

TEST_F(AddressTextTest, ServerTextRoundTrip) {
  EXPECT_EQ(to_server("10.0.0.5", 1935), "10.0.0.5:1935");
  std::deque<std::string> others = {"10.0.0.5", "10.0.0.6", "10.0.0.7"};
  const std::string text = to_server("10.0.0.5", 1935, others);
  EXPECT_EQ(text, "10.0.0.5:1935;10.0.0.6&10.0.0.7");
  std::deque<std::string> back;
  uint16_t port = 0;
  ASSERT_EQ(from_server(text, back, port), 1);
  EXPECT_EQ(to_server(back, port), text);
  std::deque<std::string> empty;
  EXPECT_EQ(to_server(empty, 1935), "");
  std::deque<std::string> same = {"10.0.0.5"};
  EXPECT_EQ(to_server("10.0.0.5", 1935, same), "10.0.0.5:1935");

  fill({{"eth0", ip("10.0.0.5"), kUp}, {"eth1", ip("10.0.0.6"), kUp}});
  // An empty host takes an interface address other than the excluded one; with both excluded no
  // text is made.
  EXPECT_EQ(to_server("", 80, "10.0.0.5"), "10.0.0.6:80");
  EXPECT_EQ(to_server("h", 80, ""), "h:80;10.0.0.5&10.0.0.6");
  EXPECT_EQ(to_server("", 80, "10.0.0.5 10.0.0.6"), "");
}

TEST_F(AddressTextTest, DumpTable) {
  fill({{"eth0", ip("10.0.0.5"), kUp}});
  std::list<std::string> lines;
  dump_all_ip(lines);
  ASSERT_EQ(lines.size(), 6u);
  auto it = lines.begin();
  // Of the six lines only the rule, the title with the count and the fourth line, the row, are
  // checked.
  EXPECT_EQ(*it++, std::string(84, '-'));
  EXPECT_EQ(*it++, "                All IP list - current ip count is : 1");
  ++it;
  ++it;
  EXPECT_EQ(*it, "    1                        eth0" + std::string(32, ' ') + "10.0.0.5");
}

}  // namespace
