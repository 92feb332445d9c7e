/*
 * Parses and formats host-and-port text for diagnostics. split_host_port cuts at the first colon
 * and reads the port with strtoul. ip_port_to_string prints the address as a raw number.
 * socket_to_string renders the IPv4 address in dotted form, with the port converted to host order.
 */
#include "unused/sock_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "unused/text_helpers.h"

bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  size_t at = text.find(':');
  if (at == std::string::npos) return false;
  host = text.substr(0, at);
  port = static_cast<uint16_t>(strtoul(text.c_str() + at + 1, nullptr, 10));
  return true;
}

std::string ip_port_to_string(uint32_t addr, uint16_t port) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%u:%d", addr, static_cast<int>(port));
  return buf;
}

std::string socket_to_string(int sock, const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
  return "sock: " + int64_to_string(sock) + ", host: " + ip + ":" +
         std::to_string(ntohs(addr.sin_port));
}

std::string socket_info_to_string(const SocketInfo& info) {
  return socket_to_string(info.sock, info.addr);
}
