#include "http/http_auth.h"

#include <st.h>

#include "net/local_address.h"
#include "net/st_client.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace {

// The whole reply head we read from the authorisation service; its status line is all we need.
constexpr size_t kAuthReplyMax = 2048;

bool unsafe_in_request(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string build_auth_request(const std::string& kind, const std::string& role,
                               const std::string& path, const std::string& host) {
  if (unsafe_in_request(kind) || unsafe_in_request(role) || unsafe_in_request(path) ||
      unsafe_in_request(host) || path.empty() || path[0] != '/')
    return std::string();
  std::string target = path;
  target += (path.find('?') == std::string::npos) ? '?' : '&';
  target += "type=" + kind + "&role=" + role;
  std::string req = "PUT " + target + " HTTP/1.0\r\n";
  req += "Host: " + host + "\r\n";
  req += "Connection: close\r\n";
  req += "User-Agent: morvalentix-auth/1.0\r\n";
  req += "Content-Type: text/plain;charset=UTF-8\r\n";
  req += "Content-Length: 0\r\n\r\n";
  return req;
}

int parse_auth_status(const std::string& reply, int& status) {
  static const char kPrefix[] = "HTTP/";
  const size_t plen = sizeof(kPrefix) - 1;
  const size_t cmp = reply.size() < plen ? reply.size() : plen;
  if (reply.compare(0, cmp, kPrefix, cmp) != 0) return -1;
  const size_t eol = reply.find('\n');
  if (eol == std::string::npos) return 0;
  const std::string line = reply.substr(0, eol);
  const size_t sp = line.find(' ');
  if (sp == std::string::npos || sp + 4 > line.size()) return -1;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  if (sp + 4 < line.size() && line[sp + 4] != ' ' && line[sp + 4] != '\r') return -1;
  status = code;
  return 1;
}

bool ask_auth_service(const std::string& kind, const std::string& role, const std::string& path) {
  if (RTMPConfig::mAuthUrl.empty()) return true;
  const char* service = RTMPConfig::mAuthUrl.c_str();
  std::string host = Brennavoltique::get_host_ip(0);
  if (host.empty()) host = RTMPConfig::mAuthUrl;
  const std::string req = build_auth_request(kind, role, path, host);
  if (req.empty()) {
    diag("auth-service refuse request with control characters(%s).", role.c_str());
    return false;
  }
  STClient client;
  if (client.connect(RTMPConfig::mAuthUrl, kConnectTimeoutMs) != 0) {
    diag("auth-service connect %s failed.", service);
    client.disconnect();
    return false;
  }
  if (client.send(req.data(), static_cast<int>(req.size())) != 0) {
    diag("auth-service send data failed.");
    client.disconnect();
    return false;
  }
  // One budget for the whole reply, however it is split into reads.
  const st_utime_t deadline = st_utime() + static_cast<st_utime_t>(kAuthReplyTimeoutMs) * 1000;
  std::string reply;
  int status = 0;
  int parsed = 0;
  while (reply.size() < kAuthReplyMax) {
    const st_utime_t now = st_utime();
    if (now >= deadline) break;
    char buf[kAuthReplyMax];
    int len = static_cast<int>(kAuthReplyMax - reply.size());
    const int left_ms = static_cast<int>((deadline - now + 999) / 1000);
    if (client.recv(buf, len, left_ms) != 0) break;
    reply.append(buf, static_cast<size_t>(len));
    parsed = parse_auth_status(reply, status);
    if (parsed != 0) break;
  }
  client.disconnect();
  if (reply.empty()) {
    diag("auth-service recv data failed.");
    return false;
  }
  if (parsed < 0) {
    const std::string head = reply.substr(0, reply.find_first_of("\r\n"));
    diag("auth-service parse data format %s failed.", head.substr(0, 128).c_str());
    return false;
  }
  if (parsed == 0) {
    diag("auth-service get full data.");
    return false;
  }
  return status == 200;
}
