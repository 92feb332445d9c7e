#include "rtsp/rtmp_frame_packer.h"

#include <cstdio>

#include "media/flv_codec_params.h"
#include "media/nal_units.h"
#include "media/flv_tag.h"
#include "hub_ports/shared_buffer.h"
#include "rtp/rtp_payload_format.h"
#include "config/rtmp_config.h"

using namespace Brennavoltique;

namespace {

// An AudioSpecificConfig longer than this is not one we can describe (the common ones are 2 to 7
// bytes).
constexpr size_t kMaxAscBytes = 64;

std::string hex_upper(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

void replace_media(CSdpParse& sdp, const std::string& media_type) {
  for (auto it = sdp.medias.begin(); it != sdp.medias.end();) {
    if (it->media_type == media_type)
      it = sdp.medias.erase(it);
    else
      ++it;
  }
}

}  // namespace

void RtmpFramePacker::forget() {
  audio_described_ = false;
  video_kind_ = -1;
  sets_ = param_sets();
  audio_header_.clear();
}

bool RtmpFramePacker::describe_audio(const AudioDecoderConfig& config, CSdpParse& sdp) {
  const std::string& tag_body = config.body;
  if (tag_body.size() <= 3) return false;
  audio_described_ = true;
  if (tag_body == audio_header_) return false;
  const std::string asc = tag_body.substr(2, kMaxAscBytes);
  // The rate and channels of the AudioSpecificConfig are what the decoder will run at; the FLV
  // byte cannot even name 48 kHz. It only stands in when the config cannot be read.
  int rate = config.sample_rate, channels = config.channels;
  if (rate <= 0) rate = get_sound_rate(tag_body[0]);
  if (channels <= 0) channels = get_sound_type(tag_body[0]);
  audio_header_ = tag_body;
  audio_rate_ = static_cast<uint32_t>(rate);
  replace_media(sdp, "audio");
  sdp.init_audio(RTMPConfig::mRtmpAAC, audio_rate_, static_cast<uint16_t>(channels),
                 hex_upper(asc));
  return true;
}

bool RtmpFramePacker::describe_video(const VideoDecoderConfig& config, CSdpParse& sdp) {
  video_kind_ = config.h265 ? 1 : 0;
  nal_length_ = config.nal_length_size;
  if (sets_.h265 == config.h265 && (!config.h265 || sets_.vps == config.vps) &&
      sets_.sps == config.sps && sets_.pps == config.pps)
    return false;
  sets_ = param_sets();
  sets_.h265 = config.h265;
  if (config.h265) sets_.vps = config.vps;
  sets_.sps = config.sps;
  sets_.pps = config.pps;
  replace_media(sdp, "video");
  if (config.h265)
    sdp.init_h265(RTMPConfig::mRtmpH265, sets_.vps, sets_.sps, sets_.pps);
  else
    sdp.init_h264(RTMPConfig::mRtmpH264, sets_.sps, sets_.pps);
  return true;
}

bool RtmpFramePacker::announces(const FlvFrame& video) const {
  return video.nal_picture() && video.h265 == h265();
}

bool RtmpFramePacker::audio_frame(const SharedBuffer* msg, Frame& out) {
  const FlvFrame f = msg->frame();
  if (!f.aac_frame() || f.payload >= msg->used_bytes || audio_rate_ == 0) return false;
  units_.clear();
  units_.push_back(
      nal_span{msg->data() + f.payload, static_cast<uint32_t>(msg->used_bytes - f.payload)});
  out.ts = static_cast<uint32_t>(msg->msg_timestamp * audio_rate_ / 1000);
  out.pt = RTMPConfig::mRtmpAAC;
  out.key = false;
  return true;
}

bool RtmpFramePacker::video_frame(const SharedBuffer* msg, Frame& out) {
  // What the hub read of the message as it came in: no FLV header byte is read again here.
  const FlvFrame f = msg->frame();
  if (!f.nal_picture() || f.payload >= msg->used_bytes || sets_.sps.empty()) return false;
  units_.clear();
  // Some encoders put Annex-B into FLV.
  for_each_nal_unit(
      msg->data() + f.payload, msg->used_bytes - f.payload,
      f.nal_framing() == VIDEO_FORMAT_ANNEXB ? VIDEO_FORMAT_ANNEXB : VIDEO_FORMAT_AVCC, nal_length_,
      [this](const uint8_t* unit, size_t size, const uint8_t*) {
        units_.push_back(nal_span{unit, static_cast<uint32_t>(size)});
      });
  if (units_.empty()) return false;
  // The RTP time of a picture is its presentation time: the message time is the decode time,
  // and the composition offset lies between them when there are B-frames.
  const int64_t pts = static_cast<int64_t>(msg->msg_timestamp) + f.composition;
  out.ts =
      static_cast<uint32_t>(static_cast<uint64_t>(pts < 0 ? 0 : pts) * (kRtpVideoClock / 1000));
  out.pt = sets_.h265 ? RTMPConfig::mRtmpH265 : RTMPConfig::mRtmpH264;
  out.key = f.key;
  return true;
}

void RtmpFramePacker::pack(bool video, const Frame& frame, send_rtp_data& numbering, RtpRun* run) {
  // The run's room at once: each unit's bytes and, per packet it makes, a prefix, an RTP header
  // and a fragment header or AU header (rounded up; a few bytes too many cost less than a run
  // that doubles its storage while it is out).
  const size_t piece = static_cast<size_t>(rtp_max_size()) - 3;
  const size_t per_packet = kInterleaveHead + kRtpHeaderSize + 4;
  size_t room = 0;
  for (const nal_span& u : units_) room += u.size + (u.size / piece + 1) * per_packet;
  if (video && frame.key)
    room += sets_.vps.size() + sets_.sps.size() + sets_.pps.size() + 3 * (per_packet + 2);
  run->reserve(run->size() + room);
  const rtp_sender into_run = [run](send_rtp_data*, rtp_data* p) {
    run->append(p->data, p->length);
    return 0;
  };
  if (!video) {
    numbering.payload = units_.front().data;
    numbering.length = units_.front().size;
    packer_.to_aac(frame.pt, frame.ts, numbering, into_run);
  } else {
    // Players start, and resume after a drop, at a key frame: each key frame carries the
    // stream's current parameter sets ahead of its picture, so every player has them before the
    // first picture it decodes, and again after the publisher changed them.
    if (frame.key) {
      numbering.vps = sets_.h265 ? sets_.vps : std::string();
      numbering.sps = sets_.sps;
      numbering.pps = sets_.pps;
      packer_.to_sps(frame.pt, frame.ts, numbering, into_run);
    }
    for (size_t i = 0; i < units_.size(); ++i) {
      numbering.payload = units_[i].data;
      numbering.length = units_[i].size;
      const bool last = i + 1 == units_.size();
      if (sets_.h265)
        packer_.to_h265(frame.pt, frame.ts, numbering, into_run, last);
      else
        packer_.to_h264(frame.pt, frame.ts, numbering, into_run, last);
    }
  }
  numbering.payload = nullptr;
  numbering.length = 0;
}
