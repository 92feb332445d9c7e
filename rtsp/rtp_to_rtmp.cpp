#include "rtsp/rtp_to_rtmp.h"

#include <cstdint>
#include <new>

#include "rtmp/codec_config.h"
#include "rtmp/flv_codec_params.h"
#include "rtmp/hevc_record.h"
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
// The AudioSpecificConfig's frameLengthFlag (second byte, bit 2): 960 samples per frame.
constexpr uint8_t kAscFrameLength960 = 0x04;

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
  for (aac_data* u : m_aacUnits) delete u;
  for (h264_data* u : m_h264Units) delete u;
  for (h265_data* u : m_h265Units) delete u;
}

void RTP2Rtmp::reset() {
  m_audioPt = 0;
  m_videoPt = 0;
  m_h265 = false;
  m_seqSent = false;
  m_lateOffset = 0;
  m_firstMedium = 0;
  m_lastVideoMs = 0;
  m_interval = 0;
  m_audioClock = 0;
  m_soundRate = 0;
  delete m_audio;
  delete m_video;
  m_audio = nullptr;
  m_video = nullptr;
  m_audioLine = Timeline();
  m_videoLine = Timeline();
  m_decode = DecodeClock();
}

bool RTP2Rtmp::set_aac(uint32_t payload, uint32_t rate, int au_header_bits,
                       const std::string& asc) {
  m_auLength = au_header_bits;
  m_asc = asc;
  if (rate == 0) {
    diag("rtp2rtmp(%p) aac track without a clock rate, audio ignored", static_cast<void*>(this));
  } else if (au_header_bits != kAacHbrAuHeaderBits) {
    diag("rtp2rtmp(%p) aac au header of %d bits not supported, audio ignored",
         static_cast<void*>(this), au_header_bits);
  } else if (asc.size() < 2) {
    diag("rtp2rtmp(%p) aac track without AudioSpecificConfig, audio ignored",
         static_cast<void*>(this));
  } else {
    m_audioPt = payload;
    m_audioClock = rate;
    return true;
  }
  m_audioPt = 0;
  m_audioClock = 0;
  return false;
}

void RTP2Rtmp::set_h264(uint32_t payload, const std::string& sps, const std::string& pps) {
  m_videoPt = payload;
  m_h265 = false;
  m_sps = sps;
  m_pps = pps;
}

void RTP2Rtmp::set_h265(uint32_t payload, const std::string& vps, const std::string& sps,
                        const std::string& pps) {
  m_videoPt = payload;
  m_h265 = true;
  m_vps = vps;
  m_sps = sps;
  m_pps = pps;
}

void RTP2Rtmp::start_medium(int medium) {
  if (m_firstMedium == 0) {
    m_firstMedium = medium;
  } else if (m_firstMedium != medium) {
    // The other medium joins where the first one has got on its own clock: how far its times have
    // advanced, not how long its packets took to arrive, so a slow or loaded machine moves
    // nothing.
    const Timeline& first = m_firstMedium == kMediumAudio ? m_audioLine : m_videoLine;
    const int64_t gap = first.started ? first.high - kStartMs : 0;
    m_lateOffset = static_cast<int32_t>(gap < 0 ? 0 : gap > INT32_MAX ? INT32_MAX : gap);
  }
}

int RTP2Rtmp::to_rtmp(const char* data, int len, const rtp_audio_sink& audio,
                      const rtp_video_sink& video) {
  rtp_header_view h;
  const RtpCheck check = rtp_check_packet(reinterpret_cast<const uint8_t*>(data),
                                          len > 0 ? static_cast<size_t>(len) : 0, &h);
  if (check != RtpCheck::ok) {
    diag("rtp2rtmp(%p) packet refused(%s, %d bytes)", static_cast<void*>(this),
         rtp_check_text(check), len);
    return -1;
  }
  const uint32_t pt = h.payload_type;
  if (pt != 0 && pt == m_audioPt) {
    if (!m_audio) {
      m_audio = new (std::nothrow) RTPStream();
      if (!m_audio) return 0;
      m_soundRate = flv_sound_rate(m_audioClock);
      m_audioBase = rtp_ms(h.timestamp, m_audioClock) - kStartMs;
      m_audio->set_wait(1);
      m_audio->set_samplerate(static_cast<int>(m_audioClock));
      m_audio->set_aulen(m_auLength);
      m_audio->set_au_samples((static_cast<uint8_t>(m_asc[1]) & kAscFrameLength960) ? 960 : 1024);
      start_medium(kMediumAudio);
      const uint32_t t = m_firstMedium == kMediumVideo ? static_cast<uint32_t>(m_lateOffset) : 0;
      aacCodec codec{kFlvSoundAac, m_soundRate, 1, 1, 0, t, t};
      if (audio) audio(m_asc.data(), 2, codec);
      // The header opens the audio timeline: no frame may go out before it, not even one that
      // was sent before the first packet and arrives after it.
      m_audioLine.started = true;
      m_audioLine.generation = m_audio->generation();
      m_audioLine.high = t;
    }
    m_audio->put_data(reinterpret_cast<const uint8_t*>(data), len, kQueueLimit);
    to_rtmp_aac(audio);
  } else if (pt != 0 && pt == m_videoPt) {
    if (!m_video) {
      m_video = new (std::nothrow) RTPStream();
      if (!m_video) return 0;
      m_videoBase = rtp_ms(h.timestamp, kRtpVideoClock) - kStartMs;
      m_video->set_wait(1);
      start_medium(kMediumVideo);
    }
    m_video->put_data(reinterpret_cast<const uint8_t*>(data), len, kQueueLimit);
    if (m_h265)
      to_rtmp_h265(video);
    else
      to_rtmp_h264(video);
  }
  return 0;
}

void RTP2Rtmp::to_rtmp_aac(const rtp_audio_sink& audio) {
  if (!m_audio) return;
  // Every frame that is ready goes out now; one packet can complete more than one.
  while (m_audio->get_aac(m_aacUnits, &m_aacPool) == 0) emit_aac(audio);
  emit_aac(audio);  // units put out before a failed allocation
}

void RTP2Rtmp::emit_aac(const rtp_audio_sink& audio) {
  const int64_t late = m_firstMedium == kMediumVideo ? m_lateOffset : 0;
  const int64_t step = m_audioClock ? 1024 * 1000 / static_cast<int64_t>(m_audioClock) : 1;
  while (!m_aacUnits.empty()) {
    aac_data* unit = m_aacUnits.front();
    m_aacUnits.pop_front();
    int64_t t = static_cast<int64_t>(unit->timestamp) - m_audioBase + late;
    const int64_t high = m_audioLine.high;
    const bool continuing = m_audioLine.started;
    m_audioLine.place(t, m_audio->generation(), step);
    if (continuing && t < high) t = high;  // audio never goes back, not even a little
    aacCodec codec{
        kFlvSoundAac, m_soundRate, 1, 1, 1, static_cast<uint32_t>(t), static_cast<uint32_t>(t)};
    if (audio) audio(unit->data.data(), unit->data.size(), codec);
    m_aacPool.give(unit);
  }
}

void RTP2Rtmp::video_times(uint64_t unit_ms, int64_t& pts, int64_t& dts) {
  const int64_t ms = static_cast<int64_t>(unit_ms);
  if (m_lastVideoMs == 0) {
    m_lastVideoMs = ms;
  } else {
    const int64_t d = ms > m_lastVideoMs ? ms - m_lastVideoMs : m_lastVideoMs - ms;
    if (d > 0 && d <= kMaxIntervalMs) m_interval = d;
    m_lastVideoMs = ms;
  }
  int64_t t = ms - m_videoBase + (m_firstMedium == kMediumAudio ? m_lateOffset : 0);
  const int64_t high = m_videoLine.high;
  const bool continuing = m_videoLine.started;
  const int64_t step = m_interval > 0 ? m_interval : kDefaultVideoStepMs;
  if (m_videoLine.place(t, m_video->generation(), step)) m_decode.restart();
  pts = t;
  dts = m_decode.next(t, continuing ? high : t);
}

void RTP2Rtmp::send_video(const rtp_video_sink& video, const std::string& header,
                          uint8_t frame_type, uint8_t codec_id, int64_t pts, int64_t dts) {
  if (!m_seqSent) {
    avcCodec hdr{kFrameKey, codec_id, 0, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
    if (video) video(header.data(), header.size(), hdr);
    m_seqSent = true;
  }
  avcCodec codec{frame_type, codec_id, 1, static_cast<uint32_t>(pts), static_cast<uint32_t>(dts)};
  if (video) video(m_frame.data(), m_frame.size(), codec);
}

void RTP2Rtmp::to_rtmp_h264(const rtp_video_sink& video) {
  if (!m_video) return;
  while (m_video->get_h264(m_h264Units, &m_h264Pool) == 0) emit_h264(video);
  emit_h264(video);
}

void RTP2Rtmp::emit_h264(const rtp_video_sink& video) {
  if (m_h264Units.empty()) return;
  m_frame.clear();
  uint8_t frame_type = kFrameInter;
  uint64_t unit_ms = 0;
  bool any = false;
  while (!m_h264Units.empty()) {
    h264_data* unit = m_h264Units.front();
    m_h264Units.pop_front();
    const uint8_t type = unit->type;
    if (type == 7 && m_sps.empty()) m_sps = unit->data;
    if (type == 8 && m_pps.empty()) m_pps = unit->data;
    // Parameter sets travel in the sequence header, SEI is not carried.
    if (!m_sps.empty() && !m_pps.empty() && type != 7 && type != 8 && type != 6) {
      if (type != 1 && type != 5) diag("other nalu type - %d", type);
      append_length_prefixed(m_frame, unit->data);
      if (type == 5) frame_type = kFrameKey;
      unit_ms = unit->timestamp;
      any = true;
    }
    m_h264Pool.give(unit);
  }
  if (!any) return;
  std::string header;
  if (!m_seqSent) {
    if (!rtmp_codec_write_avc_header(m_sps, m_pps, header)) {
      diag("rtp2rtmp(%p) h264 parameter sets unusable, frame dropped", static_cast<void*>(this));
      return;
    }
  }
  int64_t pts = 0, dts = 0;
  video_times(unit_ms, pts, dts);
  send_video(video, header, frame_type, kFlvCodecH264, pts, dts);
}

void RTP2Rtmp::to_rtmp_h265(const rtp_video_sink& video) {
  if (!m_video) return;
  while (m_video->get_h265(m_h265Units, &m_h265Pool) == 0) emit_h265(video);
  emit_h265(video);
}

void RTP2Rtmp::emit_h265(const rtp_video_sink& video) {
  if (m_h265Units.empty()) return;
  m_frame.clear();
  uint8_t frame_type = kFrameInter;
  uint64_t unit_ms = 0;
  bool any = false;
  while (!m_h265Units.empty()) {
    h265_data* unit = m_h265Units.front();
    m_h265Units.pop_front();
    const uint8_t type = unit->type;
    if (type == 32 && m_vps.empty()) m_vps = unit->data;
    if (type == 33 && m_sps.empty()) m_sps = unit->data;
    if (type == 34 && m_pps.empty()) m_pps = unit->data;
    if (!m_vps.empty() && !m_sps.empty() && !m_pps.empty()) {
      append_length_prefixed(m_frame, unit->data);
      if ((type >= 32 && type <= 34) || (type >= 16 && type <= 21)) frame_type = kFrameKey;
      unit_ms = unit->timestamp;
      any = true;
    }
    m_h265Pool.give(unit);
  }
  if (!any) return;
  std::string header;
  if (!m_seqSent) {
    HEVCDecoderConfigurationRecord* hvcc = new (std::nothrow) HEVCDecoderConfigurationRecord();
    if (!hvcc) return;
    hvcc_init(hvcc);
    hvcc_parse_vps(m_vps, hvcc);
    hvcc_parse_sps(m_sps, hvcc);
    hvcc_parse_pps(m_pps, hvcc);
    const std::string* sets[3] = {&m_vps, &m_sps, &m_pps};
    for (int i = 0; i < 3; ++i) {
      auto& a = hvcc->arrays[i];
      a.array_completeness = 0;
      a.NAL_unit_type = static_cast<uint8_t>(32 + i);
      a.numNalus = 1;
      a.nalus.assign(1, *sets[i]);
    }
    hvcc->numOfArrays = 3;
    const int rc = hvcc_encoder(hvcc, header);
    delete hvcc;
    if (rc < 0) {
      diag("rtp2rtmp(%p) h265 parameter sets unusable, frame dropped", static_cast<void*>(this));
      return;
    }
  }
  int64_t pts = 0, dts = 0;
  video_times(unit_ms, pts, dts);
  send_video(video, header, frame_type, static_cast<uint8_t>(RTMPConfig::mCodecIdH265), pts, dts);
}

}  // namespace Brennavoltique
