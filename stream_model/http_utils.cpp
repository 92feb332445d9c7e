/*
 * Provides URL text helpers: percent encoding and decoding, play URLs built from output keys or
 * RTMP URLs with the configured HTTP ports, and stream keys derived from a Host header and path
 * through the stream identity rules. Only RTMPConfig ports, application names and the configured
 * virtual hosts are read, and nothing is kept between calls.
 */
#include "stream_model/http_utils.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "config/rtmp_config.h"
#include "runtime/str_utils.h"
#include "stream_model/vhost_settings.h"

namespace {

// The stream URLs of the RTMP side leave the default port out.
constexpr uint16_t kDefaultRtmpPort = 1935;

// An empty range is not a number, so a key host ending in a bare '-' keeps it.
bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Where the ":port" of a "host[:port]" text starts, or npos. A bracketed IPv6 literal keeps its
// own colons.
size_t port_colon(const std::string& host) {
  // The search starts at the last ']', so for "[::1]:1935" it finds the colon at index 5 and not
  // the ones inside the brackets. Without brackets, the first ':' is taken.
  const size_t bracket = host.rfind(']');
  const size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
  return colon;
}

std::string rtmp_port_text() {
  if (RTMPConfig::mRtmpPort == kDefaultRtmpPort) return std::string();
  return ":" + std::to_string(RTMPConfig::mRtmpPort);
}

void cut_at_colon(std::string& host) {
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon);
}

}  // namespace

char HTTPUtils::dec2hexChar(short value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<char>('A' + value - 10);
  return '\0';
}

short HTTPUtils::hexChar2dec(char c) {
  if (c >= '0' && c <= '9') return static_cast<short>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<short>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<short>(c - 'A' + 10);
  return -1;
}

namespace {

// Percent-encodes every byte but letters, digits and those in `kept`, with upper-case hex digits.
std::string percent_encode_but(const std::string& text, const char* kept) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c != 0 && std::strchr(kept, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Iterating as unsigned char keeps bytes above 0x7F in 8..15 for the high digit. A blank
      // (32) becomes "%20".
      out += HTTPUtils::dec2hexChar(static_cast<short>(c / 16));
      out += HTTPUtils::dec2hexChar(static_cast<short>(c % 16));
    }
  }
  return out;
}

}  // namespace

std::string HTTPUtils::encode_url(const std::string& text) {
  return percent_encode_but(text, "/.");
}

std::string HTTPUtils::encode_path(const std::string& text) {
  return percent_encode_but(text, "/.-_~");
}

std::string HTTPUtils::decode_url(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%'. "a%2" is copied unchanged, while "%41" becomes 'A' and
    // skips both digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      const short hi = hexChar2dec(text[i + 1]);
      const short lo = hexChar2dec(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string HTTPUtils::http_url(bool tls, std::string& key) {
  // The cast selects the const overload, so this call does not recurse into itself.
  key = http_url(tls, static_cast<const std::string&>(key));
  return key;
}

std::string HTTPUtils::http_url(bool tls, const std::string& key) {
  const std::string scheme = tls ? "https://" : "http://";
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return scheme + key;
  std::string host = key.substr(0, slash);
  const size_t dash = host.rfind('-');
  if (dash != std::string::npos && all_digits(host, dash + 1, host.size())) host.erase(dash);
  // The fixed "/live" is the HTTP side's route prefix, not the configured application name.
  return scheme + host + ":" + std::to_string(RTMPConfig::mHttpPort) + "/live" + key.substr(slash);
}

std::string HTTPUtils::flv_url(bool tls, const std::string& url, bool websocket) {
  std::string rest;
  if (starts_with(url, "rtmp://"))
    rest = url.substr(7);
  else if (starts_with(url, "rtmps://"))
    rest = url.substr(8);
  else
    return std::string();
  const char* scheme = websocket ? (tls ? "wss" : "ws") : (tls ? "https" : "http");
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::string(scheme) + "://" + rest;
  std::string host = rest.substr(0, slash);
  const size_t colon = port_colon(host);
  if (colon != std::string::npos) host.erase(colon);
  const uint16_t port = tls ? RTMPConfig::mHttpsPort : RTMPConfig::mHttpPort;
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + rest.substr(slash);
}

IdentityError HTTPUtils::stream_of(const std::string& host, const std::string& path,
                                   const std::string& suffix, StreamIdentity& id) {
  size_t n = path.size();
  // The suffix is removed only at the very end: "/live/cam.flv" with ".flv" becomes "/live/cam".
  if (!suffix.empty() && ends_with(path, suffix)) n -= suffix.size();
  const IdentityError e = stream_identity(host, path.substr(0, n), id);
  // The application is folded only for an identity that was accepted.
  if (e == IdentityError::None) fold_vod_app(id.app);
  return e;
}

std::string HTTPUtils::file_url(const std::string& host, const std::string& path) {
  std::string name;
  if (!normalise_host(host, name)) return std::string();
  // The normalised name is matched, so case, a port or trailing dots in the Host header do not
  // change the key.
  return virtual_host_of(name, configured_vhosts()) + path;
}

std::string HTTPUtils::legacy_file_url(std::string host, const std::string& path) {
  cut_at_colon(host);
  return host + rtmp_port_text() + path;
}

std::string HTTPUtils::rtmp_url(const std::string& host, const std::string& path,
                                const std::string& suffix) {
  StreamIdentity id;
  if (stream_of(host, path, suffix, id) != IdentityError::None) return std::string();
  return id.url("rtmp");
}

int HTTPUtils::handle_url(std::string& path, bool& vod, std::string& app) {
  std::vector<std::string> pieces;
  split_string(path, "/", pieces);
  // Given pieces {"host", "live", "cam"}, the path becomes "host/cam" and app gains "live". With
  // two pieces or fewer, nothing changes.
  if (pieces.size() <= 2) return 0;
  const std::string& name = pieces[1];
  if (name != RTMPConfig::mAppVod && name != RTMPConfig::mAppLive) return 0;
  std::string rebuilt;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i == 1) continue;
    rebuilt += pieces[i];
    if (i + 1 < pieces.size()) rebuilt += '/';
  }
  path = rebuilt;
  // The name is appended to whatever app already holds; it does not replace it.
  app += name;
  vod = (name == RTMPConfig::mAppVod);
  return 1;
}
