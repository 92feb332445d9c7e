#pragma once
// Address texts the server does without: resolving a host name to an IPv4 address, "host:port"
// texts with alternative hosts, this host's address list as one text or a printed table, the
// interfaces' hardware addresses, and draining a socket. Addresses as numbers are in network byte
// order, as in a socket address.
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "net/local_address.h"

namespace Brennavoltique {

// 0 for null or empty text; a dotted address gives its value; anything else goes to the system
// resolver (first address, 0 when it cannot be resolved). The resolver blocks the whole process.
uint32_t str_ip4(const char* text);
uint32_t str_ip4(const std::string& text);
bool lan_ip4(const char* text);
bool lan_ip4(const std::string& text);

// Appends every address of s_allAddr that neither out nor exclude holds yet.
void get_host_ip(std::deque<std::string>& out, std::deque<std::string>& exclude);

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
