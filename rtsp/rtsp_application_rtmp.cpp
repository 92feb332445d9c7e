// The RTSP hub's side of the RTMP-fed output: the description and the tracks written from the RTMP
// stream's sequence headers, and each queued RTMP message packetised once per track into a run
// that every playing subscriber shares.

#include <cstdio>

#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/nal_units.h"
#include "rtmp/flv_frame.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "rtsp/rtcp_sender_report.h"
#include "rtsp/rtp_payload_format.h"
#include "rtsp/rtsp_application.h"
#include "runtime/auto_lock.h"
#include "runtime/rtmp_config.h"
#include "runtime/stopwatch.h"

using namespace Brennavoltique;

namespace {

// An AudioSpecificConfig longer than this is not one we can describe (the common ones are 2 to 7
// bytes).
constexpr size_t kMaxAscBytes = 64;

const char kVideoControl[] = "streamid=0";
const char kAudioControl[] = "streamid=1";

std::string hex_upper(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// Payload bytes of a run's packets (their RTP headers left out), for the sender reports.
size_t run_payload(const RtpRun& run) {
  size_t n = 0;
  for (const RtpRun::Packet& p : run.packets())
    n += p.len > kRtpHeaderSize ? p.len - kRtpHeaderSize : 0;
  return n;
}

}  // namespace

void RTSPApplication::replace_media(const std::string& media_type) {
  for (auto it = sdp_.medias.begin(); it != sdp_.medias.end();) {
    if (it->media_type == media_type)
      it = sdp_.medias.erase(it);
    else
      ++it;
  }
}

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
  sdp_.init_common(host);
}

void RTSPApplication::set_sdp_audio(const std::string& /*track_url*/,
                                    const AudioDecoderConfig& config) {
  const std::string& tag_body = config.body;
  if (tag_body.size() <= 3) return;
  const std::string asc = tag_body.substr(2, kMaxAscBytes);
  // The rate and channels of the AudioSpecificConfig are what the decoder will run at; the FLV
  // byte cannot even name 48 kHz. It only stands in when the config cannot be read.
  int rate = config.sample_rate, channels = config.channels;
  if (rate <= 0) rate = get_sound_rate(tag_body[0]);
  if (channels <= 0) channels = get_sound_type(tag_body[0]);
  CAutoLock guard(mutex_);
  if (tag_body == audio_header_) return;
  audio_header_ = tag_body;
  audio_rate_ = static_cast<uint32_t>(rate);
  audio_channels_ = static_cast<uint32_t>(channels);
  replace_media("audio");
  sdp_.init_audio(RTMPConfig::mRtmpAAC, audio_rate_, static_cast<uint16_t>(channels),
                  hex_upper(asc));
  set_track(kAudioControl, RTMPConfig::mRtmpAAC, rtsp_track::kAac, audio_rate_);
  if (pair_.is_open()) configure_parsers();
}

void RTSPApplication::set_sdp_h264(const std::string& /*track_url*/, const std::string& sps,
                                   const std::string& pps) {
  CAutoLock guard(mutex_);
  if (!rtmp_sets_.h265 && rtmp_sets_.sps == sps && rtmp_sets_.pps == pps) return;
  rtmp_sets_ = param_sets();
  rtmp_sets_.sps = sps;
  rtmp_sets_.pps = pps;
  replace_media("video");
  sdp_.init_h264(RTMPConfig::mRtmpH264, sps, pps);
  set_track(kVideoControl, RTMPConfig::mRtmpH264, rtsp_track::kH264, kRtpVideoClock);
  if (pair_.is_open()) configure_parsers();
}

void RTSPApplication::set_sdp_h265(const std::string& /*track_url*/, const std::string& vps,
                                   const std::string& sps, const std::string& pps) {
  CAutoLock guard(mutex_);
  if (rtmp_sets_.h265 && rtmp_sets_.vps == vps && rtmp_sets_.sps == sps && rtmp_sets_.pps == pps)
    return;
  rtmp_sets_ = param_sets();
  rtmp_sets_.h265 = true;
  rtmp_sets_.vps = vps;
  rtmp_sets_.sps = sps;
  rtmp_sets_.pps = pps;
  replace_media("video");
  sdp_.init_h265(RTMPConfig::mRtmpH265, vps, sps, pps);
  set_track(kVideoControl, RTMPConfig::mRtmpH265, rtsp_track::kH265, kRtpVideoClock);
  if (pair_.is_open()) configure_parsers();
}

int RTSPApplication::rtmp_to_rtp_audio(SharedBuffer* msg) {
  const FlvFrame f = msg->frame();
  if (!f.aac_frame() || f.payload >= msg->used_bytes || audio_rate_ == 0) return 0;
  const uint8_t* au = msg->data() + f.payload;
  const uint32_t n = static_cast<uint32_t>(msg->used_bytes - f.payload);
  const uint32_t ts = static_cast<uint32_t>(msg->msg_timestamp * audio_rate_ / 1000);
  const uint16_t pt = RTMPConfig::mRtmpAAC;
  for (rtsp_track& t : tracks_) {
    if (t.video || t.payload != pt) continue;
    RtpRun* run = new_run(t, false);
    if (run == nullptr) return 0;
    numbering_.payload = au;
    numbering_.length = n;
    packer_.to_aac(pt, ts, numbering_, [run](send_rtp_data*, rtp_data* p) {
      run->append(p->data, p->length);
      return 0;
    });
    numbering_.payload = nullptr;
    numbering_.length = 0;
    note_sent(t, msg->msg_timestamp, run->packets().size(), run_payload(*run));
    fan_out(t, run);
    run->release();
  }
  return 1;
}

int RTSPApplication::rtmp_to_rtp_video(int nal_length_size, SharedBuffer* msg) {
  // What the hub read of the message as it came in: no FLV header byte is read again here.
  const FlvFrame f = msg->frame();
  if (!f.nal_picture() || f.payload >= msg->used_bytes || rtmp_sets_.sps.empty()) return 0;
  const uint8_t* payload = msg->data() + f.payload;
  const size_t n = msg->used_bytes - f.payload;
  units_.clear();
  // Some encoders put Annex-B into FLV.
  for_each_nal_unit(
      payload, n, f.nal_framing() == VIDEO_FORMAT_ANNEXB ? VIDEO_FORMAT_ANNEXB : VIDEO_FORMAT_AVCC,
      nal_length_size, [this](const uint8_t* unit, size_t size, const uint8_t*) {
        units_.push_back(nal_span{unit, static_cast<uint32_t>(size)});
      });
  if (units_.empty()) return 0;
  // The RTP time of a picture is its presentation time: the message time is the decode time,
  // and the composition offset lies between them when there are B-frames.
  const int64_t pts = static_cast<int64_t>(msg->msg_timestamp) + f.composition;
  const uint32_t ts =
      static_cast<uint32_t>(static_cast<uint64_t>(pts < 0 ? 0 : pts) * (kRtpVideoClock / 1000));
  const uint16_t pt = rtmp_sets_.h265 ? RTMPConfig::mRtmpH265 : RTMPConfig::mRtmpH264;
  const bool key = f.key;
  // Players waiting to start do so here, their PLAY answered with this frame's first packet as
  // their first of the track.
  if (key && waiting_ > 0) {
    uint64_t at_ms = 0;
    start_waiting(play_instant(at_ms) ? &at_ms : nullptr);
  }
  for (rtsp_track& t : tracks_) {
    if (!t.video || t.payload != pt) continue;
    RtpRun* run = new_run(t, key);
    if (run == nullptr) return 0;
    const rtp_sender into_run = [run](send_rtp_data*, rtp_data* p) {
      run->append(p->data, p->length);
      return 0;
    };
    // Players start, and resume after a drop, at a key frame: each key frame carries the
    // stream's current parameter sets ahead of its picture, so every player has them before the
    // first picture it decodes, and again after the publisher changed them.
    if (key) {
      numbering_.vps = rtmp_sets_.h265 ? rtmp_sets_.vps : std::string();
      numbering_.sps = rtmp_sets_.sps;
      numbering_.pps = rtmp_sets_.pps;
      packer_.to_sps(pt, ts, numbering_, into_run);
    }
    for (size_t i = 0; i < units_.size(); ++i) {
      numbering_.payload = units_[i].data;
      numbering_.length = units_[i].size;
      const bool last = i + 1 == units_.size();
      if (rtmp_sets_.h265)
        packer_.to_h265(pt, ts, numbering_, into_run, last);
      else
        packer_.to_h264(pt, ts, numbering_, into_run, last);
    }
    numbering_.payload = nullptr;
    numbering_.length = 0;
    note_sent(t, msg->msg_timestamp, run->packets().size(), run_payload(*run));
    fan_out(t, run);
    run->release();
  }
  return 1;
}

void RTSPApplication::note_sent(rtsp_track& t, uint64_t ms, size_t packets, size_t octets) {
  t.timed = true;
  t.sent_packets += static_cast<uint32_t>(packets);
  t.sent_octets += static_cast<uint32_t>(octets);
  if (media_timed_ && ms + kMediaRestartMs < media_ms_) report_origin_us_ = 0;
  if (!media_timed_ || ms > media_ms_ || report_origin_us_ == 0) media_ms_ = ms;
  media_timed_ = true;
}

bool RTSPApplication::report_clock(uint64_t& ntp, uint64_t& media_ms) {
  if (!media_timed_) return false;
  // The wall-clock time of a media time is fixed at the first report and follows the media from
  // there: reports of one stream never contradict each other, whatever the publisher's pace or
  // our batching does to when they are sent.
  const int64_t now_us = static_cast<int64_t>(wall_clock_us());
  if (report_origin_us_ == 0) report_origin_us_ = now_us - static_cast<int64_t>(media_ms_) * 1000;
  media_ms = media_ms_;
  ntp = ntp_of_unix_us(
      static_cast<uint64_t>(report_origin_us_ + static_cast<int64_t>(media_ms_) * 1000));
  return true;
}
