#pragma once
// A fragmented MP4 file writer with up to one H.264 video track (track ID 1) and one AAC audio
// track (track ID 2): an initialisation segment (ftyp + moov) from an fmp4_info record, then any
// number of fragments (moof + mdat) from the samples given to it, and at the end a random-access
// index (mfra) so that a player can seek without reading every fragment.
//
// Calling order: open; build_ftyp_moov once; then repeatedly some build_sample calls followed by
// one build_moof_mdat, each fragment starting with a video key frame; finally close (which the
// destructor does too). Every operation returns 0 on success and -1 when it did not do its job,
// so a failed open, a full disk or a dropped sample is never mistaken for a written one.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "unused/bmff_fragment_boxes.h"
#include "unused/fmp4_info.h"

class FMp4Muxer {
 public:
  FMp4Muxer();
  // Closes an open file as close() does: the index is written and nothing leaks.
  virtual ~FMp4Muxer();
  FMp4Muxer(const FMp4Muxer&) = delete;
  FMp4Muxer& operator=(const FMp4Muxer&) = delete;

  // Opens (creates or truncates) the file. -1 when a file is already open or the open fails.
  int open(const std::string& path);
  // Writes ftyp and moov at the file's current position and prepares the fragment and the index.
  // -1 without an open file, when already done for this file, when the record describes no track
  // (or audio without a sample rate), or when the write fails.
  int build_ftyp_moov(const fmp4_info& info);
  // Adds one sample to the pending fragment. `kind` is an fmp4_type; `composition_time` is the
  // video sample's presentation delay in milliseconds (pts - dts, 0 for audio and for streams
  // without B-frames; a negative offset, read as signed, counts as 0); `timestamp` its decode time
  // in milliseconds. Video payloads are length-prefixed NAL units as the decoder configuration
  // record describes, audio payloads raw AAC frames. -1 when the sample was not taken (no
  // initialisation segment yet, no such track, unknown kind, no payload).
  int build_sample(int kind, uint32_t composition_time, uint32_t timestamp, const uint8_t* payload,
                   uint32_t length);
  // Writes the pending fragment: moof, then an mdat with every pending payload. A fragment without
  // samples writes nothing. -1 without file or initialisation segment, or when a write fails.
  int build_moof_mdat();
  // Writes the random-access index at the file's current position. -1 when there is nothing to
  // write it to or the write fails.
  int build_mfra();
  // Writes a pending fragment and the index, closes the file and forgets the fragment state.
  // 0 when nothing was open; -1 when a write or the close failed.
  int close();
  bool is_init() const { return init_; }

  // The frame rate assumed when the stream announces none: it only seeds the duration of a
  // fragment's last video frame until a real frame interval is known.
  static constexpr uint32_t kDefaultFrameRate = 25;

 private:
  bool write_all(const std::string& bytes);
  // The sample's decode time in milliseconds since the first sample of the file; 32-bit timestamp
  // wrap-around is followed.
  int64_t relative_ms(uint32_t timestamp);
  bool pending_samples() const;

  bool init_ = false;
  uint32_t sequence_ = 0;
  uint32_t video_framerate_ = 0;
  uint32_t video_timescale_ = 90000;
  uint32_t audio_timescale_ = 0;
  uint32_t audio_frame_samples_ = 1024;
  FILE* file_ = nullptr;
  std::unique_ptr<MoofBox> moof_;
  std::unique_ptr<MfraBox> mfra_;

  // Timing state.
  bool have_base_ = false;
  uint32_t last_timestamp_ = 0;  // the last sample's timestamp as given
  int64_t last_relative_ = 0;    // ... and in milliseconds since the first sample
  bool audio_started_ = false;
  int64_t last_video_dts_ = 0;  // video timescale
  int64_t run_start_dts_ = 0;   // decode time of the first video sample of the pending fragment
};
