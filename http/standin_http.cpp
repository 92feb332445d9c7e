// STAND-INS for the HTTP side (see standin_http.h). The authorisation client is the real one.
#include "http/standin_http.h"

#include <st.h>

#include <cstdio>

#include "net/local_address.h"
#include "net/st_client.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

HTTPManager httpManager;

namespace {

// The whole reply head we read from the authorisation service; its status line is all we need.
constexpr size_t kAuthReplyMax = 2048;
// Frames refused in a row are reported on the first and then every this many.
constexpr uint64_t kDropReportEvery = 1000;

bool unsafe_in_request(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string HTTPManager::start() {
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return "the http server disable\r\n";
  }
  if (RTMPConfig::mHttpSSL) {
    if (RTMPConfig::mSslServerKey.empty() || RTMPConfig::mSslServerCert.empty()) {
      diag("the https server must config key & cert.");
      return "the https server must config key & cert.";
    }
    if (RTMPConfig::mHttpIP.empty())
      diag("the https server ip: 0.0.0.0, port is: %d", RTMPConfig::mHttpsPort);
    else
      diag("the https server ip: %s, port is: %d", RTMPConfig::mHttpIP.c_str(), RTMPConfig::mHttpsPort);
  }
  if (RTMPConfig::mHttpIP.empty())
    diag("the http server ip: 0.0.0.0, port is: %d", RTMPConfig::mHttpPort);
  else
    diag("the http server ip: %s, port is: %d", RTMPConfig::mHttpIP.c_str(), RTMPConfig::mHttpPort);
  return std::string();
}

std::string HTTPManager::stop() {
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return "the http server disable\r\n";
  }
  diag("the http server stop");
  return std::string();
}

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

bool HTTPManager::auth_url(const std::string& kind, const std::string& role, const std::string& path) {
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

// ---------------------------------------------------------------------------------------------

int HTTPSession::put_rtmp(uint8_t, const std::string&, uint64_t) { return 0; }
int HTTPSession::put_data(SharedBuffer*, bool) { return 0; }

std::string HTTPSession::get_info() {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", (void*)this);
  return std::string("http-flv(obj: ") + buf + ", ip: )";
}

std::string stream_media_dir(const std::string& url) {
  std::string host, app, rest;
  if (!parse_rtmp_url(url, host, app, rest)) return std::string();
  for (char& c : host)
    if (c == ':') c = '-';
  return RTMPConfig::mHlsRootPath + host + "/" + rest;
}

HTTPPackagerStandin::HTTPPackagerStandin(const char* tag, const char* secure_tag, const char* index,
                                         const std::string& url, bool vod, RTMPApplication* app)
    : tag_(tag), secure_tag_(secure_tag), index_(index), url_(url), vod_(vod), app_(app) {}

int HTTPPackagerStandin::put_aachdr(const std::string& hdr) {
  if (hdr.size() <= 3) {
    diag("%s(%p) -bad aac hdr", tag_, (void*)this);
    return -1;
  }
  aachdr_ = true;
  return 0;
}

int HTTPPackagerStandin::put_spspps(uint8_t codec_id, const std::string& hdr) {
  if (codec_id != 7 && codec_id != RTMPConfig::mCodecIdH265) {
    diag("%s(%p) - no support codec id(%d).", tag_, (void*)this, codec_id);
    return -1;
  }
  if (hdr.size() <= 5) return -1;
  spspps_ = true;
  return 0;
}

// Until the packaging worker exists every frame is refused, without a reference and without a
// call back into the hub.
int HTTPPackagerStandin::put_data(SharedBuffer* buffer, bool) {
  const uint8_t type = buffer->get_type_id();
  if (type == 8 && !aachdr_) return -1;
  if (type == 9 && !spspps_) return -2;
  if (drops_++ % kDropReportEvery == 0)
    diag("%s(%p) queue drop frame(no active time: %d ms).", tag_, (void*)this, 0);
  return -3;
}

std::string HTTPPackagerStandin::get_info() {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", (void*)this);
  return std::string(RTMPConfig::mHttpSSL ? secure_tag_ : tag_) + "(obj: " + buf +
         ", vod: " + (vod_ ? "yes" : "no") + ", url: " + stream_media_dir(url_) + "/" + index_ + ")";
}

HTTPHls::HTTPHls(const std::string& url, bool vod, RTMPApplication* app)
    : HTTPPackagerStandin("http-hls", "https-hls", "live.m3u8", url, vod, app) {}

HTTPDash::HTTPDash(const std::string& url, bool vod, RTMPApplication* app)
    : HTTPPackagerStandin("http-dash", "https-dash", "live.mpd", url, vod, app) {}
