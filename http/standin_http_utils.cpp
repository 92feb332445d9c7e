// STAND-IN for the HTTP side's URL helpers (see standin_http_utils.h).
#include "http/standin_http_utils.h"

#include <cstdint>

#include "runtime/rtmp_config.h"

std::string HTTPUtils::flv_url(bool secure, const std::string& url, bool websocket) {
  std::string rest;
  // The substring keeps "://", so only the scheme text is replaced; "rtmps" drops one more letter
  // than "rtmp".
  if (url.compare(0, 7, "rtmp://") == 0)
    rest = url.substr(4);  // "://host..."
  else if (url.compare(0, 8, "rtmps://") == 0)
    rest = url.substr(5);
  else
    return std::string();
  const size_t slash = rest.find('/', 3);
  const uint16_t port = secure ? RTMPConfig::mHttpsPort : RTMPConfig::mHttpPort;
  const std::string port_text = ":" + std::to_string(port);
  if (slash == std::string::npos)
    rest += port_text;
  else
    rest.insert(slash, port_text);
  const char* scheme = websocket ? (secure ? "wss" : "ws") : (secure ? "https" : "http");
  return scheme + rest;
}
