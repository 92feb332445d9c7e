#include "rtsp/rtp_to_rtmp.h"

#include <cstdint>
#include <new>

#include "media/audio_specific_config.h"
#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/hevc_record.h"
#include "rtp/rtp_payload_format.h"
#include "runtime/borrowed_room.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "config/rtmp_config.h"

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

// ---- RTP2Rtmp -----------------------------------------------------------------------------------

RTP2Rtmp::RTP2Rtmp() { reset(); }

RTP2Rtmp::~RTP2Rtmp() {
  reset();
  for (aac_data* u : aac_units_) delete u;
}

void RTP2Rtmp::reset() {
  // The publisher's repeated lines end with it (its streams, deleted below, say theirs).
  log_.end("rtp2rtmp", this);
  audio_pt_ = 0;
  video_pt_ = 0;
  h265_ = false;
  seq_sent_ = false;
  header_due_ = true;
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
  decode_ = DecodeTimes();
  follow_sps();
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
  assembler_.configure(CODEC_H264, std::string(), sps, pps);
  header_due_ = true;
  follow_sps();
}

void RTP2Rtmp::set_h265(uint32_t payload, const std::string& vps, const std::string& sps,
                        const std::string& pps) {
  video_pt_ = payload;
  h265_ = true;
  assembler_.configure(CODEC_H265, vps, sps, pps);
  header_due_ = true;
  follow_sps();
}

void RTP2Rtmp::follow_sps() {
  if (assembler_.sps().empty()) return;
  const int depth = sps_reorder_depth(assembler_.codec(), assembler_.sps());
  // An SPS that cannot be read that far cannot be decoded either: no reorder is assumed, and the
  // derivation still keeps decode times rising with no presentation time below them.
  decode_.set_depth(depth >= 0 ? depth : 0);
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
  to_rtmp(rtp_checked_packet{reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), h},
          audio, video);
  return 0;
}

void RTP2Rtmp::to_rtmp(const rtp_checked_packet& packet, const rtp_audio_sink& audio,
                       const rtp_video_sink& video) {
  const rtp_header_view& h = packet.header;
  const uint32_t pt = h.payload_type;
  if (pt != 0 && pt == audio_pt_) {
    announce_audio(audio);
    if (!audio_) {
      audio_ = new (std::nothrow) RTPStream();
      if (!audio_) return;
      sound_rate_ = flv_sound_rate(audio_clock_);
      audio_base_ = rtp_ms(h.timestamp, audio_clock_) - kStartMs;
      audio_->set_wait(1);
      audio_->set_samplerate(static_cast<int>(audio_clock_));
      aac_.set_aulen(au_length_);
      aac_.set_au_samples(au_ticks_);
      start_medium(kMediumAudio);
      const uint32_t t = first_medium_ == kMediumVideo ? static_cast<uint32_t>(late_offset_) : 0;
      // The first packet opens the audio timeline: no frame may go out before it, not even one
      // that was sent before it and arrives after it.
      audio_line_.started = true;
      audio_line_.generation = audio_->generation();
      audio_line_.high = t;
    }
    audio_->put_data(packet, kQueueLimit);
    to_rtmp_aac(audio);
  } else if (pt != 0 && pt == video_pt_) {
    if (!video_) {
      video_ = new (std::nothrow) RTPStream();
      if (!video_) return;
      video_base_ = rtp_ms(h.timestamp, kRtpVideoClock) - kStartMs;
      video_->set_wait(1);
      start_medium(kMediumVideo);
    }
    video_->put_data(packet, kQueueLimit);
    // Until the audio's header is out, the first picture takes it along just before its own.
    rtp_video_sink with_audio;
    if (audio_pt_ != 0 && !audio_announced_)
      with_audio = [this, &audio, &video](const char* d, size_t n, avcCodec& c) {
        announce_audio(audio);
        return video ? video(d, n, c) : 0;
      };
    to_rtmp_video(with_audio ? with_audio : video);
  }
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
    to_rtmp_video(video);
  }
}

inline void RTP2Rtmp::to_rtmp_aac(const rtp_audio_sink& audio) {
  if (!audio_) return;
  // Every frame that is ready goes out now; one packet can complete more than one.
  while (aac_.get_aac(*audio_, aac_units_, &aac_pool_) == 0) emit_aac(audio);
  emit_aac(audio);  // units put out before a failed allocation
}

void RTP2Rtmp::emit_aac(const rtp_audio_sink& audio) {
  const int64_t late = first_medium_ == kMediumVideo ? late_offset_ : 0;
  const int64_t step = audio_clock_ ? int64_t(au_ticks_) * 1000 / int64_t(audio_clock_) : 1;
  for (aac_data* unit : aac_units_) {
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
  aac_units_.clear();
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
  const int64_t step = interval_ > 0 ? interval_ : kDefaultVideoStepMs;
  if (video_line_.place(t, video_->generation(), step)) decode_.restart();
  pts = t;
  dts = decode_.next(pts, step);
}

void RTP2Rtmp::send_video(const rtp_video_sink& video, const std::string& header,
                          uint8_t frame_type, int64_t pts, int64_t dts) {
  const uint8_t codec_id =
      h265_ ? static_cast<uint8_t>(RTMPConfig::mCodecIdH265) : static_cast<uint8_t>(kFlvCodecH264);
  if (!header.empty()) {
    avcCodec hdr{kFrameKey, codec_id, 0, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
    if (video) video(header.data(), header.size(), hdr);
    seq_sent_ = true;
    header_due_ = false;
  }
  avcCodec codec{frame_type, codec_id, 1, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
  if (video) video(au_.frame.data(), au_.frame.size(), codec);
}

inline void RTP2Rtmp::to_rtmp_video(const rtp_video_sink& video) {
  if (!video_) return;
  // Every frame that is ready goes out now; one packet can complete more than one.
  uint64_t unit_ms = 0;
  // A picture's bytes are needed only until the sink has copied them: the buffers it is put
  // together in are borrowed from the thread's few, and a push keeps no picture's room between
  // its packets (a key picture's, tens of KiB, twice over).
  BorrowedRoom building;
  BorrowedRoom finished;
  assembler_.swap_room(building.bytes());
  au_.frame.swap(finished.bytes());
  while (assembler_.get_video(*video_, au_, unit_ms) == 0) emit_video(video, unit_ms);
  assembler_.swap_room(building.bytes());
  au_.frame.swap(finished.bytes());
}

void RTP2Rtmp::emit_video(const rtp_video_sink& video, uint64_t unit_ms) {
  if (au_.changed) {
    // New parameter sets: a new sequence header goes out ahead of the next picture, and decode
    // times follow the new SPS's reorder depth.
    header_due_ = true;
    follow_sps();
  }
  if (au_.units == 0) return;
  if (!assembler_.complete()) {
    diag_gated(&log_, "rtp2rtmp(%p) %s frame before its parameter sets, dropped",
               static_cast<void*>(this), h265_ ? "h265" : "h264");
    return;
  }
  std::string header;
  if (header_due_) {
    const bool built =
        h265_ ? write_hevc_record(assembler_.vps(), assembler_.sps(), assembler_.pps(), header)
              : rtmp_codec_write_avc_header(assembler_.sps(), assembler_.pps(), header);
    if (!built) {
      diag_gated(&log_, "rtp2rtmp(%p) %s parameter sets unusable, frame dropped",
                 static_cast<void*>(this), h265_ ? "h265" : "h264");
      return;
    }
  }
  int64_t pts = 0, dts = 0;
  video_times(unit_ms, pts, dts);
  send_video(video, header, au_.key ? kFrameKey : kFrameInter, pts, dts);
}

}  // namespace Brennavoltique
