#include "net/st_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/name_resolver.h"

StSocket::~StSocket() = default;

StServer::~StServer() = default;

int StServer::bind_addr(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_ip_.empty()) {
    uint32_t ip = 0;
    if (!resolve_ip4(bind_ip_, ip)) {
      errno = EADDRNOTAVAIL;  // the reason the caller reports: no such local address
      return -1;
    }
    addr.sin_addr.s_addr = ip;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) return -1;
  return 0;
}

bool resolve_ip4(const std::string& host, uint32_t& addr) {
  if (host.empty()) return false;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    addr = a.s_addr;
    return true;
  }
  // Blocks the thread for the lookup: only bind addresses use this, before anything is served.
  // Outbound connects look names up off the thread (net/name_resolver.h).
  std::vector<uint32_t> addrs;
  if (NameResolver::system_lookup(host, addrs) != 0) return false;
  addr = addrs.front();  // a bind takes one address: the resolver's first
  return true;
}
