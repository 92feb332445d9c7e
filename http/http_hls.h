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
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/hub_outputs.h"
#include "kits/mpeg_ts.h"
#include "rtmp/codec_config.h"
#include "rtmp/rtmp_amf.h"
#include "runtime/stopwatch.h"

class HlsMakerImp;
class RTMPHubLink;
class SharedBuffer;

class HTTPHls : public HubPackager {
 public:
  // url: the publisher's stream URL; vod: the publisher came to the VOD application; hub: where
  // every queued frame goes back (recycle_buffer). Registers with the packaging worker.
  HTTPHls(const std::string& url, bool vod, RTMPHubLink* hub);
  // Leaves the worker (waiting for a running pass to end), gives back the frames still queued,
  // then closes the store (in VOD mode: the final backup).
  ~HTTPHls() override;
  HTTPHls(const HTTPHls&) = delete;
  HTTPHls& operator=(const HTTPHls&) = delete;

  // ---- the hub's side (the publisher's coroutine, under the hub's lock)
  // Codecs named by the metadata ("audiocodecid", "videocodecid"); adds their TS streams. 0.
  int add_track(const amf_object_t& metadata) override;
  // The body of the AAC sequence-header message. 0, or -1 when it is too short.
  int put_aachdr(const std::string& header) override;
  bool is_aachdr() const override { return aac_accepted_; }
  void has_aachdr(bool on) { aac_accepted_ = on; }
  // The body of the video sequence-header message and the FLV codec id (7 H.264, or the
  // configured H.265 id). 0, or -1 when it is unusable.
  int put_spspps(uint8_t codec_id, const std::string& header) override;
  bool is_spspps() const override { return video_accepted_; }
  void has_spspps(bool on) { video_accepted_ = on; }
  // Queues one audio or video message: 0 when queued (the hub then adds its reference), -1/-2
  // for an audio/video codec the metadata made unusable, -3 when the queue is full or memory
  // short.
  int put_data(SharedBuffer* frame, bool unused) override;
  // "http-hls(obj: <address>, vod: yes|no, url: <play URL>.m3u8)".
  std::string get_info() override;

  // ---- the packaging worker's side
  // Takes the whole queue and muxes it; every frame goes back to the hub. The frame count.
  int ts_process();

  // ---- views for the status line and tests
  bool isVod() const;
  // The stream's directory; empty when the publish URL was refused.
  const std::string& dir() const { return dir_; }
  int audio_pid() const { return audio_pid_; }
  int video_pid() const { return video_pid_; }

 private:
  // Codec parameters as the frames queued after a header need them. Shared read-only between the
  // queue entries; a header makes a new one.
  struct Params {
    bool aac = false;      // the ADTS template is filled
    adts_hdr adts;         // frame length set per frame
    int video_codec = -1;  // CODEC_H264 or CODEC_H265 once a video header was accepted
    int nal_length_size = 0;
    std::string vps, sps, pps;  // each behind 00 00 00 01 (vps for H.265 only)
  };
  struct Queued {
    SharedBuffer* frame;
    std::shared_ptr<const Params> params;
  };

  int get_codecId(const AMFValue& value);
  int add_track(int codec);
  void ts_process_audio(const Queued& q);
  void ts_process_video(const Queued& q);
  void ts_data(const void* packet, int bytes, long ms, bool key);
  // Hands the unit in au_ to the writer with the frame time and key flag set for the packets.
  void write_unit(int pid, int64_t ms, bool key, int64_t pts, int64_t dts);

  static void* ts_packet_alloc(void* param, size_t bytes);
  static void ts_packet_free(void* param, void* packet);
  static int ts_packet_write(void* param, const void* packet, size_t bytes);

  bool video_accepted_ = false;
  bool aac_accepted_ = false;
  uint32_t drop_errors_ = 0;   // frames refused in a row (queue full, memory short)
  uint32_t codec_errors_ = 0;  // frames skipped in a row at mux time for an unknown codec
  int audio_pid_ = -1;
  int video_pid_ = -1;
  int audio_codec_ = 32767;  // 2 AAC; -1/255 from metadata naming another codec
  int video_codec_ = 32767;  // 0 H.264, 1 H.265; -1/255 likewise
  videoformat format_ = VIDEO_FORMAT_UNKNOWN;
  std::shared_ptr<const Params> params_;
  st_mutex_t mutex_ = nullptr;  // guards queue_
  std::vector<Queued> queue_;
  std::vector<Queued> work_;                  // the queue taken by the running pass (capacity kept)
  Brennavoltique::TimeDuration idle_{false};  // since the worker last took the queue
  std::string key_;  // "host[-port]/stream" below the media root; empty when refused
  std::string dir_;
  std::unique_ptr<HlsMakerImp> store_;
  RTMPHubLink* hub_;
  mpeg_ts_muxer* muxer_ = nullptr;
  uint8_t packet_[kMpegTsPacketSize];
  std::string au_;  // the access unit being written (capacity kept)
  bool last_key_ = false;
  int64_t last_ms_ = 0;
};
