#pragma once
// The DASH packager of one published stream. The stream hub hands it the sequence headers (which
// add the MPD writer's video and audio sets at once) and queues frames with put_data; the
// packaging worker drains the queue in dash_process, muxes the frames through the MPD writer, and
// the writer's segment callback hands every segment to the file writer under the stream
// directory, keeps the live window on disk, has "live.mpd" (and "vod.mpd" when it keeps the
// recordings) rewritten, and folds the VOD segments into dated backups (dash/dash_backup.h).
//
// The file writer works on its own thread: a segment handed over is not on disk yet, and may
// never be (a full disk, a removed directory, no descriptors). The manifests are written by the
// file writer after the segments they follow and name only those it stored whole
// (dash/dash_disk.h); what became of each write comes back to the packager at its next pass,
// which forgets the segments that were lost (the timeline shows the hole), checks the directory
// and the initialisation segments before its next segment, and counts the loss (dash_losses.h).
//
// The publisher's coroutine only appends to the queue per frame (header acceptance hands the
// initialisation segment over right away); all other file work runs in the worker. Nothing here
// suspends except taking the queue lock, and handing a job to a file writer that is full.
#include <st.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dash/dash_backup.h"
#include "dash/dash_disk.h"
#include "dash/dash_files.h"
#include "dash/dash_losses.h"
#include "packaging/packager.h"
#include "packaging/packager_backups.h"
#include "mpd/dash_mpd.h"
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
  // Hands one segment (initialisation or media) to the file writer and records a media segment.
  // 0 when handed over (the writer's timeline takes it; the manifests name it once the file
  // writer has stored it whole); negative when it cannot even be handed over, so the timeline
  // keeps it out. The manifests are rewritten once the writer's call has returned
  // (segments_stored). An initialisation segment the file writer could not store is written
  // again before the next segment; no manifest is written while it is missing.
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

  // Views for tests and statistics.
  const DashLosses& losses() const { return shared_->losses; }
  bool is_vod() const { return vod_; }
  const std::string& stream_dir() const { return dir_; }
  int audio_set() const { return audio_set_; }
  int video_set() const { return video_set_; }
  const dash_mpd_t* writer() const { return writer_; }

 private:
  // ---- the pass (Packager)
  // Takes in what the file writer has done: the segments' fates, the manifests written, a backup.
  // Nothing is muxed before the earlier manifests' end is known (Shared::series_known).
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
  // Has the file writer render the manifests from a snapshot of the writer and write them in
  // place of the old files.
  void write_manifests();
  void write_manifest(DashManifestKind which, const std::string& path, int kind);
  // Has the file writer store a set's initialisation segment.
  void write_init(int set);
  // A write failed: before the next segment the file writer makes the directory again if it is
  // gone, and writes every initialisation segment that is not on disk.
  void repair_disk();
  // What the file writer's completions told since the last pass: a lost segment leaves the
  // timeline and the lists, a manifest written marks what it names, a directory that was gone
  // takes everything stored before with it.
  void take_outcomes();
  // Takes the segment that starts at `start` (handed over as `seq`) out of the writer's timeline
  // and the packager's lists.
  void forget_segment(int set, int64_t start, uint64_t seq);
  // Has the file writer open the set's spool for a new segment, with room for its head.
  void open_spool(int set);
  // Hands the set's gathered sample bytes to the file writer (appended to its spool file).
  void hand_over_spool(int set);
  std::string spool_path(int set) const;
  // One VOD backup of every segment handed over that no earlier backup took. A periodic one
  // waits while no track has more than one such segment; the final one takes any. The file work
  // is one job of the file writer, queued behind the segments it copies; one backup is out at a
  // time, and the segments it could not take come back at the next worker pass (collect_backup).
  // One due meanwhile follows then. Returns the work handed over (null: none).
  std::shared_ptr<DashBackupWork> onWriteDashBackup(bool final = false);
  void collect_backup();
  // The frames it cannot mux, each fault said once for a publisher's media and counted
  // (Packager::frame_fault).
  enum Fault : unsigned { kUnknownAudio, kUnknownVideo, kVideoTooShort, kNotAvc };

  // The writer's sets a stream has: its audio and its video, each added once (put_aachdr,
  // put_spspps), so their indices are 0 and 1. What is kept per set is kept for these two, not
  // for all the sets a writer could have.
  static constexpr int kStreamSets = 2;
  static_assert(kStreamSets <= kDashMaxSets, "a writer has room for a stream's sets");

  bool vod_ = false;
  bool aachdr_ = false;
  bool spspps_ = false;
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
  // Per backup track (audio, video): the segments handed over and not yet backed up (a live
  // stream: its window on disk), and the recorded copies still in the stream directory. Vectors:
  // a few entries, the oldest leaving once a segment, while an empty std::deque holds half a KiB
  // for the stream's life.
  std::vector<DashFile> files_[kDashBackupTracks];
  std::vector<DashFile> recycled_[kDashBackupTracks];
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
  // `spooled`: what the spool file holds once every byte handed over has landed (its room and
  // the appends); `first_err`: the first failure of its open and appends, for the loss's line.
  struct Spool {
    std::string pending;
    bool used = false;
    bool broken = false;
    bool open = false;
    size_t room = 0;
    size_t next_room = kFirstHeadRoom;
    int64_t spooled = 0;
    std::shared_ptr<int> first_err;
  };
  // The first segment's room for its head: some 250 video samples' entries. A head that does
  // not fit its room is joined from a copy instead, and the next room follows the head.
  static constexpr size_t kFirstHeadRoom = 4096;
  Spool spools_[kStreamSets];
  Clock clock_{Brennavoltique::wall_clock_ms};
  int64_t backup_at_ = 0;  // clock_ when the last periodic backup was made (VOD)
  // What the file writer's completions hand the packager; shared with them, as the last ones
  // complete after the packager is gone.
  struct Outcome {
    enum Kind { kSegment, kManifest, kGone };
    explicit Outcome(Kind k) : kind(k) {}
    Kind kind;
    int set = -1;
    int64_t start = 0;
    uint64_t seq = 0;  // kSegment: the segment; kGone: every segment handed over up to it
    int err = 0;
    bool renamed = false;  // kSegment: its file is in place although its completion failed
    std::string path;      // kSegment: its file
    std::shared_ptr<DashManifestWork> manifest;
  };
  struct Shared {
    Shared(const void* self, std::string stream) : losses("http-dash", self, std::move(stream)) {}
    DashLosses losses;
    std::vector<Outcome> outcomes;  // taken at the packager's next pass
    bool attached = true;           // the packager is there to take them
    bool repair_due = false;        // a write failed: repair_disk before the next segment
    bool repair_out = false;        // a repair is with the file writer
    // Where the timelines of the directory's earlier manifests ended (storage/name_series.h),
    // once the file writer has read it: this writer's timeline begins after.
    bool series_known = false;
    int64_t series_end = INT64_MIN;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<Outcome> taken_;  // the outcomes being taken (take_outcomes), kept for its room
  // The file writer's side of the stream directory: touched by its jobs only.
  std::shared_ptr<DashDisk> disk_ = std::make_shared<DashDisk>();
  // Each set's initialisation segment and its path, for a rewrite.
  std::string init_[kStreamSets];
  std::string init_path_[kStreamSets];
  // Per set: the timeline's entries and what became of each (oldest first).
  struct EntryFate {
    int64_t start;
    uint64_t seq;
    std::shared_ptr<const SegmentFate> fate;
  };
  // Vectors: a few entries each (the live window), and a set a stream never uses holds nothing.
  std::vector<EntryFate> fates_[kStreamSets];
  uint64_t seq_ = 0;        // media segments handed over
  bool floor_set_ = false;  // the writer's timeline begins past the earlier manifests'

  PackagerBackups<DashBackupWork> backups_{"http-dash", this};
};
