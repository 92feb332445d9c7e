#include "rtsp/rtp_to_rtmp.h"

#include <cstdint>
#include <new>

#include "media/audio_specific_config.h"
#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/hevc_record.h"
#include "media/nal_units.h"
#include "rtsp/rtp_payload_format.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace Brennavoltique {

namespace {

constexpr int kMediumAudio = 1;
constexpr int kMediumVideo = 2;
constexpr uint8_t kFrameKey = 1;
constexpr uint8_t kFrameInter = 2;
constexpr int64_t kDefaultVideoStepMs = 40;

int64_t rtp_ms(uint32_t ts, uint32_t rate) {
  return static_cast<int64_t>(uint64_t(ts) * 1000 / rate);
}

uint8_t flv_sound_rate(uint32_t rate) {
  switch (rate) {
    case 5512:
      return 0;
    case 11025:
      return 1;
    case 22050:
      return 2;
    default:
      return 3;
  }
}

void append_length_prefixed(std::string& out, const std::string& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(len, 4);
  out += unit;
}

}  // namespace

// ---- timelines ----------------------------------------------------------------------------------

bool RTP2Rtmp::Timeline::place(int64_t& t, uint32_t gen, int64_t default_step) {
  t += offset;
  if (t < 0) {
    // FLV times are unsigned: shift this and everything after it instead.
    offset -= t;
    t = 0;
  }
  if (!started) {
    started = true;
    generation = gen;
    high = t;
    return false;
  }
  bool rebased = false;
  if (gen != generation || t < high - kMaxBackJumpMs) {
    // A new source, or a sender clock that went back: go on from where the timeline is.
    generation = gen;
    const int64_t s = step > 0 ? step : default_step;
    offset += high + s - t;
    t = high + s;
    rebased = true;
  }
  if (t > high) {
    if (t - high <= kMaxIntervalMs) step = t - high;
    high = t;
  }
  return rebased;
}

int64_t RTP2Rtmp::DecodeClock::next(int64_t pts, int64_t high_before) {
  if (!started) {
    started = true;
    recent.assign(1, pts);
    last = pts;
    return pts;
  }
  if (pts < high_before) {
    // A frame shown before frames already decoded: the decoder reorders by at least as many
    // frames as came before it with later times.
    size_t later = 0;
    for (int64_t v : recent)
      if (v > pts) ++later;
    if (later > reorder) reorder = later < kMaxReorderFrames ? later : kMaxReorderFrames;
  }
  recent.push_back(pts);
  while (recent.size() > kMaxReorderFrames + 1) recent.pop_front();
  const size_t window = reorder + 1 < recent.size() ? reorder + 1 : recent.size();
  int64_t dts = pts;
  for (size_t i = recent.size() - window; i < recent.size(); ++i)
    if (recent[i] < dts) dts = recent[i];
  if (dts < last) dts = last;
  last = dts;
  return dts;
}

// ---- RTP2Rtmp -----------------------------------------------------------------------------------

RTP2Rtmp::RTP2Rtmp() { reset(); }

RTP2Rtmp::~RTP2Rtmp() {
  reset();
  for (aac_data* u : aac_units_) delete u;
  for (h264_data* u : h264_units_) delete u;
  for (h265_data* u : h265_units_) delete u;
}

void RTP2Rtmp::reset() {
  audio_pt_ = 0;
  video_pt_ = 0;
  h265_ = false;
  seq_sent_ = false;
  late_offset_ = 0;
  first_medium_ = 0;
  last_video_ms_ = 0;
  interval_ = 0;
  audio_clock_ = 0;
  sound_rate_ = 0;
  audio_announced_ = false;
  delete audio_;
  delete video_;
  audio_ = nullptr;
  video_ = nullptr;
  audio_line_ = Timeline();
  video_line_ = Timeline();
  decode_ = DecodeClock();
}

bool RTP2Rtmp::set_aac(uint32_t payload, uint32_t rate, int au_header_bits,
                       const std::string& asc) {
  au_length_ = au_header_bits;
  asc_ = asc;
  AacConfig config;
  const bool read =
      read_audio_specific_config(reinterpret_cast<const uint8_t*>(asc.data()), asc.size(), config);
  if (rate == 0) {
    diag("rtp2rtmp(%p) aac track without a clock rate, audio ignored", static_cast<void*>(this));
  } else if (au_header_bits != kAacHbrAuHeaderBits) {
    diag("rtp2rtmp(%p) aac au header of %d bits not supported, audio ignored",
         static_cast<void*>(this), au_header_bits);
  } else if (!read) {
    diag("rtp2rtmp(%p) aac track without AudioSpecificConfig, audio ignored",
         static_cast<void*>(this));
  } else {
    audio_pt_ = payload;
    audio_clock_ = rate;
    // One access unit is 1024 (or 960; 512 or 480 for AAC-LD and AAC-ELD) samples of the core
    // decoder; the RTP clock may run at the output rate, twice the core's with SBR, so the unit
    // spans that many more ticks.
    const uint64_t frame = static_cast<uint64_t>(config.frame_samples);
    const uint64_t ticks = frame * rate / static_cast<uint64_t>(config.core_sample_rate);
    au_ticks_ = static_cast<uint32_t>(ticks == 0 ? 1 : ticks > kMaxAuTicks ? kMaxAuTicks : ticks);
    return true;
  }
  audio_pt_ = 0;
  audio_clock_ = 0;
  return false;
}

void RTP2Rtmp::set_h264(uint32_t payload, const std::string& sps, const std::string& pps) {
  video_pt_ = payload;
  h265_ = false;
  sps_ = sps;
  pps_ = pps;
}

void RTP2Rtmp::set_h265(uint32_t payload, const std::string& vps, const std::string& sps,
                        const std::string& pps) {
  video_pt_ = payload;
  h265_ = true;
  vps_ = vps;
  sps_ = sps;
  pps_ = pps;
}

inline void RTP2Rtmp::start_medium(int medium) {
  if (first_medium_ == 0) {
    first_medium_ = medium;
  } else if (first_medium_ != medium) {
    // The other medium joins where the first one has got on its own clock: how far its times have
    // advanced, not how long its packets took to arrive, so a slow or loaded machine moves
    // nothing.
    const Timeline& first = first_medium_ == kMediumAudio ? audio_line_ : video_line_;
    const int64_t gap = first.started ? first.high - kStartMs : 0;
    late_offset_ = static_cast<int32_t>(gap < 0 ? 0 : gap > INT32_MAX ? INT32_MAX : gap);
  }
}

int RTP2Rtmp::to_rtmp(const char* data, int len, const rtp_audio_sink& audio,
                      const rtp_video_sink& video) {
  rtp_header_view h;
  const RtpCheck check = rtp_check_packet(reinterpret_cast<const uint8_t*>(data),
                                          len > 0 ? static_cast<size_t>(len) : 0, &h);
  if (check != RtpCheck::ok) {
    diag_gated(&log_, "rtp2rtmp(%p) packet refused(%s, %d bytes)", static_cast<void*>(this),
               rtp_check_text(check), len);
    return -1;
  }
  const uint32_t pt = h.payload_type;
  if (pt != 0 && pt == audio_pt_) {
    announce_audio(audio);
    if (!audio_) {
      audio_ = new (std::nothrow) RTPStream();
      if (!audio_) return 0;
      sound_rate_ = flv_sound_rate(audio_clock_);
      audio_base_ = rtp_ms(h.timestamp, audio_clock_) - kStartMs;
      audio_->set_wait(1);
      audio_->set_samplerate(static_cast<int>(audio_clock_));
      audio_->set_aulen(au_length_);
      audio_->set_au_samples(au_ticks_);
      start_medium(kMediumAudio);
      const uint32_t t = first_medium_ == kMediumVideo ? static_cast<uint32_t>(late_offset_) : 0;
      // The first packet opens the audio timeline: no frame may go out before it, not even one
      // that was sent before it and arrives after it.
      audio_line_.started = true;
      audio_line_.generation = audio_->generation();
      audio_line_.high = t;
    }
    audio_->put_data(reinterpret_cast<const uint8_t*>(data), len, kQueueLimit);
    to_rtmp_aac(audio);
  } else if (pt != 0 && pt == video_pt_) {
    if (!video_) {
      video_ = new (std::nothrow) RTPStream();
      if (!video_) return 0;
      video_base_ = rtp_ms(h.timestamp, kRtpVideoClock) - kStartMs;
      video_->set_wait(1);
      start_medium(kMediumVideo);
    }
    video_->put_data(reinterpret_cast<const uint8_t*>(data), len, kQueueLimit);
    // Until the audio's header is out, the first picture takes it along just before its own.
    rtp_video_sink with_audio;
    if (audio_pt_ != 0 && !audio_announced_)
      with_audio = [this, &audio, &video](const char* d, size_t n, avcCodec& c) {
        announce_audio(audio);
        return video ? video(d, n, c) : 0;
      };
    const rtp_video_sink& sink = with_audio ? with_audio : video;
    if (h265_)
      to_rtmp_h265(sink);
    else
      to_rtmp_h264(sink);
  }
  return 0;
}

void RTP2Rtmp::announce_audio(const rtp_audio_sink& audio) {
  // The description gave the whole configuration: its header goes out with the first audio packet
  // or the first picture, whichever comes first, so an output that describes its tracks once (an
  // fMP4 initialisation segment) knows of the audio when the picture arrives, however late the
  // encoder's first audio packet comes (a mono or low-rate stream fills its first packet slowly).
  if (audio_pt_ == 0 || audio_announced_) return;
  audio_announced_ = true;
  aacCodec codec{kFlvSoundAac, flv_sound_rate(audio_clock_), 1, 1, 0, 0, 0};
  if (audio) audio(asc_.data(), asc_.size(), codec);
}

void RTP2Rtmp::flush(const rtp_audio_sink& audio, const rtp_video_sink& video) {
  if (audio_) {
    audio_->drain();
    to_rtmp_aac(audio);
  }
  if (video_) {
    video_->drain();
    if (h265_)
      to_rtmp_h265(video);
    else
      to_rtmp_h264(video);
  }
}

inline void RTP2Rtmp::to_rtmp_aac(const rtp_audio_sink& audio) {
  if (!audio_) return;
  // Every frame that is ready goes out now; one packet can complete more than one.
  while (audio_->get_aac(aac_units_, &aac_pool_) == 0) emit_aac(audio);
  emit_aac(audio);  // units put out before a failed allocation
}

void RTP2Rtmp::emit_aac(const rtp_audio_sink& audio) {
  const int64_t late = first_medium_ == kMediumVideo ? late_offset_ : 0;
  const int64_t step = audio_clock_ ? int64_t(au_ticks_) * 1000 / int64_t(audio_clock_) : 1;
  while (!aac_units_.empty()) {
    aac_data* unit = aac_units_.front();
    aac_units_.pop_front();
    int64_t t = static_cast<int64_t>(unit->timestamp) - audio_base_ + late;
    const int64_t high = audio_line_.high;
    const bool continuing = audio_line_.started;
    audio_line_.place(t, audio_->generation(), step);
    if (continuing && t < high) t = high;  // audio never goes back, not even a little
    aacCodec codec{
        kFlvSoundAac, sound_rate_, 1, 1, 1, static_cast<uint32_t>(t), static_cast<uint32_t>(t)};
    if (audio) audio(unit->data.data(), unit->data.size(), codec);
    aac_pool_.give(unit);
  }
}

void RTP2Rtmp::video_times(uint64_t unit_ms, int64_t& pts, int64_t& dts) {
  const int64_t ms = static_cast<int64_t>(unit_ms);
  if (last_video_ms_ == 0) {
    last_video_ms_ = ms;
  } else {
    const int64_t d = ms > last_video_ms_ ? ms - last_video_ms_ : last_video_ms_ - ms;
    if (d > 0 && d <= kMaxIntervalMs) interval_ = d;
    last_video_ms_ = ms;
  }
  int64_t t = ms - video_base_ + (first_medium_ == kMediumAudio ? late_offset_ : 0);
  const int64_t high = video_line_.high;
  const bool continuing = video_line_.started;
  const int64_t step = interval_ > 0 ? interval_ : kDefaultVideoStepMs;
  if (video_line_.place(t, video_->generation(), step)) decode_.restart();
  pts = t;
  dts = decode_.next(t, continuing ? high : t);
}

void RTP2Rtmp::send_video(const rtp_video_sink& video, const std::string& header,
                          uint8_t frame_type, uint8_t codec_id, int64_t pts, int64_t dts) {
  if (!seq_sent_) {
    avcCodec hdr{kFrameKey, codec_id, 0, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
    if (video) video(header.data(), header.size(), hdr);
    seq_sent_ = true;
  }
  avcCodec codec{frame_type, codec_id, 1, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
  if (video) video(frame_.data(), frame_.size(), codec);
}

inline void RTP2Rtmp::to_rtmp_h264(const rtp_video_sink& video) {
  if (!video_) return;
  while (video_->get_h264(h264_units_, &h264_pool_) == 0) emit_h264(video);
  emit_h264(video);
}

void RTP2Rtmp::emit_h264(const rtp_video_sink& video) {
  if (h264_units_.empty()) return;
  frame_.clear();
  uint8_t frame_type = kFrameInter;
  uint64_t unit_ms = 0;
  bool any = false;
  while (!h264_units_.empty()) {
    h264_data* unit = h264_units_.front();
    h264_units_.pop_front();
    const uint8_t type = unit->type;
    if (type == kH264NalSps && sps_.empty()) sps_ = unit->data;
    if (type == kH264NalPps && pps_.empty()) pps_ = unit->data;
    // Parameter sets travel in the sequence header, SEI is not carried.
    if (!sps_.empty() && !pps_.empty() && !nal_parameter_set(CODEC_H264, type) &&
        type != kH264NalSei) {
      if (type != 1 && type != kH264NalIdr) diag_gated(&log_, "other nalu type - %d", type);
      append_length_prefixed(frame_, unit->data);
      if (nal_random_access(CODEC_H264, type)) frame_type = kFrameKey;
      unit_ms = unit->timestamp;
      any = true;
    }
    h264_pool_.give(unit);
  }
  if (!any) return;
  std::string header;
  if (!seq_sent_) {
    if (!rtmp_codec_write_avc_header(sps_, pps_, header)) {
      diag_gated(&log_, "rtp2rtmp(%p) h264 parameter sets unusable, frame dropped",
                 static_cast<void*>(this));
      return;
    }
  }
  int64_t pts = 0, dts = 0;
  video_times(unit_ms, pts, dts);
  send_video(video, header, frame_type, kFlvCodecH264, pts, dts);
}

inline void RTP2Rtmp::to_rtmp_h265(const rtp_video_sink& video) {
  if (!video_) return;
  while (video_->get_h265(h265_units_, &h265_pool_) == 0) emit_h265(video);
  emit_h265(video);
}

void RTP2Rtmp::emit_h265(const rtp_video_sink& video) {
  if (h265_units_.empty()) return;
  frame_.clear();
  uint8_t frame_type = kFrameInter;
  uint64_t unit_ms = 0;
  bool any = false;
  while (!h265_units_.empty()) {
    h265_data* unit = h265_units_.front();
    h265_units_.pop_front();
    const uint8_t type = unit->type;
    if (type == kH265NalVps && vps_.empty()) vps_ = unit->data;
    if (type == kH265NalSps && sps_.empty()) sps_ = unit->data;
    if (type == kH265NalPps && pps_.empty()) pps_ = unit->data;
    if (!vps_.empty() && !sps_.empty() && !pps_.empty()) {
      append_length_prefixed(frame_, unit->data);
      if (nal_parameter_set(CODEC_H265, type) || nal_random_access(CODEC_H265, type))
        frame_type = kFrameKey;
      unit_ms = unit->timestamp;
      any = true;
    }
    h265_pool_.give(unit);
  }
  if (!any) return;
  std::string header;
  if (!seq_sent_) {
    if (!write_hevc_record(vps_, sps_, pps_, header)) {
      diag_gated(&log_, "rtp2rtmp(%p) h265 parameter sets unusable, frame dropped",
                 static_cast<void*>(this));
      return;
    }
  }
  int64_t pts = 0, dts = 0;
  video_times(unit_ms, pts, dts);
  send_video(video, header, frame_type, static_cast<uint8_t>(RTMPConfig::mCodecIdH265), pts, dts);
}

}  // namespace Brennavoltique
