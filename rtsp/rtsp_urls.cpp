/*
 * Maps registry keys between the RTSP and RTMP sides by parsing one into a StreamIdentity and
 * rendering it with the other scheme, and screens request URLs for control bytes.
 */
#include "rtsp/rtsp_urls.h"

#include "config/rtmp_config.h"
#include "stream_model/vhost_settings.h"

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

bool printable_url(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}
