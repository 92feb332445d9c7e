#pragma once
// The DASH packager of one published stream. The stream hub hands it the sequence headers (which
// add the MPD writer's video and audio sets at once) and queues frames with put_data; the
// packaging worker drains the queue in dash_process, muxes the frames through the MPD writer, and
// the writer's segment callback stores every segment under the stream directory, keeps the live
// window on disk, rewrites "live.mpd" (and "vod.mpd" when it keeps the recordings), and folds the
// VOD segments into dated backups:
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.dash  the media segments of one period, audio first (the box)
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.info  "name|size|offset\r\n" per segment in the box
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.m4a/.m4v  copies of the initialisation segments
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.mpd   the static manifest of exactly those segments
// A second backup within the same second gets "_1", "_2", ... after the time.
//
// The publisher's coroutine only appends to the queue per frame (header acceptance writes the
// initialisation segment right away); all other file work runs in the worker. Nothing here
// suspends except taking the queue lock.
#include <st.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "dash/dash_files.h"
#include "http/packager.h"
#include "http/packager_backups.h"
#include "libdash/dash_mpd.h"
#include "media/codec_config.h"
#include "runtime/stopwatch.h"

class SharedBuffer;

class HTTPDash : public Packager {
 public:
  // url: the stream's full RTMP URL; vod: published to the VOD application.
  HTTPDash(const std::string& url, bool vod);
  // Unregisters from the worker, releases every queued frame, saves the pending segments and,
  // when it keeps the recordings, makes the final backup of them.
  ~HTTPDash() override;
  HTTPDash(const HTTPDash&) = delete;
  HTTPDash& operator=(const HTTPDash&) = delete;

  using Clock = std::function<int64_t()>;  // wall clock, milliseconds since the epoch
  // The clock that decides how long a file a live manifest named stays (the system clock unless
  // a test replaces it).
  void setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(Brennavoltique::wall_clock_ms);
    backup_at_ = clock_();  // the periodic backup counts from now on the new clock
  }

  // ---- the stream hub's side (publisher's coroutine)
  bool is_aachdr() const override { return aachdr_; }
  bool is_spspps() const override { return spspps_; }
  void has_aachdr() { aachdr_ = true; }
  void has_spspps() { spspps_ = true; }
  // The whole FLV tag body of the AAC / AVC sequence header. 0 when accepted, -1 when refused.
  int put_aachdr(const AudioDecoderConfig& config) override;
  int put_spspps(const VideoDecoderConfig& config) override;
  // 0 when queued (the hub adds one reference), -3 when dropped.
  int put_data(SharedBuffer* frame) override;
  // Tracks come from the sequence headers.
  int add_track(const amf_object_t&) override { return 0; }
  std::string get_info() override;

  // ---- the packaging worker
  // The worker's pass (Packager::package_pass): muxes every queued frame and releases it; the
  // number of frames taken.
  int dash_process() { return package_pass(); }

  // ---- the MPD writer's segment callback
  // Stores one segment (initialisation or media) and records a media segment. 0 when stored;
  // negative when the file could not be written, so the writer keeps the segment out of its
  // timeline. The manifests are rewritten once the writer's call has returned (segments_stored),
  // when the segment is in the writer's timeline and so in the manifests.
  int dash_input(int set, const void* data, size_t length, int64_t pts, int64_t dts,
                 int64_t duration, const char* name);
  static int on_dash_segment(void* param, int set, const void* data, size_t length, int64_t pts,
                             int64_t dts, int64_t duration, const char* name);
  // The MPD writer's spool: the sample bytes of every set's open segment go to a spool file of
  // the set through the file writer as they come, so that a stream holds no whole segment in
  // memory. The file is held open from the segment's first sample with room at its start for
  // the head (known only at the cut, when every sample's size is); at the cut the head goes
  // there and the spool is renamed into the segment, so the samples are written once.
  static void on_dash_sample(void* param, int set, const void* data, size_t length);

  // Opens path for writing ("wb"); the file closes when the last holder lets go. Null on failure.
  static std::shared_ptr<FILE> makeFile(const std::string& path, bool unused = false);

  // Views for tests and statistics.
  bool is_vod() const { return vod_; }
  const std::string& stream_dir() const { return dir_; }
  int audio_set() const { return audio_set_; }
  int video_set() const { return video_set_; }
  const dash_mpd_t* writer() const { return writer_; }

 private:
  // ---- the pass (Packager)
  // Takes in a backup the file writer has done.
  bool pass_begins() override;
  // A stream without video cuts its audio at a break, so no segment spans one; with video the
  // next key frame cuts, as a new publisher starts with one.
  void timeline_break() override;
  void mux_frame(const Queued& q) override;
  // Drops every set's open segment and its spooled bytes: the timeline shows the hole.
  void give_up_segment() override;
  // Saves the open segments and lists them.
  void end_media() override;
  void pass_ends() override;

  int dash_process_audio(SharedBuffer* frame);
  int dash_process_video(SharedBuffer* frame);
  // Saves every open segment of the writer (through the callback).
  void flush_segments();
  // After a writer call that stored segments: rewrites the manifests and, when one is due, makes
  // the periodic VOD backup.
  void segments_stored();
  // Renders the manifests from the writer and writes them in place of the old files.
  void write_manifests();
  bool write_manifest(const std::string& path);
  // Has the file writer open the set's spool for a new segment, with room for its head.
  void open_spool(int set);
  // Hands the set's gathered sample bytes to the file writer (appended to its spool file).
  void hand_over_spool(int set);
  std::string spool_path(int set) const;
  // One VOD backup of every segment the writer's timeline lists and no earlier backup took. A
  // periodic one waits while no track has more than one such segment; the final one takes any.
  // The file work (name, init copies, box, index, manifest) is one job of the file writer, queued
  // behind the segments it copies; one backup is out at a time, and the segments it could not
  // take come back at the next worker pass (collect_backup). One due meanwhile follows then.
  void onWriteDashBackup(bool final = false);
  void collect_backup();
  // True for the first refusal after a success and every 1000th in a row; counts the refusal.
  bool report_failure();

  bool vod_ = false;
  bool aachdr_ = false;
  bool spspps_ = false;
  int error_count_ = 0;
  int audio_set_ = -1;
  int video_set_ = -1;
  int audio_codec_ = 32767;  // 2 (AAC) once the audio set is added
  int video_codec_ = 32767;  // 0 (H.264) once the video set is added
  videoformat video_form_ = VIDEO_FORMAT_UNKNOWN;
  int nal_length_size_ = 4;  // of the samples the video set expects (from its avcC)
  // Video that went back in time (a returning publisher) waits for its next key frame: the frames
  // before it refer to pictures of the stream that came before.
  int64_t last_video_dts_ = INT64_MIN;
  bool video_wait_key_ = false;
  bool stored_ = false;  // a segment was stored since the manifests were last written
  dash_mpd_t* writer_ = nullptr;
  std::deque<std::string> audio_recycler_;
  std::deque<std::string> video_recycler_;
  std::deque<DashFile> audio_files_;
  std::deque<DashFile> video_files_;
  std::string live_path_;
  std::string vod_path_;
  std::string dir_;
  std::string stream_;
  std::string sample_;  // video sample converted from Annex-B, reused
  // Per set: sample bytes gathered for the spool file and not handed over yet (at most
  // kSpoolHandOver bytes, or one sample larger than that; all of them at the segment's cut);
  // `broken` when bytes could not be kept, so the open segment is incomplete and is not stored.
  // `open`: the writer holds the spool of the open segment, `room` bytes left for its head;
  // `next_room`: what the next segment's head is given (the last head and a margin).
  struct Spool {
    std::string pending;
    bool used = false;
    bool broken = false;
    bool open = false;
    size_t room = 0;
    size_t next_room = kFirstHeadRoom;
  };
  // The first segment's room for its head: some 250 video samples' entries. A head that does
  // not fit its room is joined from a copy instead, and the next room follows the head.
  static constexpr size_t kFirstHeadRoom = 4096;
  Spool spools_[kDashMaxSets];
  Clock clock_{Brennavoltique::wall_clock_ms};
  int64_t backup_at_ = 0;  // clock_ when the last periodic backup was made (VOD)
 public:
  struct BackupWork;  // what one backup hands to the file writer (http_dash.cpp)

 private:
  PackagerBackups<BackupWork> backups_{"http-dash", this};
};
