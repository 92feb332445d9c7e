// STAND-IN for the HLS packager (see standin_packagers.h).
#include "http/standin_packagers.h"

#include <cstdio>

#include "http/http_manager.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace {

// Frames refused in a row are reported on the first and then every this many.
constexpr uint64_t kDropReportEvery = 1000;

}  // namespace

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

// Every frame is refused, without a reference and without a call back into the hub.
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

// ---- HLS packager stand-in ----------------------------------------------------------------------

HTTPHls::HTTPHls(const std::string& url, bool vod, RTMPApplication* app)
    : HTTPPackagerStandin("http-hls", "https-hls", "live.m3u8", url, vod, app) {
  httpManager.add_hls(this);
}

HTTPHls::~HTTPHls() { httpManager.del_hls(this); }
