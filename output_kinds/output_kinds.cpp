#include "output_kinds/output_kinds.h"

#include <memory>

#include "dash/dash_packager.h"
#include "hls/hls_packager.h"
#include "hub/hub_outputs.h"
#include "media/flv_codec_params.h"
#include "hub_ports/stream_stats.h"
#include "rtsp/rtsp_manager.h"
#include "config/rtmp_config.h"

namespace {

// The packagers and the RTP side carry AAC audio alone (MP3 and the other FLV sound formats are
// left out), and the NAL-unit video codecs.
bool aac_and_nal_video(bool video, uint8_t codec, bool h265) {
  return video ? h265 || codec == kFlvCodecH264 : codec == kFlvSoundAac;
}

}  // namespace

void register_output_kinds() {
  OutputKind hls;
  hls.rules = &output_rules::kHls;
  hls.stats_kind = RTMP_TYPE_HLS;
  hls.default_on = [] { return RTMPConfig::mHasHls; };
  hls.entry_switch = [](const RTMP_vhost& e, bool& on) {
    if (e.hls_set) on = e.hls;
    return e.hls_set;
  };
  hls.make = [](const OutputJoin& j) -> std::unique_ptr<HubOutput> {
    if (!RTMPConfig::mHttpEnable) return nullptr;
    return std::unique_ptr<HubOutput>(new HTTPHls(j.url, j.vod, j.hub));
  };
  hls.carries = aac_and_nal_video;
  hls.label = "HLS";
  register_output_kind(hls);

  OutputKind dash;
  dash.rules = &output_rules::kDash;
  dash.stats_kind = RTMP_TYPE_DASH;
  dash.default_on = [] { return RTMPConfig::mHasDash; };
  dash.entry_switch = [](const RTMP_vhost& e, bool& on) {
    if (e.dash_set) on = e.dash;
    return e.dash_set;
  };
  dash.make = [](const OutputJoin& j) -> std::unique_ptr<HubOutput> {
    if (!RTMPConfig::mHttpEnable) return nullptr;
    return std::unique_ptr<HubOutput>(new HTTPDash(j.url, j.vod));
  };
  // Its manifest and segments are written for H.264 video alone.
  dash.carries = [](bool video, uint8_t codec, bool h265) {
    return aac_and_nal_video(video, codec, h265) && !(video && h265);
  };
  dash.label = "DASH";
  register_output_kind(dash);

  OutputKind rtsp;
  rtsp.rules = &output_rules::kRtsp;
  rtsp.stats_kind = RTMP_TYPE_RTSP;
  rtsp.default_on = [] { return RTMPConfig::mHasRtsp; };
  rtsp.entry_switch = [](const RTMP_vhost& e, bool& on) {
    if (e.rtsp_set) on = e.rtsp;
    return e.rtsp_set;
  };
  // The stream's RTSP attachment: its players are served from the stream's frames, whichever
  // side publishes, and an RTSP push comes in through it.
  rtsp.make = [](const OutputJoin& j) -> std::unique_ptr<HubOutput> {
    if (!RTMPConfig::mRtspEnable) return nullptr;
    return make_rtsp_attachment(j);
  };
  rtsp.carries = aac_and_nal_video;
  rtsp.label = "RTSP";
  register_output_kind(rtsp);
}
