#pragma once
// HLS output of one published stream. The stream hub hands it the stream's metadata, sequence
// headers and frames; it only queues the frames (one pointer under its queue mutex, the hub's
// reference kept). The packaging worker later calls ts_process, which turns each frame into one
// access unit (AAC raw frame -> ADTS, H.264/H.265 -> Annex-B behind an access unit delimiter, the
// parameter sets in front of every random-access picture), hands it to the MPEG-TS writer and
// passes each 188-byte packet, tagged with its unit's time and key flag, to the segmenter and
// file store (hls_maker_imp.h), which cuts segments and writes the playlists and backups.
//
// Every queued frame carries the codec parameters that were current when it was queued, so a new
// sequence header never applies to frames that came before it, even when both wait in the same
// pass of the worker.
//
// Which units may start a segment: the units of a video key frame; in a stream without video the
// audio units at which the segmenter's duration has run out (each such unit gets the PAT and PMT
// in front of it, so not every audio unit is marked).
//
// With `hlsmode` 1 the same frames go to a fragmented-MP4 writer instead (hls_packager_fmp4.cpp): the
// sequence headers become its tracks, the first pass that finds every header of the stream writes
// "init.mp4", and each segment (moof + mdat, cut at a video key frame once the segment duration
// has passed, by time alone in a stream without video) goes to the store as one ".m4s" file.
#include <st.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "packaging/packager.h"
#include "containers/fmp4_writer.h"
#include "containers/mpeg_ts.h"
#include "hls/presentation_cut.h"
#include "media/codec_config.h"
#include "media/amf0.h"
#include "runtime/diag_gate.h"
#include "runtime/stopwatch.h"

class HlsMakerImp;
class RTMPHubLink;
class SharedBuffer;

class HTTPHls : public Packager {
 public:
  // url: the publisher's stream URL; vod: the publisher came to the VOD application; hub: the
  // stream's hub (which tracks it has). Registers with the packaging worker.
  HTTPHls(const std::string& url, bool vod, RTMPHubLink* hub);
  // Leaves the worker (waiting for a running pass to end), releases the frames still queued,
  // then closes the store (in VOD mode: the final backup).
  ~HTTPHls() override;
  HTTPHls(const HTTPHls&) = delete;
  HTTPHls& operator=(const HTTPHls&) = delete;

  // ---- the hub's side (the publisher's coroutine, under the hub's lock)
  // Codecs named by the metadata ("audiocodecid", "videocodecid"); adds their TS streams. 0.
  int add_track(const amf_object_t& metadata) override;
  // The AAC sequence header as the hub read it. 0, or -1 when its body is too short.
  int put_aachdr(const AudioDecoderConfig& config) override;
  bool is_aachdr() const override { return aac_accepted_; }
  void has_aachdr(bool on) { aac_accepted_ = on; }
  // The video sequence header as the hub read it (FLV codec id 7 H.264, or the configured H.265
  // id). 0, or -1 when it is unusable.
  int put_spspps(const VideoDecoderConfig& config) override;
  bool is_spspps() const override { return video_accepted_; }
  void has_spspps(bool on) { video_accepted_ = on; }
  // Queues one audio or video message: 0 when queued (the hub then adds its reference), -1/-2
  // for an audio/video codec the metadata made unusable, -3 when the queue is full or memory
  // short.
  int put_data(SharedBuffer* frame) override;
  // The publisher left: the counts of the lines its metadata and headers repeated.
  void end_of_stream() override;
  // "http-hls(obj: <address>, vod: yes|no, url: <play URL>.m3u8)".
  std::string get_info() override;

  // ---- the packaging worker's side
  // The worker's pass (Packager::package_pass): takes the whole queue and muxes it; every frame
  // is released. The frame count.
  int ts_process() { return package_pass(); }

  // ---- views for the status line and tests
  bool isVod() const { return vod_; }
  // The stream's directory; empty when the publish URL was refused.
  const std::string& dir() const { return dir_; }
  int audio_pid() const { return audio_pid_; }
  int video_pid() const { return video_pid_; }
  int fmp4_audio_track() const { return fmp4_audio_track_; }
  int fmp4_video_track() const { return fmp4_video_track_; }
  bool init_segment_written() const { return init_written_; }

  // ---- fMP4 form (`hlsmode` 1)
  // Writes "init.mp4" once every sequence header the hub has seen has been taken. 0 when written
  // or not wanted; -1 the hub has no media yet, -2 a header is missing, -3 the writer failed, -4
  // the file could not be written. While it is non-zero ts_process leaves the queue alone.
  int ts_process_inisegment();
  // One sample, times in milliseconds, flags FMP4_SAMPLE_KEY for a key frame. Cuts the open
  // segment first when due (a key frame after the segment duration, a clock that went back by
  // more than the duration, or no data: the end of the stream) and hands it to the store. 0, or
  // the writer's negative error.
  int m4s_input(int track, const void* data, size_t bytes, int64_t pts, int64_t dts, int flags);
  // Appends at the fragment position, growing the fragment buffer (at most 100 MiB). 0, or the
  // error (E2BIG, ENOMEM) with nothing appended.
  int m4s_fragment(const void* data, size_t bytes);

 private:
  // Codecs of the metadata table and of the TS streams.
  static constexpr int kCodecH264 = 0;
  static constexpr int kCodecH265 = 1;
  static constexpr int kCodecAac = 2;
  static constexpr int kCodecUnknown = -1;
  static constexpr int kCodecOtherName = 255;

  // Codec parameters as the frames queued after a header need them. Shared read-only between the
  // queue entries; a header makes a new one.
  struct Params {
    bool aac = false;      // the ADTS template is filled
    adts_hdr adts;         // frame length set per frame
    int video_codec = -1;  // CODEC_H264 or CODEC_H265 once a video header was accepted
    int nal_length_size = 0;
    std::string vps, sps, pps;  // each behind 00 00 00 01 (vps for H.265 only)
  };
  static const Params& params_of(const Queued& q) {
    return *static_cast<const Params*>(q.params.get());
  }

  // ---- the pass (Packager)
  // Nothing is muxed before the numbers an earlier list reached are known, and the fMP4 form
  // writes nothing until its initialisation segment is out; the frames wait.
  bool pass_begins() override;
  void timeline_break() override;
  void mux_frame(const Queued& q) override;
  // The open segment goes unlisted with the units waiting for it; the next one is a
  // discontinuity.
  void give_up_segment() override;

  int get_codecId(const AMFValue& value);
  int add_track(int codec);
  void ts_process_audio(const Queued& q);
  void ts_process_video(const Queued& q);
  void ts_data(const void* packet, int bytes, long ms, bool key);
  static void set_unit(PresentationCut::Unit& u, int pid, int64_t ms, bool key, int64_t pts,
                       int64_t dts);
  // Hands a unit to the writer with the frame time and key flag set for the packets.
  void write_unit(const PresentationCut::Unit& u);
  // Follows the first units of the open segment to tell the store its lead.
  void note_segment_start(const PresentationCut::Unit& u, bool opens);
  // The end of the media muxed so far: what waits for the segment's cut is written, the open
  // segment closed and listed.
  void end_media() override;

  // Adds the fMP4 tracks from the sequence headers (once each).
  void add_fmp4_audio(const AudioDecoderConfig& config);
  void add_fmp4_video(int codec, const VideoDecoderConfig& config);
  // The fMP4 writer's I/O: the movie writer's file when there is one, else the fragment buffer.
  static int fmp4_read(void* param, void* data, uint64_t bytes);
  static int fmp4_write(void* param, const void* data, uint64_t bytes);
  static int fmp4_seek(void* param, int64_t offset);
  static int64_t fmp4_tell(void* param);
  static const fmp4_buffer_t kFmp4Io;

  static void* ts_packet_alloc(void* param, size_t bytes);
  static void ts_packet_free(void* param, void* packet);
  static int ts_packet_write(void* param, const void* packet, size_t bytes);

  // The frames it cannot mux, each fault said once for a publisher's media and counted
  // (Packager::frame_fault).
  enum Fault : unsigned {
    kPutUnknownAudio,
    kPutUnknownVideo,
    kMuxUnknownAudio,
    kAacTooLarge,
    kMuxUnknownVideo,
    kVideoTooShort,
    kNotAvc,
    kFragmentTooLarge,
    kFragmentNoMemory,
    kOtherVideoCodec,
  };

  // What the publisher's metadata (sent with every frame by some) and headers make the hub's side
  // say: each line once for its media, then counted.
  DiagGate publisher_lines_;
  bool vod_ = false;  // the store keeps the recordings
  bool video_accepted_ = false;
  bool aac_accepted_ = false;
  int video_stream_codec_ = -1;  // the codec of the TS video stream or fMP4 track once added
  int audio_pid_ = -1;
  int video_pid_ = -1;
  int audio_codec_ = 32767;  // 2 AAC; -1/255 from metadata naming another codec
  int video_codec_ = 32767;  // 0 H.264, 1 H.265; -1/255 likewise
  videoformat format_ = VIDEO_FORMAT_UNKNOWN;
  std::shared_ptr<const Params> params_;
  std::string key_;  // "host[-port]/stream" below the media root; empty when refused
  std::string dir_;
  std::unique_ptr<HlsMakerImp> store_;
  RTMPHubLink* hub_;
  mpeg_ts_muxer* muxer_ = nullptr;
  // The packets of the unit being muxed, while write_unit runs (see ts_packet_alloc).
  std::string* ts_run_ = nullptr;
  // Video units of a segment start waiting for the audio presented before them.
  PresentationCut cut_;
  // Where the open segment's media end, per medium: its last unit's time plus one frame's length
  // (the mean step of its units, as decode times an ingest derives may repeat or jump; of the
  // segment before for a segment of one unit), so the stream's last segment lasts to the end of
  // its last frame.
  struct MediumEnd {
    int64_t count = 0;
    int64_t first = 0;
    int64_t last = 0;
    int64_t step = 0;
    void note(int64_t ms) {
      if (count == 0) first = ms;
      if (count == 0 || ms > last) last = ms;
      ++count;
    }
    int64_t mean_step() const { return count > 1 ? (last - first) / (count - 1) : step; }
    int64_t end() const { return last + mean_step(); }
    // A new segment: its units are counted from here, the frame length kept.
    void restart() {
      step = mean_step();
      count = 0;
    }
  };
  MediumEnd audio_end_, video_end_;
  // The first video and audio units of the open segment (90 kHz): where its media begin.
  struct SegmentStart {
    bool video = false, audio = false;
    int64_t video_pts = 0, video_dts = 0, audio_pts = 0;
  };
  SegmentStart seg_start_;

  // fMP4 state. Segment bytes collect in the fragment buffer (kept between segments).
  static constexpr int64_t kNoTime = INT64_MIN;
  bool init_written_ = false;
  int fmp4_audio_track_ = -1;
  int fmp4_video_track_ = -1;
  int sound_size_ = 0;
  int sound_rate_ = 0;
  int sound_channels_ = 0;
  int frag_len_ = 0;
  int frag_pos_ = 0;
  int frag_cap_ = 0;
  uint8_t* frag_ = nullptr;
  int64_t last_dts_ = kNoTime;
  int64_t seg_dts_ = kNoTime;
  int64_t seg_pts_ = kNoTime;
  fmp4_writer_t* fmp4_ = nullptr;  // made with the packager in `hlsmode` 1
};
