#pragma once
// This host's IPv4 addresses, collected once at start-up, and the helpers that turn IPv4 addresses
// and "host:port" texts into text and back. Addresses as numbers are in network byte order, as in
// a socket address.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace Brennavoltique {

// One entry per usable interface address: dotted address, "\r\n", interface name. Public
// addresses come first (the last one the system listed at the front), private ones after them in
// the system's order. Filled once at start-up and only read afterwards.
extern std::list<std::string> s_allAddr;

// One interface address record as the system lists it.
struct InterfaceAddress {
  std::string name;
  uint32_t addr = 0;   // network byte order
  unsigned flags = 0;  // IFF_* flags
};

// Adds the usable records (up and not loopback) to list in the order described for s_allAddr.
void add_usable_addresses(const std::vector<InterfaceAddress>& records,
                          std::list<std::string>& list);

// Empties s_allAddr and refills it from the system. Returns 1.
int get_all_ip();
// Adds this host's usable interface addresses to list; nothing when the system query fails.
// Returns 1.
int get_all_ip(std::list<std::string>& list);

// The address of entry n of s_allAddr (from 0); empty when n is out of range.
std::string get_host_ip(int n);
// Appends every address of s_allAddr that out does not hold yet.
void get_host_ip(std::deque<std::string>& out);

// "a.b.c.d:port" of a socket address (port in host order).
std::string addr_str(const sockaddr_in& addr);
// Dotted form of an address.
std::string ip4_str(uint32_t addr);
// Private address: 192.168/16, 172.16/12, 0/8, 10/8, or exactly 127.0.0.1.
bool lan_ip4(uint32_t addr);

// "host:port[;...]": 1 with host and port set when the text holds a ":", else 0 and nothing
// changes. The port is read as a decimal number up to the first non-digit and cut to 16 bits.
int from_server(const std::string& text, std::string& host, uint16_t& port);

}  // namespace Brennavoltique
