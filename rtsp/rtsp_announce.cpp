#include "rtsp/rtsp_announce.h"

#include "runtime/str_utils.h"

const char kSdpSessionName[] = "Streamed";

namespace {

// control, payload type and lower-case encoding name of one media section.
bool read_section(const sdp_media_s& media, announce_track& t, std::string& why) {
  sdp_value control, rtpmap;
  media.get_attr("control", control);
  media.get_attr("rtpmap", rtpmap);
  t.present = true;
  t.codec = rtpmap.get_mediatype();
  to_lower(t.codec);
  t.payload = rtpmap.get_payload();
  if (!control.items.empty()) {
    const std::string& item = control.items[0];
    const size_t colon = item.find(':');
    if (colon != std::string::npos) t.control = item.substr(colon + 1);
  }
  if (t.payload <= 0 || t.payload > 127) {
    why = media.media_type + " payload type";
    return false;
  }
  return true;
}

void rewrite_session_lines(CSdpParse& sdp, const std::string& server_ip) {
  if (sdp.s_line.items.size() > 1) {
    sdp.s_line.items[0] = kSdpSessionName;
    sdp.s_line.items[1] = "morvalentix";
  }
  if (sdp.o_line.items.size() > 5) sdp.o_line.items[5] = server_ip;
  if (sdp.c_line.items.size() > 2) sdp.c_line.items[2] = server_ip;
}

}  // namespace

bool read_announce(const std::string& text, const std::string& server_ip, announce_info& out,
                   std::string& why) {
  out = announce_info();
  // A description cut short still serves what it holds; what matters is checked below.
  out.sdp.putData(text);
  rewrite_session_lines(out.sdp, server_ip);

  sdp_media_s media;
  if (out.sdp.getMedia("audio", media) == 0) {
    announce_track& a = out.audio;
    if (!read_section(media, a, why)) return false;
    if (a.codec != "mpeg4-generic") {
      why = "audio codec(" + a.codec + ")";
      return false;
    }
    out.sdp.getAudioTag(a.rate, a.channels);
    // Without its whole configuration no output can describe the audio: refused, with the reason.
    if (out.sdp.getAudioSpecificConfig(a.asc, &why) == -3 || a.asc.empty()) {
      if (a.asc.empty() && why.empty()) why = "audio without config=";
      out.malformed = true;
      return false;
    }
    a.au_bits = out.sdp.getAuLength();
  }
  if (out.sdp.getMedia("video", media) == 0) {
    announce_track& v = out.video;
    if (!read_section(media, v, why)) return false;
    if (v.codec == "h264") {
      if (out.sdp.getSpsPps(v.sps, v.pps, &why) == -2) {
        out.malformed = true;
        return false;
      }
    } else if (v.codec == "h265") {
      out.sdp.getVpsSpsPps(v.vps, v.sps, v.pps);
    } else {
      why = "video codec(" + v.codec + ")";
      return false;
    }
  }
  // A SETUP names its track by the control text and interleaved packets are told apart by the
  // payload type: two media that share either could not be kept apart.
  for (const announce_track* t : {&out.audio, &out.video}) {
    if (t->present && t->control.empty()) {
      why = "control attribute";
      return false;
    }
  }
  if (out.audio.present && out.video.present &&
      (out.audio.control == out.video.control || out.audio.payload == out.video.payload)) {
    why = "control/payload type shared by audio and video";
    return false;
  }
  return true;
}
