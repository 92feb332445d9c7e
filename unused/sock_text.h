#pragma once
// Host-and-port and socket texts for diagnostics.
#include <netinet/in.h>

#include <cstdint>
#include <string>

struct SocketInfo {
  int sock;
  sockaddr_in addr;
};

// False when the text holds no ":"; else host = the text before the first ":", port = the decimal
// number after it, cut to 16 bits.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);
// "<raw 32-bit address value>:<port>".
std::string ip_port_to_string(uint32_t addr, uint16_t port);
// "sock: <n>, host: <dotted address>:<port>".
std::string socket_to_string(int sock, const sockaddr_in& addr);
std::string socket_info_to_string(const SocketInfo& info);
