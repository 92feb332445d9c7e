// The RTSP attachment as an output of its stream: what the stream's publisher sends, over RTMP or
// as an RTSP push whose frames the converter rebuilt. The description and the tracks are written
// from the stream's sequence headers (read by the frame packer), every AAC and AVC/HEVC frame
// (never a sequence header) is queued by reference for the attachment's coroutine, which
// packetises it once per track into a run that every playing subscriber shares.

#include <cstdio>

#include "media/flv_codec_params.h"
#include "media/flv_tag.h"
#include "hub_ports/shared_buffer.h"
#include "rtp/rtp_payload_format.h"
#include "rtsp/rtsp_application.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

namespace {

const char kVideoControl[] = "streamid=0";
const char kAudioControl[] = "streamid=1";

}  // namespace

void RTSPApplication::set_track(const std::string& control, uint32_t payload,
                                rtsp_track::Codec codec, uint32_t clock) {
  for (rtsp_track& t : tracks_) {
    if (t.control == control) {
      t.payload = payload;
      t.codec = codec;
      t.video = codec != rtsp_track::kAac;
      t.clock = clock;
      return;
    }
  }
  rtsp_track t;
  t.control = control;
  t.payload = payload;
  t.codec = codec;
  t.video = codec != rtsp_track::kAac;
  t.clock = clock;
  tracks_.push_back(std::move(t));
}

void RTSPApplication::init_common(const std::string& host) {
  CAutoLock guard(mutex_);
  host_ = host;
  sdp_.init_common(host);
}

// ---- the stream's output ---------------------------------------------------------------------

std::string RTSPApplication::get_info() {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(this));
  return std::string("rtsp-rtmp(obj: ") + buf + ", url: " + url_ + ")";
}

std::string RTSPApplication::viewer_count() {
  int count = 0;
  get_player_count(count);
  return "rtsp:" + std::to_string(count);
}

void RTSPApplication::feed_begins() {
  if (rtmp_fed_) return;
  fan_out_.new_source();
}

int RTSPApplication::put_aachdr(const AudioDecoderConfig& config) {
  const std::string& header = config.body;
  if (header.size() <= 3 || flv_sound_format(static_cast<uint8_t>(header[0])) != kFlvSoundAac) {
    if (says_refusal(false)) diag("rtsp-rtmp(%p) -bad aac hdr", static_cast<void*>(this));
    return -1;
  }
  CAutoLock guard(mutex_);
  feed_begins();
  rtmp_fed_ = true;
  if (fan_out_.framer().describe_audio(config, sdp_)) {
    set_track(kAudioControl, RTMPConfig::mRtmpAAC, rtsp_track::kAac,
              fan_out_.framer().audio_rate());
    if (transport_.pair().is_open()) transport_.configure_parsers();
  }
  return 0;
}

int RTSPApplication::put_spspps(const VideoDecoderConfig& config) {
  auto refuse = [this](const char* what, int code, const char* end) {
    if (says_refusal(true))
      diag("rtsp-rtmp(%p) - %s(%d)%s", static_cast<void*>(this), what, code, end);
    return -1;
  };
  if (config.h265) {
    if (config.read_error != 0 || config.sps.empty() || config.pps.empty())
      return refuse("get_vps_sps_pps", config.read_error, "");
  } else if (config.h264) {
    if (config.read_error != 0) return refuse("get_sps_pps", config.read_error, "");
  } else {
    return refuse("no support codec id", config.flv_codec, ".");
  }
  {
    CAutoLock guard(mutex_);
    feed_begins();
    if (fan_out_.framer().describe_video(config, sdp_)) {
      set_track(kVideoControl, config.h265 ? RTMPConfig::mRtmpH265 : RTMPConfig::mRtmpH264,
                config.h265 ? rtsp_track::kH265 : rtsp_track::kH264, kRtpVideoClock);
      if (transport_.pair().is_open()) transport_.configure_parsers();
    }
  }
  rtmp_fed_ = true;
  return 0;
}

int RTSPApplication::put_data(SharedBuffer* buffer) {
  const uint8_t type = buffer->get_type_id();
  // What the hub read of the message as it came in. Only coded frames become RTP: sequence
  // headers are in the description and go to each player in-band before its first picture;
  // other codecs have no payload format here.
  const FlvFrame f = buffer->frame();
  if (type == flv_tag::kAudio) {
    if (!fan_out_.framer().has_audio()) {
      diag("rtsp-rtmp(%p) put data unknown audio codec(%d)", static_cast<void*>(this), -1);
      return -1;
    }
    if (!f.aac_frame()) return -1;
  } else if (type == flv_tag::kVideo) {
    if (!fan_out_.framer().has_video()) {
      diag("rtsp-rtmp(%p) put data unknown video codec(%d)", static_cast<void*>(this), -1);
      return -2;
    }
    if (!fan_out_.framer().announces(f)) return -2;
  } else {
    return -1;
  }
  // Nobody plays the stream over RTSP: nothing to copy.
  switch (fan_out_.feed().offer(buffer, sessions_.playing() > 0, RTMPConfig::mMaxMemory)) {
    case RtmpFeed::Offer::kQueued:
      feed_overflow_logged_ = false;
      return 0;
    case RtmpFeed::Offer::kFull:
      if (!feed_overflow_logged_)
        diag("%s feed queue full(%zu), frames dropped", get_info().c_str(), fan_out_.feed().size());
      feed_overflow_logged_ = true;
      return -3;
    case RtmpFeed::Offer::kPassedOver:
      break;
  }
  return -3;
}

void RTSPApplication::put_cached(const std::vector<SharedBuffer*>& from_key) {
  fan_out_.feed().put_cached(from_key);
}
