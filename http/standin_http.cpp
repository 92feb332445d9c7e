// STAND-INS for the HTTP side (see standin_http.h).
#include "http/standin_http.h"

#include <cstdio>

#include "http/http_auth.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

HTTPManager httpManager;

namespace {

// Frames refused in a row are reported on the first and then every this many.
constexpr uint64_t kDropReportEvery = 1000;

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

bool HTTPManager::auth_url(const std::string& kind, const std::string& role, const std::string& path) {
  return ask_auth_service(kind, role, path);
}

// ---------------------------------------------------------------------------------------------

int HTTPSession::put_rtmp(uint8_t, const std::string&, uint64_t) { return 0; }
int HTTPSession::put_data(SharedBuffer*, bool) { return 0; }

std::string HTTPSession::get_info() {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", (void*)this);
  return std::string("http-flv(obj: ") + buf + ", ip: )";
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
