#include "rtsp/rtsp_urls.h"

#include "runtime/rtmp_config.h"
#include "runtime/rtmp_url_text.h"
#include "runtime/vhost_settings.h"

namespace {
constexpr uint16_t kDefaultRtmpPort = 1935;
constexpr uint16_t kDefaultRtspPort = 554;
}  // namespace

std::string to_rtmp_url(std::string& url, std::string& tcurl, std::string& stream) {
  std::string rest;
  if (url.compare(0, 7, "rtsp://") == 0)
    rest = url.substr(7);
  else if (url.compare(0, 8, "rtsps://") == 0)
    rest = url.substr(8);
  else
    return std::string();
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && colon < slash) {
      rest.erase(colon, slash - colon);
      slash = colon;
    }
    if (RTMPConfig::mRtmpPort != kDefaultRtmpPort)
      rest.insert(slash, ":" + std::to_string(RTMPConfig::mRtmpPort));
  }
  const std::string rtmp = (RTMPConfig::mRtmpSSL ? "rtmps://" : "rtmp://") + rest;
  const size_t last = rtmp.rfind('/');
  tcurl = rtmp.substr(0, last);
  stream = last == std::string::npos ? std::string() : rtmp.substr(last + 1);
  url = rtmp;
  return rtmp;
}

std::string rtsp_url_from_rtmp(const std::string& rtmp_url, std::string& host) {
  std::string host_port, app, rest;
  host.clear();
  if (!parse_rtmp_url(rtmp_url, host_port, app, rest) || host_port.empty() || app.empty() ||
      rest.empty())
    return std::string();
  host = host_port.substr(0, host_port.find(':'));
  // Players of a TLS listener ask for "rtsps://" URLs: the key must be the one they ask for.
  std::string url = (RTMPConfig::mRtspSSL ? "rtsps://" : "rtsp://") + host;
  if (RTMPConfig::mRtspPort != kDefaultRtspPort) url += ":" + std::to_string(RTMPConfig::mRtspPort);
  return url + "/" + app + "/" + rest;
}

std::string rtmp_key_of(const std::string& rtsp_key) {
  StreamIdentity id;
  if (stream_identity_of_url(rtsp_key, id) != IdentityError::None) return std::string();
  return id.url("rtmp");
}

std::string rtsp_key_of(const std::string& rtmp_key) {
  StreamIdentity id;
  if (stream_identity_of_url(rtmp_key, id) != IdentityError::None) return std::string();
  return id.url("rtsp");
}

std::string auth_path(const std::string& url_with_query) {
  std::string path = url_with_query;
  const size_t scheme = path.find("//");
  if (scheme != std::string::npos) path.erase(0, scheme + 2);
  const size_t slash = path.find('/');
  if (slash != std::string::npos) path.erase(0, slash);
  return path;
}

bool printable_url(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}
