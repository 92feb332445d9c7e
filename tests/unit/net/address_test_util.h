#pragma once
// The fixture of the address-list tests: the process-wide list filled by hand from interface
// records, and emptied again after each test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <vector>

#include "net/local_address.h"

namespace nettest {

inline uint32_t ip(const char* dotted) { return ::inet_addr(dotted); }

constexpr unsigned kUp = IFF_UP;

class AddressListTest : public ::testing::Test {
 protected:
  void SetUp() override { Brennavoltique::s_allAddr.clear(); }
  void TearDown() override { Brennavoltique::s_allAddr.clear(); }

  static void fill(const std::vector<Brennavoltique::InterfaceAddress>& records) {
    Brennavoltique::s_allAddr.clear();
    Brennavoltique::add_usable_addresses(records, Brennavoltique::s_allAddr);
  }
};

}  // namespace nettest
