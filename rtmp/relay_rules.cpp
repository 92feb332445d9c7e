/*
 * Parses relay targets and the origin port a relayed publisher announces, spots a target that
 * points back at that origin, and builds the connect object a relay sends. Targets and origin
 * ports both pass through parse_port, so they obey the same rule of 1 to 65535. relay_is_loop
 * splits the target the same way relay_target_split does, so a target with no valid port never
 * counts as a loop. relay_connect_object copies the publisher's object and overwrites only the
 * origin key and, depending on the rewrite rule, tcUrl.
 */
#include "rtmp/relay_rules.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cmath>

namespace {

// A decimal port from 1 to 65535, digits only.
bool parse_port(const std::string& text, uint16_t& port) {
  // At most five digits keeps the value at or below 99999, so it cannot overflow before the range
  // check; "00080" parses as 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool same_host(const std::string& a, const std::string& b) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1)
    return x.s_addr == y.s_addr;
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The length of the scheme the tcUrl starts with, 0 for none.
size_t rtmp_scheme_length(const std::string& url) {
  if (url.compare(0, 7, "rtmp://") == 0) return 7;
  if (url.compare(0, 8, "rtmps://") == 0) return 8;
  return 0;
}

}  // namespace

bool relay_target_split(const std::string& target, std::string& host, uint16_t& port) {
  const std::string text = target.substr(0, target.find(';'));
  // The first colon splits the text: "a:b:1" gives host "a" and port text "b:1", which parse_port
  // refuses.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (text.empty()) return false;
    host = text;
    port = kRelayDefaultPort;
    return true;
  }
  if (colon == 0 || !parse_port(text.substr(colon + 1), port)) return false;
  host = text.substr(0, colon);
  return true;
}

bool relay_origin(const std::string& peer, const amf_object_t& conninfo, std::string& host,
                  uint16_t& port) {
  auto it = conninfo.find(kRelayOriginKey);
  if (it == conninfo.end()) return false;
  const AMFValue& value = it->second;
  std::string text;
  if (value.type() == AMF_STRING) {
    text = value.as_string();
  } else if (value.type() == AMF_NUMBER) {
    const double n = value.as_number();
    // Anything that is not a whole port number names no server; converting it would be undefined.
    if (!(n >= 1 && n <= 65535) || std::floor(n) != n) return false;
    text = std::to_string(static_cast<unsigned>(n));
  } else {
    return false;
  }
  if (!parse_port(text, port)) return false;
  host = peer.substr(0, peer.find(':'));
  return !host.empty();
}

bool relay_is_loop(const std::string& target, const std::string& origin_host,
                   uint16_t origin_port) {
  std::string host;
  uint16_t port = 0;
  if (!relay_target_split(target, host, port)) return false;
  return port == origin_port && same_host(host, origin_host);
}

std::string rtmp_tcurl(const std::string& tcurl, const std::string& target) {
  const size_t scheme = rtmp_scheme_length(tcurl);
  if (scheme == 0) return tcurl;
  const size_t slash = tcurl.find('/', scheme);
  if (slash == std::string::npos) return tcurl;
  return tcurl.substr(0, scheme) + target + tcurl.substr(slash);
}

amf_object_t relay_connect_object(const amf_object_t& conninfo, const std::string& rewrite,
                                  const std::string& rewrite_tcurl, const std::string& target,
                                  uint16_t rtmp_port) {
  amf_object_t out = conninfo;
  // Any value already under this key is overwritten, so a chained relay reports this server's port
  // rather than the one upstream.
  out[kRelayOriginKey] = AMFValue(std::to_string(rtmp_port));
  if (!rewrite_tcurl.empty()) {
    out["tcUrl"] = AMFValue(rewrite_tcurl);
  } else if (rewrite == "true") {
    auto it = out.find("tcUrl");
    if (it != out.end() && it->second.type() == AMF_STRING)
      it->second = AMFValue(rtmp_tcurl(it->second.as_string(), target));
  }
  return out;
}
