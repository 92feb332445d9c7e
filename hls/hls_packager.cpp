#include "hls/hls_packager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "hls/hls_maker_imp.h"
#include "stream_model/http_utils.h"
#include "storage/stream_dir.h"
#include "media/flv_codec_params.h"
#include "media/nal_units.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "config/rtmp_config.h"
#include "storage/file_jobs.h"
#include "protocol_text/rtmp_url_text.h"

namespace {


constexpr uint8_t kMsgAudio = flv_tag::kAudio;
constexpr uint8_t kMsgVideo = flv_tag::kVideo;
// aac_frame_length is 13 bits, header included.
constexpr uint64_t kMaxAdtsFrame = 0x1FFF;
constexpr size_t kAdtsHeader = 7;
constexpr int64_t kTsClockStart = 126000;  // 1.4 s of the 90 kHz clock

const char kStartCode[4] = {0, 0, 0, 1};

}  // namespace

HTTPHls::HTTPHls(const std::string& url, bool vod, RTMPHubLink* hub)
    : Packager("http-hls", "hls"),
      params_(std::make_shared<Params>()),
      hub_(hub),
      cut_([this](const PresentationCut::Unit& u) { write_unit(u); }) {
  // With DASH output on as well, `vodmode` decides which of the two keeps the recordings.
  if (vod && RTMPConfig::mHasDash) vod = RTMPConfig::mVodMode == 1;

  std::string host, app, stream;
  parse_rtmp_url(url, host, app, stream);
  key_ = stream_dir_key(url);
  dir_ = safe_stream_dir(url);
  claim_dir(dir_);
  // A store without a directory refuses every file operation.
  store_.reset(new HlsMakerImp(dir_, stream, vod, FileJobs::kAppendBytes));
  // Its lines name the stream as the packager's own do.
  store_->setOwner("http-hls", this, key_);
  vod_ = store_->isVod();
  if (dir_.empty()) {
    diag("hls(%p) bad rtmp url(%s).", (void*)store_.get(), loggable_stream(url).c_str());
  } else if (vod && app != RTMPConfig::mAppVod) {
    diag("hls(%p) change app from %s to vod", (void*)store_.get(), app.c_str());
  }
  static const mpeg_ts_callbacks kCallbacks = {&ts_packet_alloc, &ts_packet_free, &ts_packet_write};
  if (RTMPConfig::mHlsMode == 0) muxer_ = mpeg_ts_create(&kCallbacks, this);
  // Segments that stand alone (styp first), as HLS wants its ".m4s" files.
  if (RTMPConfig::mHlsMode == 1) fmp4_ = fmp4_writer_create(&kFmp4Io, this, FMP4_FLAG_SEGMENT);
  join_worker();
}

HTTPHls::~HTTPHls() {
  // The last queued frames reach the segment the store closes below, which is listed, so the end
  // of the stream is not lost (and a VOD store takes it into its final backup). A pass muxes
  // nothing while the fMP4 form's initialisation segment cannot be written (a header never
  // came): those frames are let go of unmuxed.
  leave_worker();
  if (muxer_) mpeg_ts_destroy(muxer_);
  if (fmp4_) fmp4_writer_destroy(fmp4_);
  std::free(frag_);
  // The store ends once the file writer has done what it was handed (the last segment listed
  // when its file is whole, the final backup), and says then what was lost.
  HlsMakerImp::finish(std::move(store_));
}

// ---------------------------------------------------------------------------------------------
// tracks and sequence headers

int HTTPHls::get_codecId(const AMFValue& value) {
  if (value.type() == AMF_STRING) {
    const std::string name = value.as_string();
    if (name == "avc1") return kCodecH264;
    if (name == "mp4a") return kCodecAac;
    diag_gated(&publisher_lines_, "http-hls(%p) not support amf: %s", (void*)this, name.c_str());
    return kCodecOtherName;
  }
  if (value.type() == AMF_NUMBER || value.type() == AMF_INTEGER) {
    const double n = value.type() == AMF_NUMBER ? value.as_number() : value.as_integer();
    if (n == 7) return kCodecH264;
    if (n == 10) return kCodecAac;
    // Held within int before the cut: the number is the publisher's.
    const int shown = std::isnan(n) ? 0 : int(std::fmax(-2147483648.0, std::fmin(2147483647.0, n)));
    diag_gated(&publisher_lines_, "hlst(%p), not support amf1: %d", (void*)this, shown);
    return kCodecUnknown;
  }
  diag_gated(&publisher_lines_, "http-hls(%p) metedata no exist track", (void*)this);
  return kCodecUnknown;
}

int HTTPHls::add_track(const amf_object_t& metadata) {
  const AMFValue none(AMF_NULL);
  audio_codec_ = get_codecId(rtmp_get(metadata, "audiocodecid", none));
  video_codec_ = get_codecId(rtmp_get(metadata, "videocodecid", none));
  add_track(audio_codec_);
  add_track(video_codec_);
  return 0;
}

int HTTPHls::add_track(int codec) {
  if (RTMPConfig::mHlsMode != 0) {
    diag_gated(&publisher_lines_, "http-hls(%p) add track mode: %d", (void*)this,
               RTMPConfig::mHlsMode);
    return 0;
  }
  // A returning publisher names the tracks it had before: those are there already. Only another
  // video codec than the stream's cannot be added.
  switch (codec) {
    case kCodecH264:
      if (video_pid_ < 0) {
        video_pid_ = mpeg_ts_add_stream(muxer_, kMpegTsTypeH264, nullptr, 0);
        video_stream_codec_ = kCodecH264;
      } else if (video_stream_codec_ != kCodecH264) {
        diag_gated(&publisher_lines_, "http-hls(%p) add h264 track failed", (void*)this);
      }
      break;
    case kCodecH265:
      if (video_pid_ < 0) {
        video_pid_ = mpeg_ts_add_stream(muxer_, kMpegTsTypeH265, nullptr, 0);
        video_stream_codec_ = kCodecH265;
      } else if (video_stream_codec_ != kCodecH265) {
        diag_gated(&publisher_lines_, "http-hls(%p) add h265 track failed", (void*)this);
      }
      break;
    case kCodecAac:
      if (audio_pid_ < 0) audio_pid_ = mpeg_ts_add_stream(muxer_, kMpegTsTypeAac, nullptr, 0);
      break;
    default:
      diag_gated(&publisher_lines_, "http-hls(%p) ignore add track", (void*)this);
      break;
  }
  return 0;
}

void HTTPHls::end_of_stream() {
  Packager::end_of_stream();
  publisher_lines_.end("http-hls", this, key_);
}

int HTTPHls::put_aachdr(const AudioDecoderConfig& config) {
  if (config.body.size() <= 3) {
    if (says_refusal(false)) diag("http-hls(%p) -bad aac hdr", (void*)this);
    return -1;
  }
  auto p = std::make_shared<Params>(*params_);
  p->adts = config.adts;
  p->aac = true;
  params_ = std::move(p);
  audio_codec_ = kCodecAac;
  if (RTMPConfig::mHlsMode == 0 && audio_pid_ < 0) add_track(kCodecAac);
  if (RTMPConfig::mHlsMode == 1) add_fmp4_audio(config);
  aac_accepted_ = true;
  return 0;
}

int HTTPHls::put_spspps(const VideoDecoderConfig& config) {
  auto p = std::make_shared<Params>(*params_);
  // The Annex-B conversion puts the kept sets in front of each random-access picture as they
  // stand, so they carry their start codes here.
  const std::string start(kStartCode, 4);
  if (config.h265) {
    if (config.width <= 0 || config.height <= 0 || config.vps.empty() || config.pps.empty()) {
      if (says_refusal(true)) diag("http-hls(%p) - bad sps-pps data(width & height)", (void*)this);
      return -1;
    }
    p->vps = start + config.vps;
    p->video_codec = kCodecH265;
  } else if (config.h264) {
    if (config.read_error != 0) {
      if (says_refusal(true))
        diag("http-hls(%p) - get_sps_pps(%d)", (void*)this, config.read_error);
      return -1;
    }
    p->vps.clear();
    p->video_codec = kCodecH264;
  } else {
    if (says_refusal(true))
      diag("http-hls(%p) - no support codec id(%d).", (void*)this, config.flv_codec);
    return -1;
  }
  // The segments carry one video codec, the first header's: a header of another (a publisher
  // switching between H.264 and H.265) is refused, and its pictures with it (put_data).
  if (video_stream_codec_ >= 0 && p->video_codec != video_stream_codec_) {
    if (says_refusal(true))
      diag("http-hls(%p) add %s track failed", (void*)this,
           p->video_codec == kCodecH265 ? "h265" : "h264");
    return -1;
  }
  p->sps = start + config.sps;
  p->pps = start + config.pps;
  p->nal_length_size = config.nal_length_size;
  video_codec_ = p->video_codec;
  params_ = std::move(p);
  if (RTMPConfig::mHlsMode == 0 && video_pid_ < 0) add_track(video_codec_);
  if (RTMPConfig::mHlsMode == 1) add_fmp4_video(video_codec_, config);
  video_accepted_ = true;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// queue

int HTTPHls::put_data(SharedBuffer* frame) {
  const uint8_t type = frame->get_type_id();
  if (audio_codec_ == kCodecUnknown && type == kMsgAudio) {
    if (frame_fault(kPutUnknownAudio))
      diag("http-hls(%p) put data unknown audio codec(%d)", (void*)this, audio_codec_);
    return -1;
  }
  if (video_codec_ == kCodecUnknown && type == kMsgVideo) {
    if (frame_fault(kPutUnknownVideo))
      diag("http-hls(%p) put data unknown video codec(%d)", (void*)this, video_codec_);
    return -2;
  }
  if (type == kMsgVideo && video_stream_codec_ >= 0) {
    const FlvFrame v = frame->frame();
    if (v.avc && v.nal_picture() && (v.h265 ? kCodecH265 : kCodecH264) != video_stream_codec_) {
      if (frame_fault(kOtherVideoCodec))
        diag("http-hls(%p) picture of another video codec than the stream's, not muxed",
             (void*)this);
      return -2;
    }
  }
  return queue_frame(frame, params_);
}

bool HTTPHls::pass_begins() {
  return (!store_ || store_->numbersKnown()) && ts_process_inisegment() == 0;
}

void HTTPHls::timeline_break() {
  // The pictures before the break end their segments; the ones after it start a marked one.
  cut_.release();
  if (!store_) return;
  // The fMP4 form closes its open segment here: the next one starts with the break.
  if (fmp4_ && init_written_ && last_dts_ != kNoTime) m4s_input(-1, nullptr, 0, 0, 0, 0);
  store_->markDiscontinuity();
}

void HTTPHls::give_up_segment() {
  cut_.drop();
  audio_end_.restart();
  video_end_.restart();
  seg_start_ = SegmentStart{};
  if (fmp4_) {
    fmp4_writer_drop_segment(fmp4_);
    frag_pos_ = 0;
    frag_len_ = 0;
    last_dts_ = kNoTime;  // the next segment starts afresh, at a key frame where there is video
  }
  if (!store_) return;
  if (fmp4_)
    store_->markDiscontinuity();
  else
    store_->dropOpenSegment();
}

void HTTPHls::mux_frame(const Queued& q) {
  const uint8_t type = q.frame->get_type_id();
  if (type == kMsgAudio)
    ts_process_audio(q);
  else if (type == kMsgVideo)
    ts_process_video(q);
}

// ---------------------------------------------------------------------------------------------
// muxing

void HTTPHls::ts_process_audio(const Queued& q) {
  const Params& p = params_of(q);
  if (!p.aac || audio_codec_ != kCodecAac) {
    if (frame_fault(kMuxUnknownAudio))
      diag("http-hls(%p) ts muxter unknown audio codec(%d)", (void*)this, audio_codec_);
    return;
  }
  SharedBuffer* f = q.frame;
  // Only raw frames are audio; the sequence header is configuration.
  const FlvFrame a = f->frame();
  if (!a.aac_frame()) return;
  const uint8_t* payload = f->data() + a.payload;
  const uint64_t n = f->size() - a.payload;
  if (fmp4_) {
    const int64_t t = int64_t(f->msg_timestamp);
    m4s_input(fmp4_audio_track_, payload, size_t(n), t, t, 0);
    return;
  }
  if (n + kAdtsHeader > kMaxAdtsFrame) {
    if (frame_fault(kAacTooLarge))
      diag("http-hls(%p) ts muxter aac frame too large(%lu)", (void*)this, (unsigned long)n);
    return;
  }
  adts_hdr h = p.adts;
  h.aac_frame_length = int32_t(n + kAdtsHeader);
  PresentationCut::Scratch scratch;
  PresentationCut::Unit& unit = scratch.unit();
  unit.bytes.resize(kAdtsHeader);
  write_adts_header(h, reinterpret_cast<uint8_t*>(&unit.bytes[0]));
  unit.bytes.append(reinterpret_cast<const char*>(payload), size_t(n));
  const int64_t ms = int64_t(f->msg_timestamp);
  // Without video an audio unit may start a segment: marked where the segmenter would cut, or
  // right at a break of the timeline.
  const bool key = video_pid_ < 0 && store_->startsSegment(long(ms));
  set_unit(unit, audio_pid_, ms, key, ms * 90, ms * 90);
  cut_.audio(unit);
}

void HTTPHls::ts_process_video(const Queued& q) {
  const Params& p = params_of(q);
  if (p.video_codec != kCodecH264 && p.video_codec != kCodecH265) {
    if (frame_fault(kMuxUnknownVideo))
      diag("http-hls(%p) ts muxter unknown video codec(%d)", (void*)this, video_codec_);
    return;
  }
  SharedBuffer* f = q.frame;
  const FlvFrame v = f->frame();
  // The end-of-sequence tag a publisher sends as it leaves (packet type 2, no payload) carries no
  // picture: it reaches us when the last queued frames are muxed on the way out.
  if (f->size() == kFlvVideoHeaderSize && v.packet_type == kFlvEndOfSequence) return;
  if (f->size() <= kFlvVideoHeaderSize) {
    if (frame_fault(kVideoTooShort))
      diag("http-hls(%p) ts muxter packe len too small(%lu)", (void*)this,
           (unsigned long)f->size());
    return;
  }
  if (v.frame_type == kFlvVideoInfoFrame) return;
  if (!v.avc) {
    if (frame_fault(kNotAvc))
      diag("http-hls(%p) ts muxter unknown video codec1(%d)", (void*)this, v.codec);
    return;
  }
  // A sequence header (packet type 0) is not muxed: its parameter sets and NAL length size came
  // with it through put_spspps, where the record was read with its length checked.
  if (!v.nal_picture()) return;
  const int32_t cts = v.composition;
  const uint8_t* d = f->data() + v.payload;
  const size_t n = size_t(f->size() - v.payload);

  // Decided once for the stream, from the first payload that tells.
  if (format_ == VIDEO_FORMAT_UNKNOWN) format_ = v.nal_framing();
  const codecId codec = p.video_codec == kCodecH265 ? CODEC_H265 : CODEC_H264;
  if (format_ == VIDEO_FORMAT_UNKNOWN) return;
  if (fmp4_) {
    // The samples of an MP4 track are the length-prefixed units the decoder record describes.
    if (format_ != VIDEO_FORMAT_AVCC) return;
    const int64_t t = int64_t(f->msg_timestamp);
    m4s_input(fmp4_video_track_, d, n, t + cts, t, v.key ? FMP4_SAMPLE_KEY : 0);
    return;
  }
  PresentationCut::Scratch scratch;
  PresentationCut::Unit& unit = scratch.unit();
  unit.bytes.clear();
  insert_aud(codec, unit.bytes);
  const size_t head = unit.bytes.size();
  // The conversion writes about the payload's size (start codes for length prefixes): room made
  // once, instead of the buffer doubling unit by unit as it is appended to. It puts the stream's
  // parameter sets right behind the delimiter of a random-access picture, ahead of its SEI.
  unit.bytes.reserve(head + n + p.vps.size() + p.sps.size() + p.pps.size());
  if (format_ == VIDEO_FORMAT_AVCC)
    f->getAvccData(codec, p.nal_length_size, p.vps, p.sps, p.pps, unit.bytes);
  else
    f->getAnnexbData(codec, p.vps, p.sps, p.pps, unit.bytes);
  if (unit.bytes.size() == head) return;  // no NAL unit: nothing to show
  const int64_t ms = int64_t(f->msg_timestamp);
  const bool key = v.key;
  set_unit(unit, video_pid_, ms, key, (ms + cts) * 90, ms * 90);
  // Only where audio follows (a stream without it has no join to line up) and a segment closes
  // here: the first segment of a stream, or of a publisher after the last one's end, has no
  // segment before it to take the audio presented ahead of its first picture, which would be lost.
  cut_.video(unit,
             key && audio_pid_ >= 0 && store_->segmentOpen() && store_->startsSegment(long(ms)));
}

void HTTPHls::end_media() {
  cut_.release();
  if (fmp4_) {
    if (init_written_ && last_dts_ != kNoTime) m4s_input(-1, nullptr, 0, 0, 0, 0);
  } else if (store_) {
    // On the clock its cuts are made by, as every other segment: the video's where there is
    // video (audio running on a little is heard in the next segment's time, as at every cut),
    // else the audio's.
    const MediumEnd& by = video_end_.count > 0 ? video_end_ : audio_end_;
    store_->endTs(by.count > 0 ? by.end() : 0);
  }
  audio_end_.restart();
  video_end_.restart();
}

inline void HTTPHls::set_unit(PresentationCut::Unit& u, int pid, int64_t ms, bool key, int64_t pts,
                              int64_t dts) {
  u.pid = pid;
  u.ms = ms;
  u.key = key;
  u.pts = pts;
  u.dts = dts;
}

void HTTPHls::write_unit(const PresentationCut::Unit& u) {
  // Asked before the unit is written (its first packet is what makes the store cut), told after
  // (the lead belongs to the segment the unit opened).
  const bool opens = store_ && u.key && store_->startsSegment(long(u.ms));
  if (opens) {
    audio_end_.restart();
    video_end_.restart();
  }
  // The transport stream's clock starts a little after 0, as encoders' own TS files do: a
  // picture at time 0 whose presentation comes after its decoding then has no time below zero
  // next to it, which players that line audio and video up at the start stumble over.
  if (muxer_) {
    // The unit's packets (the tables before a key unit included) are gathered and go to the store
    // in one piece: its cut rule and gathering then run once a unit, not once every 188 bytes.
    // The first packet decided the cut before, and it is the first byte of the piece now. The
    // buffer is borrowed, not the stream's own: the store's hand-over may wait for the file
    // writer while another stream's packager muxes its own packets.
    PresentationCut::Scratch run;
    ts_run_ = &run.unit().bytes;
    mpeg_ts_write(muxer_, u.pid, u.key ? kMpegTsFlagKey : 0, u.pts + kTsClockStart,
                  u.dts + kTsClockStart, u.bytes.data(), u.bytes.size());
    ts_run_ = nullptr;
    // What was written before a failure of the muxer goes as each packet went before.
    const std::string& packets = run.unit().bytes;
    if (!packets.empty()) ts_data(packets.data(), int(packets.size()), long(u.ms), u.key);
  }
  if (store_) note_segment_start(u, opens);
  (u.pid == video_pid_ ? video_end_ : audio_end_).note(u.ms);
}

void HTTPHls::note_segment_start(const PresentationCut::Unit& u, bool opens) {
  if (opens) seg_start_ = SegmentStart{};
  const bool video = u.pid == video_pid_;
  if (video ? seg_start_.video : seg_start_.audio) return;
  if (video) {
    seg_start_.video = true;
    seg_start_.video_pts = u.pts;
    seg_start_.video_dts = u.dts;
  } else {
    seg_start_.audio = true;
    seg_start_.audio_pts = u.pts;
  }
  // A player's zero for the segment is its earliest decode time over both media; it can play
  // once every medium is presented.
  const SegmentStart& s = seg_start_;
  const int64_t zero = s.video && s.audio ? std::min(s.video_dts, s.audio_pts)
                                          : (s.video ? s.video_dts : s.audio_pts);
  const int64_t begins = s.video && s.audio ? std::max(s.video_pts, s.audio_pts)
                                            : (s.video ? s.video_pts : s.audio_pts);
  store_->setOpenSegmentLead(begins > zero ? (begins - zero + 89) / 90 : 0);
}

inline void HTTPHls::ts_data(const void* packet, int bytes, long ms, bool key) {
  if (store_) store_->ts_data(packet, unsigned(bytes), ms, key);
}

void* HTTPHls::ts_packet_alloc(void* param, size_t bytes) {
  std::string* run = static_cast<HTTPHls*>(param)->ts_run_;
  if (run == nullptr) return nullptr;
  // Each packet is filled where it stays, behind the unit's packets before it.
  try {
    run->resize(run->size() + bytes);
  } catch (const std::bad_alloc&) {
    RTMPConfig::mMaxMemory = true;
    return nullptr;
  }
  return &(*run)[run->size() - bytes];
}

void HTTPHls::ts_packet_free(void*, void*) {}

int HTTPHls::ts_packet_write(void*, const void*, size_t) { return 0; }

// ---------------------------------------------------------------------------------------------

std::string HTTPHls::get_info() {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", (void*)this);
  // The key stays as it is: the rewriting overload would turn it into a URL and every later
  // statistics answer would build on that.
  const std::string& key = key_;
  return std::string("http-hls(obj: ") + addr + ", vod: " + (isVod() ? "yes" : "no") +
         ", url: " + HTTPUtils::http_url(false, key) + ".m3u8)";
}
