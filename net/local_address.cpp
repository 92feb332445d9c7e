#include "net/local_address.h"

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

std::list<std::string> s_allAddr;

namespace {

// Interface list buffer of the SIOCGIFCONF query: 25 records of 40 bytes fit, the rest of a
// larger host is not seen. Enough for any server we run on, and the list stays small to search.
constexpr size_t kIfConfBuffer = 1024;
// Separator between address and interface name inside an s_allAddr entry.
const char kEntrySep[] = "\r\n";

std::string address_part(const std::string& entry) {
  size_t pos = entry.find(kEntrySep);
  return pos == std::string::npos ? entry : entry.substr(0, pos);
}

bool contains(const std::deque<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Runs SIOCGIFCONF on sock into buf; the number of records returned, or -1.
int query_interfaces(int sock, char* buf, size_t len) {
  ifconf ifc{};
  ifc.ifc_len = static_cast<int>(len);
  ifc.ifc_buf = buf;
  if (::ioctl(sock, SIOCGIFCONF, &ifc) < 0) return -1;
  return ifc.ifc_len / static_cast<int>(sizeof(ifreq));
}

}  // namespace

void add_usable_addresses(const std::vector<InterfaceAddress>& records,
                          std::list<std::string>& list) {
  for (const InterfaceAddress& rec : records) {
    if ((rec.flags & IFF_LOOPBACK) || !(rec.flags & IFF_UP)) continue;
    std::string entry = ip4_str(rec.addr) + kEntrySep + rec.name;
    // Public addresses are what remote peers can reach, so they lead the list.
    if (lan_ip4(rec.addr))
      list.push_back(std::move(entry));
    else
      list.push_front(std::move(entry));
  }
}

int get_all_ip() {
  s_allAddr.clear();
  return get_all_ip(s_allAddr);
}

int get_all_ip(std::list<std::string>& list) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return 1;
  alignas(ifreq) char buf[kIfConfBuffer];
  int count = query_interfaces(sock, buf, sizeof(buf));
  std::vector<InterfaceAddress> records;
  for (int i = 0; i < count; ++i) {
    ifreq req;
    std::memcpy(&req, buf + static_cast<size_t>(i) * sizeof(ifreq), sizeof(req));
    InterfaceAddress rec;
    rec.name.assign(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
    sockaddr_in sin;
    std::memcpy(&sin, &req.ifr_addr, sizeof(sin));
    rec.addr = sin.sin_addr.s_addr;
    if (::ioctl(sock, SIOCGIFFLAGS, &req) < 0) continue;
    rec.flags = static_cast<unsigned>(static_cast<unsigned short>(req.ifr_flags));
    records.push_back(std::move(rec));
  }
  ::close(sock);
  add_usable_addresses(records, list);
  return 1;
}

std::string get_host_ip(int n) {
  if (n < 0 || static_cast<size_t>(n) >= s_allAddr.size()) return std::string();
  auto it = s_allAddr.begin();
  std::advance(it, n);
  return address_part(*it);
}

void get_host_ip(std::deque<std::string>& out) {
  for (int n = 0;; ++n) {
    std::string ip = get_host_ip(n);
    if (ip.empty()) break;
    if (!contains(out, ip)) out.push_back(ip);
  }
}

std::string addr_str(const sockaddr_in& addr) {
  char buf[INET_ADDRSTRLEN + 8];
  std::snprintf(buf, sizeof(buf), "%s:%d", ip4_str(addr.sin_addr.s_addr).c_str(),
                ntohs(addr.sin_port));
  return buf;
}

std::string ip4_str(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr in{};
  in.s_addr = addr;
  ::inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

bool lan_ip4(uint32_t addr) {
  uint32_t host = ntohl(addr);
  unsigned a = host >> 24;
  unsigned b = (host >> 16) & 0xff;
  return (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || a == 0 || a == 10 ||
         host == INADDR_LOOPBACK;
}

int from_server(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  host = text.substr(0, colon);
  // strtoul stops at the ";" of an alternatives list by itself.
  port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  return 1;
}

}  // namespace Brennavoltique
