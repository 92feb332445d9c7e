#include "hub/stream_metadata.h"

#include "media/codec_config.h"
#include "media/flv_codec_params.h"

amf_object_t metadata_from_headers(const std::string& aac_header, const std::string& sps_pps,
                                   uint8_t video_codec) {
  amf_object_t md;
  if (!sps_pps.empty()) {
    md["videocodecid"] = AMFValue(static_cast<double>(video_codec));
    if (video_codec == kFlvCodecH264) {
      int width = 0, height = 0, fps = 0;
      rtmp_codec_parse_avc_header(sps_pps, false, width, height, fps);
      if (width > 0 && height > 0) {
        md["width"] = AMFValue(static_cast<double>(width));
        md["height"] = AMFValue(static_cast<double>(height));
      }
      if (fps > 0) md["framerate"] = AMFValue(static_cast<double>(fps));
    }
  }
  if (!aac_header.empty()) {
    md["audiocodecid"] = AMFValue(static_cast<double>(kFlvSoundAac));
    int rate = 0, channels = 0;
    rtmp_codec_parse_aac_header(aac_header, rate, channels);
    if (rate > 0) md["audiosamplerate"] = AMFValue(static_cast<double>(rate));
    if (channels > 0) {
      md["audiochannels"] = AMFValue(static_cast<double>(channels));
      md["stereo"] = AMFValue(channels >= 2);
    }
    md["audiosamplesize"] = AMFValue(16.0);
  }
  return md;
}
