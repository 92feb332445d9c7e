// The fragmented-MP4 form of the HLS packager (`hlsmode` 1): tracks from the sequence headers, the
// initialisation segment, the cut of media segments and the in-memory file the writer fills.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hls/hls_maker_imp.h"
#include "hls/hls_packager.h"
#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "hub_ports/hub_ports.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

namespace {

// Largest segment (or initialisation segment) the fragment buffer holds.
constexpr size_t kMaxFragment = 104857600;
// A sample this much later than the one before marks a gap: the segment ends at its last sample
// rather than stretching over the gap.
constexpr int64_t kGapMs = 100;

}  // namespace

const fmp4_buffer_t HTTPHls::kFmp4Io = {&HTTPHls::fmp4_read, &HTTPHls::fmp4_write,
                                        &HTTPHls::fmp4_seek, &HTTPHls::fmp4_tell};

void HTTPHls::add_fmp4_audio(const AudioDecoderConfig& config) {
  if (!fmp4_ || fmp4_audio_track_ >= 0) return;
  const std::string& header = config.body;
  sound_size_ = get_sound_size(header[0]);
  sound_rate_ = get_sound_rate(header[0]);
  sound_channels_ = get_sound_type(header[0]);
  // The FLV sound byte says 44 kHz stereo for every AAC stream; the AudioSpecificConfig has the
  // real rate and channel count, which the sample entry and the sample durations depend on.
  if (config.sample_rate > 0) sound_rate_ = config.sample_rate;
  if (config.channels > 0) sound_channels_ = config.channels;
  const std::string asc = header.substr(kFlvAudioHeaderSize);
  const int r = fmp4_writer_add_audio(fmp4_, MOV_OBJECT_AAC, sound_channels_, sound_size_,
                                      sound_rate_, asc.data(), asc.size());
  if (r < 0) {
    diag("http-hls(%p) add m4s audio track failed(%d)", (void*)this, r);
    return;
  }
  fmp4_audio_track_ = r;
}

void HTTPHls::add_fmp4_video(int codec, const VideoDecoderConfig& config) {
  if (!fmp4_ || fmp4_video_track_ >= 0 || config.record_size() == 0) return;
  const uint8_t object = codec == kCodecH265 ? MOV_OBJECT_HEVC : MOV_OBJECT_H264;
  const int r = fmp4_writer_add_video(fmp4_, object, config.width, config.height, config.record(),
                                      config.record_size());
  if (r < 0) {
    diag("http-hls(%p) add m4s video track failed(%d)", (void*)this, r);
    return;
  }
  fmp4_video_track_ = r;
  video_stream_codec_ = codec;
}

int HTTPHls::ts_process_inisegment() {
  if (RTMPConfig::mHlsMode != 1 || init_written_ || !fmp4_) return 0;
  const bool audio = hub_->has_audio();
  const bool video = hub_->has_video();
  if (!audio && !video) return -1;
  if ((audio && !aac_accepted_) || (video && !video_accepted_)) return -2;
  frag_pos_ = 0;
  frag_len_ = 0;
  const int r = fmp4_writer_init_segment(fmp4_);
  if (r < 0) {
    frag_len_ = frag_pos_ = 0;
    diag("http-hls(%p) ini segment failed(%d)", (void*)this, r);
    return -3;
  }
  if (store_->getUrl().empty()) {
    frag_len_ = frag_pos_ = 0;
    diag("http-hls(%p) ini segment open file failed(%d)", (void*)this, ENOENT);
    return -4;
  }
  // Handed to the file writer ahead of every segment: it is on disk before a playlist names one
  // (the store lists a segment only while it is, and writes it again when it went).
  const int err =
      store_->setInitSegment(std::string(reinterpret_cast<const char*>(frag_), size_t(frag_len_)));
  frag_len_ = frag_pos_ = 0;
  if (err != 0) {
    // Known at once to be missing: written again next pass.
    diag("http-hls(%p) ini segment write failed(%d)", (void*)this, err);
    return -4;
  }
  init_written_ = true;
  diag("http-hls(%p) ini segment success", (void*)this);
  return 0;
}

int HTTPHls::m4s_input(int track, const void* data, size_t bytes, int64_t pts, int64_t dts,
                       int flags) {
  // A duration of 0 means one second, as for the segmenter's own cut.
  const int64_t duration =
      int64_t(RTMPConfig::mHlsDuration == 0 ? 1 : RTMPConfig::mHlsDuration) * 1000;
  const bool started = last_dts_ != kNoTime;
  // Without a video track nothing is a key frame: audio samples are cut by time alone.
  const bool cut_point = (flags & FMP4_SAMPLE_KEY) != 0 || fmp4_video_track_ < 0;
  const bool key_cut = cut_point && started && dts - seg_dts_ >= duration;

  if (!fmp4_) return -EINVAL;

  const bool no_data = !data || bytes == 0;
  // The first segment has to begin where a player can start: in a stream with video, nothing
  // goes before the first key frame.
  if (!started && !no_data && fmp4_video_track_ >= 0 && !(flags & FMP4_SAMPLE_KEY)) return 0;
  const bool brk = no_data || (started && dts + duration < last_dts_);
  int rc = 0;
  if (!started || key_cut || brk) {
    if (started) {
      const int r = fmp4_writer_save_segment(fmp4_);
      if (r != 0) {
        // The partial bytes are dropped with the segment, never glued to the next one.
        diag("http-hls(%p) save m4s segment failed(%d)", (void*)this, r);
        rc = r;
      } else if (frag_len_ > 0) {
        const int64_t end = (brk || last_dts_ + kGapMs < dts) ? last_dts_ : dts;
        store_->m4s_data(frag_, unsigned(frag_len_), long(end - seg_dts_), true);
      }
    }
    seg_pts_ = pts;
    seg_dts_ = dts;
    frag_pos_ = 0;
    frag_len_ = 0;
  }
  if (no_data) {
    last_dts_ = kNoTime;  // the next sample starts afresh
    return rc;
  }
  last_dts_ = dts;
  const int w = fmp4_writer_write(fmp4_, track, data, bytes, pts, dts, flags);
  return rc != 0 ? rc : w;
}

int HTTPHls::m4s_fragment(const void* data, size_t bytes) {
  const size_t pos = size_t(frag_pos_);
  if (bytes > kMaxFragment - pos) {
    if (frame_fault(kFragmentTooLarge))
      diag("http-hls(%p) m4s fragment too large(%lu)", (void*)this, (unsigned long)(pos + bytes));
    return E2BIG;
  }
  const size_t end = pos + bytes;
  if (end > size_t(frag_cap_)) {
    void* grown = std::realloc(frag_, end);
    if (!grown) {
      if (frame_fault(kFragmentNoMemory))
        diag("http-hls(%p) realloc m4s fragment failed(max:%d, err:%d)", (void*)this, int(end),
             errno);
      return ENOMEM;
    }
    frag_ = static_cast<uint8_t*>(grown);
    frag_cap_ = int(end);
  }
  // A seek past the end leaves zeros behind, not the bytes of an older segment.
  if (frag_pos_ > frag_len_) std::memset(frag_ + frag_len_, 0, size_t(frag_pos_ - frag_len_));
  if (bytes) std::memcpy(frag_ + pos, data, bytes);
  frag_pos_ = int(end);
  if (frag_pos_ > frag_len_) frag_len_ = frag_pos_;
  return 0;
}

int HTTPHls::fmp4_read(void* param, void* data, uint64_t bytes) {
  HTTPHls* self = static_cast<HTTPHls*>(param);
  if (uint64_t(self->frag_len_) < uint64_t(self->frag_pos_) + bytes) return E2BIG;
  if (bytes) std::memcpy(data, self->frag_ + self->frag_pos_, size_t(bytes));
  self->frag_pos_ += int(bytes);
  return 0;
}

int HTTPHls::fmp4_write(void* param, const void* data, uint64_t bytes) {
  HTTPHls* self = static_cast<HTTPHls*>(param);
  if (bytes > kMaxFragment) return E2BIG;
  return self->m4s_fragment(data, size_t(bytes));
}

int HTTPHls::fmp4_seek(void* param, int64_t offset) {
  HTTPHls* self = static_cast<HTTPHls*>(param);
  if (offset < 0 || offset >= int64_t(kMaxFragment)) return E2BIG;
  self->frag_pos_ = int(offset);
  return 0;
}

int64_t HTTPHls::fmp4_tell(void* param) {
  HTTPHls* self = static_cast<HTTPHls*>(param);
  return self->frag_pos_;
}
