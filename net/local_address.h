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
// The same, also skipping the addresses that exclude holds.
void get_host_ip(std::deque<std::string>& out, std::deque<std::string>& exclude);

// "a.b.c.d:port" of a socket address (port in host order).
std::string addr_str(const sockaddr_in& addr);
// Dotted form of an address.
std::string ip4_str(uint32_t addr);
// 0 for null or empty text; a dotted address gives its value; anything else goes to the system
// resolver (first address, 0 when it cannot be resolved). The resolver blocks the whole process.
uint32_t str_ip4(const char* text);
uint32_t str_ip4(const std::string& text);
// Private address: 192.168/16, 172.16/12, 0/8, 10/8, or exactly 127.0.0.1.
bool lan_ip4(uint32_t addr);
bool lan_ip4(const char* text);
bool lan_ip4(const std::string& text);

// "host:port[;...]": 1 with host and port set when the text holds a ":", else 0 and nothing
// changes. The port is read as a decimal number up to the first non-digit and cut to 16 bits.
int from_server(const std::string& text, std::string& host, uint16_t& port);
// "host:port;alt1&alt2": pushes host, then every alternative, onto hosts. 1, or 0 without ":".
int from_server(const std::string& text, std::deque<std::string>& hosts, uint16_t& port);

// "host:port" (at most 511 characters).
std::string to_server(const std::string& host, const uint16_t& port);
// "host:port", then ";" and the entries of others that differ from host, joined by "&".
std::string to_server(const std::string& host, const uint16_t& port,
                      std::deque<std::string>& others);
// The first entry is the host, the rest the alternatives; empty for an empty deque.
std::string to_server(std::deque<std::string>& hosts, const uint16_t& port);
// The alternatives are this host's addresses that do not occur inside exclude; an empty host is
// replaced by the first of them (empty result when none is left).
std::string to_server(const std::string& host, uint16_t port, const std::string& exclude);

// Every address of s_allAddr joined by ";".
std::string get_all_host();
// Appends a printable table of s_allAddr, one line per text.
void dump_all_ip(std::list<std::string>& lines);
// Appends "xx:xx:xx:xx:xx:xx" per network interface. 1, or 0 when the system query fails.
int get_mac_addr(std::list<std::string>& out);
// Reads and discards 1024-byte chunks until a read returns fewer bytes.
void read_all_data(int fd);

}  // namespace Brennavoltique
