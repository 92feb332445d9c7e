// The RTSP attachment as an output of its stream: what a publisher of the RTMP side sends. The
// description and the tracks are written from the stream's sequence headers, every AAC and
// AVC/HEVC frame (never a sequence header) is queued by reference for the attachment's coroutine,
// which packetises it once per track into a run that every playing subscriber shares. And the
// other way: an RTSP push's converted frames, handed to the hub as media messages.

#include <cstdio>
#include <cstring>

#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/nal_units.h"
#include "rtmp/flv_frame.h"
#include "rtmp/rtmp_protocol.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "rtmp/shared_buffer_pool.h"
#include "rtsp/rtcp_sender_report.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/rtp_payload_format.h"
#include "rtsp/rtsp_application.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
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

void RTSPApplication::set_sdp_audio(const AudioDecoderConfig& config) {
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

void RTSPApplication::set_sdp_h264(const std::string& sps, const std::string& pps) {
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

void RTSPApplication::set_sdp_h265(const std::string& vps, const std::string& sps,
                                   const std::string& pps) {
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

int RTSPApplication::put_aachdr(const AudioDecoderConfig& config) {
  if (publish_ != nullptr) return -1;
  const std::string& header = config.body;
  if (header.size() <= 3 || flv_sound_format(static_cast<uint8_t>(header[0])) != kFlvSoundAac) {
    diag("rtsp-rtmp(%p) -bad aac hdr", static_cast<void*>(this));
    return -1;
  }
  audio_kind_ = 2;
  rtmp_fed_ = true;
  set_sdp_audio(config);
  aac_header_ = true;
  return 0;
}

int RTSPApplication::put_spspps(const VideoDecoderConfig& config) {
  if (publish_ != nullptr) return -1;
  // The hub offers the header again with every video message: one line is enough.
  auto refuse = [this](const char* what, int code, const char* end) {
    if (!video_header_logged_)
      diag("rtsp-rtmp(%p) - %s(%d)%s", static_cast<void*>(this), what, code, end);
    video_header_logged_ = true;
    return -1;
  };
  if (config.h265) {
    if (config.read_error != 0 || config.sps.empty() || config.pps.empty())
      return refuse("get_vps_sps_pps", config.read_error, "");
    video_kind_ = 1;
    nal_length_ = config.nal_length_size;
    set_sdp_h265(config.vps, config.sps, config.pps);
  } else if (config.h264) {
    if (config.read_error != 0) return refuse("get_sps_pps", config.read_error, "");
    video_kind_ = 0;
    nal_length_ = config.nal_length_size;
    set_sdp_h264(config.sps, config.pps);
  } else {
    return refuse("no support codec id", config.flv_codec, ".");
  }
  rtmp_fed_ = true;
  video_header_logged_ = false;
  video_header_ = true;
  return 0;
}

int RTSPApplication::put_data(SharedBuffer* buffer) {
  if (publish_ != nullptr) return -1;
  const uint8_t type = buffer->get_type_id();
  // What the hub read of the message as it came in. Only coded frames become RTP: sequence
  // headers are in the description and go to each player in-band before its first picture;
  // other codecs have no payload format here.
  const FlvFrame f = buffer->frame();
  if (type == rtmp_msg::kAudio) {
    if (audio_kind_ < 0) {
      diag("rtsp-rtmp(%p) put data unknown audio codec(%d)", static_cast<void*>(this), audio_kind_);
      return -1;
    }
    if (!f.aac_frame()) return -1;
  } else if (type == rtmp_msg::kVideo) {
    if (video_kind_ < 0) {
      diag("rtsp-rtmp(%p) put data unknown video codec(%d)", static_cast<void*>(this), video_kind_);
      return -2;
    }
    // The codec the description announces: a picture of the other is not one its players can
    // decode.
    if (!f.nal_picture() || f.h265 != (video_kind_ == 1)) return -2;
  } else {
    return -1;
  }
  // Nobody plays the stream over RTSP: nothing to copy.
  switch (feed_.offer(buffer, playing_ > 0, RTMPConfig::mMaxMemory)) {
    case RtmpFeed::Offer::kQueued:
      feed_overflow_logged_ = false;
      return 0;
    case RtmpFeed::Offer::kFull:
      if (!feed_overflow_logged_)
        diag("%s feed queue full(%zu), frames dropped", get_info().c_str(), feed_.size());
      feed_overflow_logged_ = true;
      return -3;
    case RtmpFeed::Offer::kPassedOver:
      break;
  }
  return -3;
}

void RTSPApplication::put_cached(const std::vector<SharedBuffer*>& from_key) {
  feed_.put_cached(from_key);
}

int RTSPApplication::rtmp_to_rtp() {
  catch_up_.clear();
  live_.clear();
  feed_.take(catch_up_, live_);
  if (!catch_up_.empty()) {
    catch_up(catch_up_, nal_length_);
    for (SharedBuffer* msg : catch_up_) msg->release();
  }
  for (SharedBuffer* msg : live_) {
    feed_.note_frame(msg->get_type_id(), msg->msg_timestamp);
    if (msg->get_type_id() == rtmp_msg::kAudio)
      rtmp_to_rtp_audio(msg);
    else if (msg->get_type_id() == rtmp_msg::kVideo)
      rtmp_to_rtp_video(nal_length_, msg);
    msg->release();
  }
  const bool moved = !catch_up_.empty() || !live_.empty();
  catch_up_.clear();
  live_.clear();
  return moved ? 1 : 0;
}

int RTSPApplication::convert_out(uint8_t type, const uint8_t* head, size_t head_len,
                                 const char* data, size_t len, uint32_t timestamp) {
  SharedBuffer* buf = pool_->make(head_len + len);
  if (!buf) return 0;  // no memory now: this frame is lost, the next one is tried anew
  memcpy(buf->data(), head, head_len);
  if (len) memcpy(buf->data() + head_len, data, len);
  buf->used_bytes = head_len + len;
  buf->buffer_kind = SharedBuffer::kKindMedia;
  buf->set_message_header(type, static_cast<uint32_t>(head_len + len), kRtmpMediaStream,
                          timestamp);
  pending_.push_back(buf);
  return 1;
}

void RTSPApplication::deliver() {
  if (pending_.empty()) return;
  std::vector<SharedBuffer*> out;
  out.swap(pending_);
  for (SharedBuffer* buf : out) {
    if (hub_ != nullptr) {
      if (buf->get_type_id() == rtmp_msg::kAudio)
        hub_->dispatch_audio(buf);
      else
        hub_->dispatch_video(buf);
    }
    // Consumers that keep the frame hold references of their own.
    buf->release();
  }
  // The vector's room is kept for the next pass unless more came meanwhile.
  if (pending_.empty()) {
    out.clear();
    pending_.swap(out);
  }
}

bool RTSPApplication::audio_frame(const SharedBuffer* msg, RtmpFrame& out) {
  const FlvFrame f = msg->frame();
  if (!f.aac_frame() || f.payload >= msg->used_bytes || audio_rate_ == 0) return false;
  units_.clear();
  units_.push_back(nal_span{msg->data() + f.payload,
                            static_cast<uint32_t>(msg->used_bytes - f.payload)});
  out.ts = static_cast<uint32_t>(msg->msg_timestamp * audio_rate_ / 1000);
  out.pt = RTMPConfig::mRtmpAAC;
  out.key = false;
  return true;
}

bool RTSPApplication::video_frame(int nal_length_size, const SharedBuffer* msg,
                                  RtmpFrame& out) {
  // What the hub read of the message as it came in: no FLV header byte is read again here.
  const FlvFrame f = msg->frame();
  if (!f.nal_picture() || f.payload >= msg->used_bytes || rtmp_sets_.sps.empty()) return false;
  units_.clear();
  // Some encoders put Annex-B into FLV.
  for_each_nal_unit(
      msg->data() + f.payload, msg->used_bytes - f.payload,
      f.nal_framing() == VIDEO_FORMAT_ANNEXB ? VIDEO_FORMAT_ANNEXB : VIDEO_FORMAT_AVCC,
      nal_length_size, [this](const uint8_t* unit, size_t size, const uint8_t*) {
        units_.push_back(nal_span{unit, static_cast<uint32_t>(size)});
      });
  if (units_.empty()) return false;
  // The RTP time of a picture is its presentation time: the message time is the decode time,
  // and the composition offset lies between them when there are B-frames.
  const int64_t pts = static_cast<int64_t>(msg->msg_timestamp) + f.composition;
  out.ts = static_cast<uint32_t>(static_cast<uint64_t>(pts < 0 ? 0 : pts) * (kRtpVideoClock / 1000));
  out.pt = rtmp_sets_.h265 ? RTMPConfig::mRtmpH265 : RTMPConfig::mRtmpH264;
  out.key = f.key;
  return true;
}

void RTSPApplication::pack_frame(const rtsp_track& t, const RtmpFrame& frame,
                                 send_rtp_data& numbering, RtpRun* run) {
  const rtp_sender into_run = [run](send_rtp_data*, rtp_data* p) {
    run->append(p->data, p->length);
    return 0;
  };
  if (!t.video) {
    numbering.payload = units_.front().data;
    numbering.length = units_.front().size;
    packer_.to_aac(frame.pt, frame.ts, numbering, into_run);
  } else {
    // Players start, and resume after a drop, at a key frame: each key frame carries the
    // stream's current parameter sets ahead of its picture, so every player has them before the
    // first picture it decodes, and again after the publisher changed them.
    if (frame.key) {
      numbering.vps = rtmp_sets_.h265 ? rtmp_sets_.vps : std::string();
      numbering.sps = rtmp_sets_.sps;
      numbering.pps = rtmp_sets_.pps;
      packer_.to_sps(frame.pt, frame.ts, numbering, into_run);
    }
    for (size_t i = 0; i < units_.size(); ++i) {
      numbering.payload = units_[i].data;
      numbering.length = units_[i].size;
      const bool last = i + 1 == units_.size();
      if (rtmp_sets_.h265)
        packer_.to_h265(frame.pt, frame.ts, numbering, into_run, last);
      else
        packer_.to_h264(frame.pt, frame.ts, numbering, into_run, last);
    }
  }
  numbering.payload = nullptr;
  numbering.length = 0;
}

int RTSPApplication::rtmp_to_rtp_audio(SharedBuffer* msg) {
  RtmpFrame frame;
  if (!audio_frame(msg, frame)) return 0;
  for (rtsp_track& t : tracks_) {
    if (t.video || t.payload != frame.pt) continue;
    RtpRun* run = new_run(t, false);
    if (run == nullptr) return 0;
    pack_frame(t, frame, numbering_, run);
    note_sent(t, msg->msg_timestamp, run->packets().size(), run_payload(*run));
    fan_out(t, run);
    run->release();
  }
  return 1;
}

int RTSPApplication::rtmp_to_rtp_video(int nal_length_size, SharedBuffer* msg) {
  RtmpFrame frame;
  if (!video_frame(nal_length_size, msg, frame)) return 0;
  // Players waiting to start do so here, their PLAY answered with this frame's first packet as
  // their first of the track.
  if (frame.key && waiting_ > 0) {
    uint64_t at_ms = 0;
    start_waiting(play_instant(at_ms) ? &at_ms : nullptr);
  }
  for (rtsp_track& t : tracks_) {
    if (!t.video || t.payload != frame.pt) continue;
    RtpRun* run = new_run(t, frame.key);
    if (run == nullptr) return 0;
    pack_frame(t, frame, numbering_, run);
    note_sent(t, msg->msg_timestamp, run->packets().size(), run_payload(*run));
    fan_out(t, run);
    run->release();
  }
  return 1;
}

void RTSPApplication::catch_up(const std::vector<SharedBuffer*>& frames, int nal_length_size) {
  if (waiting_ == 0 || frames.empty()) return;
  // The frames from the newest key frame on, packetised once for every player waiting now into
  // runs of their own, one per track. Numbered so that their last packet comes just before the
  // stream's next one: the players go on with the live packets without a gap.
  std::vector<RtpRun*> runs(tracks_.size(), nullptr);
  std::vector<TrackStart> starts(tracks_.size());
  send_rtp_data numbering;
  bool key_seen = false;
  for (const SharedBuffer* msg : frames) {
    const bool video = msg->get_type_id() == rtmp_msg::kVideo;
    RtmpFrame frame;
    if (video ? !video_frame(nal_length_size, msg, frame) : !audio_frame(msg, frame)) continue;
    // A decoder begins at the key frame: nothing ahead of it.
    key_seen = key_seen || frame.key;
    if (!key_seen) continue;
    for (size_t i = 0; i < tracks_.size(); ++i) {
      rtsp_track& t = tracks_[i];
      if (t.video != video || t.payload != frame.pt) continue;
      if (runs[i] == nullptr) {
        runs[i] = runs_->make(catch_up_channel(i), t.video, t.video);
        if (runs[i] == nullptr) continue;
        starts[i].set = true;
        starts[i].rtptime = frame.ts;
      }
      // Past the bound the catch-up is given up (below): no more memory goes into it.
      if (runs[i]->size() > kMaxCatchUpBytes) continue;
      pack_frame(t, frame, numbering, runs[i]);
    }
  }
  bool fits = key_seen;
  for (RtpRun* run : runs)
    if (run != nullptr && run->size() > kMaxCatchUpBytes) fits = false;
  if (!fits) {
    if (key_seen)
      diag("rtsp-app(%p) catch-up over %zu bytes, joiners wait for the next key frame", (void*)this,
           kMaxCatchUpBytes);
    for (RtpRun* run : runs)
      if (run != nullptr) run->release();
    return;
  }
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (runs[i] == nullptr) continue;
    const uint16_t next = tracks_[i].video ? numbering_.video_seq : numbering_.audio_seq;
    starts[i].seq = static_cast<uint16_t>(next - runs[i]->packets().size());
    runs[i]->renumber(starts[i].seq);
  }
  // A track without cached frames starts at the key frame's instant, on its own clock.
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (starts[i].set) continue;
    for (size_t v = 0; v < tracks_.size(); ++v) {
      if (!tracks_[v].video || !starts[v].set || tracks_[v].clock == 0) continue;
      starts[i].set = true;
      const uint16_t next = tracks_[i].video ? numbering_.video_seq : numbering_.audio_seq;
      starts[i].seq = next;
      starts[i].rtptime = static_cast<uint32_t>(static_cast<uint64_t>(starts[v].rtptime) *
                                                tracks_[i].clock / tracks_[v].clock);
      break;
    }
  }
  start_waiting(nullptr, &starts, &runs);
  for (RtpRun* run : runs)
    if (run != nullptr) run->release();
}

uint8_t RTSPApplication::catch_up_channel(size_t track) const {
  for (const rtsp_rtp& sub : tracks_[track].subs)
    if (sub.state == kWaitingKey && sub.tcp()) return sub.data.channel;
  return 0;
}

void RTSPApplication::send_own_run(const rtsp_track& t, rtsp_rtp& sub, const RtpRun& run) {
  // Ahead of its first packet, like every player's first of a track (fan_out).
  if (t.timed && !sub.reported) send_report(t, sub);
  if (sub.tcp()) {
    if (sub.session == nullptr) return;
    if (run.channel() == sub.data.channel) {
      sub.session->push_data(reinterpret_cast<const char*>(run.bytes()), run.size());
      return;
    }
    // Its own channel in every prefix: a copy, once at its join.
    std::string bytes(reinterpret_cast<const char*>(run.bytes()), run.size());
    for (const RtpRun::Packet& p : run.packets())
      bytes[p.at - kInterleaveHead + 1] = static_cast<char>(sub.data.channel);
    sub.session->push_data(bytes.data(), bytes.size());
  } else if (pair_.is_open()) {
    const std::vector<RtpRun*> one{const_cast<RtpRun*>(&run)};
    udp_sender_.add(pair_.rtp(), one, 0, &sub.data.addr);
    udp_sender_.flush(pair_.rtp());
  }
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
