// STAND-INS for the RTSP side (see standin_rtsp.h).
#include "rtsp/standin_rtsp.h"

#include <cstdio>

#include "rtmp/rtmp_protocol.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

RTSPManager rtspManager;

// Logs whether RTSP is disabled, or which address and port it would use; an empty mRtspIP is
// logged as 0.0.0.0. Every branch returns an empty string.
std::string RTSPManager::start() {
  if (!RTMPConfig::mRtspEnable) {
    diag("the rtsp server disable");
    return std::string();
  }
  if (RTMPConfig::mRtspIP.empty())
    diag("the rtsp server ip: 0.0.0.0, port is: %d", RTMPConfig::mRtspPort);
  else
    diag("the rtsp server ip: %s, port is: %d", RTMPConfig::mRtspIP.c_str(), RTMPConfig::mRtspPort);
  return std::string();
}

std::string RTSPManager::stop() {
  if (!RTMPConfig::mRtspEnable) {
    diag("the rtsp server disable");
    return std::string();
  }
  diag("the rtsp server stop");
  return std::string();
}

std::string RTSPManager::dump_info() {
  return "------------------------------------ rtsp-manager ------------------------------------\r\n"
         "rtsp-server socket count is : 0\r\n";
}

// A header of 3 bytes or fewer is refused with -1 and leaves aachdr_ false; a longer one only sets
// the flag, and its bytes are not kept.
int RTSPSession::put_aachdr(const std::string& hdr) {
  if (hdr.size() <= 3) {
    diag("rtsp-rtmp(%p) -bad aac hdr", (void*)this);
    return -1;
  }
  aachdr_ = true;
  return 0;
}

// Accepts codec id 7 or the configured H.265 id. A header of 5 bytes or fewer gives -1 without a
// log line.
int RTSPSession::put_spspps(uint8_t codec_id, const std::string& hdr) {
  if (codec_id != 7 && codec_id != RTMPConfig::mCodecIdH265) {
    diag("rtsp-rtmp(%p) - no support codec id(%d).", (void*)this, codec_id);
    return -1;
  }
  if (hdr.size() <= 5) return -1;
  spspps_ = true;
  return 0;
}

// The return says why the frame is refused: -1 for audio before an AAC header, -2 for video before
// parameter sets, -3 otherwise, including after both headers have arrived.
int RTSPSession::put_data(SharedBuffer* buffer, bool) {
  const uint8_t type = buffer->get_type_id();
  if (type == rtmp_msg::kAudio && !aachdr_) return -1;
  if (type == rtmp_msg::kVideo && !spspps_) return -2;
  return -3;
}

// The object's address is formatted with %p into a 64-byte buffer, then joined with the URL.
std::string RTSPSession::get_info() {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", (void*)this);
  return std::string("rtsp-rtmp(obj: ") + buf + ", url: " + url_ + ")";
}
