#pragma once
// Named socket base and bound-server base shared by the TCP and UDP listeners.
#include <netinet/in.h>

#include <cstdint>
#include <string>

class StSocket {
 public:
  StSocket() = default;
  virtual ~StSocket();

  // The name prefixes every diagnostic line the listener prints ("rtmp server", ...).
  void setName(const std::string& name) { name_ = name; }
  std::string getName() const { return name_; }

 protected:
  std::string name_;
};

class StServer : public StSocket {
 public:
  StServer() = default;
  ~StServer() override;

  // Binds the descriptor to the bind address (every local address when empty) and the port.
  // 0, or -1 with errno set when the address cannot be resolved (EADDRNOTAVAIL) or bind fails.
  int bind_addr(int fd);

 protected:
  std::string bind_ip_;  // dotted IPv4 address or host name; empty is every local address
  uint16_t port_ = 0;    // host order
};

// Turns a dotted IPv4 address or a host name into an address in network order, blocking the
// thread for a name's lookup: for bind addresses at the start, before anything is served. An
// empty text or one that does not resolve gives false: callers must not fall back to 0.0.0.0,
// which would bind every interface instead of the address the user named.
bool resolve_ip4(const std::string& host, uint32_t& addr);
