/*
 * Converts addresses and server texts between their string forms and the values the server uses.
 * Dotted or resolvable names become IPv4 values, and "host:port;alt1&alt2" texts are split into a
 * host deque and a port or built back from one. The shared s_allAddr list is read as a ";"-joined
 * text or a printed table, each entry being an address optionally followed by "\r\n" and an
 * interface name. Interface hardware addresses and socket draining complete the set.
 */
#include "unused/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Brennavoltique {

namespace {

// Separator between address and interface name inside an s_allAddr entry.
const char kEntrySep[] = "\r\n";
constexpr size_t kToServerBuffer = 512;
constexpr size_t kDrainChunk = 1024;
constexpr size_t kDumpNameWidth = 36;

// An entry without the separator is all address, and name_part then gives an empty name.
std::string address_part(const std::string& entry) {
  size_t pos = entry.find(kEntrySep);
  return pos == std::string::npos ? entry : entry.substr(0, pos);
}

std::string name_part(const std::string& entry) {
  size_t pos = entry.find(kEntrySep);
  return pos == std::string::npos ? std::string() : entry.substr(pos + sizeof(kEntrySep) - 1);
}

}  // namespace

void get_host_ip(std::deque<std::string>& out, std::deque<std::string>& exclude) {
  // Asks get_host_ip(n) for n = 0, 1, 2, ... and stops at the first empty answer; texts already in
  // out or listed in exclude are not appended again.
  for (int n = 0;; ++n) {
    std::string ip = get_host_ip(n);
    if (ip.empty()) break;
    if (std::find(out.begin(), out.end(), ip) == out.end() &&
        std::find(exclude.begin(), exclude.end(), ip) == exclude.end())
      out.push_back(ip);
  }
}

uint32_t str_ip4(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  // inet_addr already returns network byte order; INADDR_NONE means the text is not a dotted
  // address, so it goes to the resolver.
  in_addr_t value = ::inet_addr(text);
  if (value != INADDR_NONE) return value;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  // AF_INET hints restrict the answers to IPv4; once past this check, res is freed before
  // returning.
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  uint32_t result = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      sockaddr_in sin;
      // Copying the address out avoids reading ai_addr through a sockaddr_in pointer; only the
      // first IPv4 answer is kept.
      std::memcpy(&sin, ai->ai_addr, sizeof(sin));
      result = sin.sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(res);
  return result;
}

bool lan_ip4(const std::string& text) { return lan_ip4(str_ip4(text)); }

bool lan_ip4(const char* text) { return lan_ip4(str_ip4(text)); }
uint32_t str_ip4(const std::string& text) { return str_ip4(text.c_str()); }

int from_server(const std::string& text, std::deque<std::string>& hosts, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  hosts.push_back(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  // strtoul stops at the first non-digit, so "a:80;b&c" gives port 80, and hosts receives a, then
  // b and c from the part after ';'.
  port = static_cast<uint16_t>(std::strtoul(rest.c_str(), nullptr, 10));
  size_t semi = rest.find(';');
  if (semi == std::string::npos) return 1;
  std::string alts = rest.substr(semi + 1);
  size_t start = 0;
  for (;;) {
    size_t amp = alts.find('&', start);
    hosts.push_back(alts.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return 1;
}

std::string to_server(const std::string& host, const uint16_t& port) {
  char buf[kToServerBuffer];
  std::snprintf(buf, sizeof(buf), "%s:%d", host.c_str(), port);
  return buf;
}

std::string to_server(const std::string& host, const uint16_t& port,
                      std::deque<std::string>& others) {
  std::string text = host + ":" + std::to_string(port);
  std::string alts;
  for (const std::string& other : others) {
    // The main host is left out of the alternatives, so host "a" with others {a, b} and port 80
    // gives "a:80;b".
    if (other == host) continue;
    if (!alts.empty()) alts += "&";
    alts += other;
  }
  if (!alts.empty()) text += ";" + alts;
  return text;
}

std::string to_server(std::deque<std::string>& hosts, const uint16_t& port) {
  if (hosts.empty()) return std::string();
  std::deque<std::string> others(hosts.begin() + 1, hosts.end());
  return to_server(hosts.front(), port, others);
}

std::string to_server(const std::string& host, uint16_t port, const std::string& exclude) {
  std::deque<std::string> local;
  get_host_ip(local);
  std::deque<std::string> others;
  for (const std::string& ip : local) {
    if (exclude.find(ip) == std::string::npos) others.push_back(ip);
  }
  std::string main_host = host;
  if (main_host.empty()) {
    if (others.empty()) return std::string();
    main_host = others.front();
  }
  return to_server(main_host, port, others);
}

std::string get_all_host() {
  std::string text;
  for (const std::string& entry : s_allAddr) {
    if (!text.empty()) text += ";";
    text += address_part(entry);
  }
  return text;
}

void dump_all_ip(std::list<std::string>& lines) {
  const std::string dashes(84, '-');
  char buf[256];
  lines.push_back(dashes);
  std::snprintf(buf, sizeof(buf), "                All IP list - current ip count is : %d",
                static_cast<int>(s_allAddr.size()));
  lines.push_back(buf);
  lines.push_back(dashes);
  lines.push_back("    Index                    Name                                Address");
  int index = 1;
  for (const std::string& entry : s_allAddr) {
    std::string name = name_part(entry);
    std::snprintf(buf, sizeof(buf), "    %d                        ", index++);
    std::string line = buf + name;
    // Pads names to 36 columns so the addresses line up: "eth0" gets 32 spaces, a name longer than
    // 36 gets 8.
    line.append(name.size() > kDumpNameWidth ? 8 : kDumpNameWidth - name.size(), ' ');
    line += address_part(entry);
    lines.push_back(line);
  }
  lines.push_back(dashes);
}

int get_mac_addr(std::list<std::string>& out) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return 0;
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    ::close(sock);
    return 0;
  }
  // if_nameindex ends with a zero entry; the datagram socket serves only as a handle for the
  // ioctl.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    ifreq req{};
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    // Interfaces without a readable hardware address are skipped, and the result is still 1 when
    // none was listed.
    if (::ioctl(sock, SIOCGIFHWADDR, &req) < 0) continue;
    const unsigned char* mac = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char text[32];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    out.push_back(text);
  }
  ::if_freenameindex(names);
  ::close(sock);
  return 1;
}

void read_all_data(int fd) {
  char buf[kDrainChunk];
  // Any read shorter than 1024 bytes, including 0 or -1, ends the loop.
  while (::recv(fd, buf, sizeof(buf), 0) == static_cast<ssize_t>(sizeof(buf))) {
  }
}

}  // namespace Brennavoltique
