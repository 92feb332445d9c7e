// A session description as an ANNOUNCE body: read, asked for every codec parameter, written
// again and read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/audio_specific_config.h"
#include "rtsp/sdp_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CSdpParse sdp;
  const int rc = sdp.putData(text);
  if (rc != 0 && rc != -1) abort();
  std::string a, b, c;
  uint32_t rate = 0;
  uint16_t channels = 0;
  sdp.getSpsPps(a, b);
  sdp.getVpsSpsPps(a, b, c);
  sdp.getAudioTag(rate, channels);
  std::string asc;  // left empty without a config item, else a config the one reader reads
  AacConfig config;
  if (sdp.getAudioSpecificConfig(asc) == 0 && !asc.empty() &&
      !read_audio_specific_config(reinterpret_cast<const uint8_t*>(asc.data()), asc.size(), config))
    abort();
  (void)sdp.getAuLength();
  sdp_media_s video;
  if (sdp.getMedia("video", video) == 0) {
    sdp_value rtpmap;
    video.get_attr("rtpmap", rtpmap);
    (void)rtpmap.get_payload();
    (void)rtpmap.get_mediatype();
  }
  CSdpParse again;
  again.putData(sdp.encoder());
  (void)again.encoder_medias();
  return 0;
}
