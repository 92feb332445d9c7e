#pragma once
// The MPD writer: turns the audio and video frames of one stream into fragmented-MP4 segments and
// MPEG-DASH manifests. Each adaptation set (one per track) has its own fMP4 writer writing into an
// in-memory buffer; segments are cut at every video key frame (or on time while no video leads),
// handed with a generated name to the user's callback, and kept in a per-set timeline from which
// the manifest text is rendered on request: dynamic (live), static (on demand), or static and
// named after one VOD backup.
//
// All times are milliseconds. The writer takes no lock and never suspends; it does no file I/O.
// Results are 0 (or a set index) on success and negative on failure, never positive.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "containers/fmp4_writer.h"
#include "mpd/dash_buffer.h"
#include "stream_model/stream_identity.h"

constexpr int kDashKindStatic = 1;   // on demand
constexpr int kDashKindDynamic = 2;  // live

constexpr int kDashMaxSets = 7;
// Characters of a set's name prefix: the stream's name as a URL (every byte of a name may be
// percent-encoded, three characters each) and its "/".
constexpr size_t kDashMaxPrefix = 3 * kMaxNameBytes + 1;
// Entries a dynamic set keeps, and a set keeps after a VOD backup has described it.
constexpr uint64_t kDashTimelineWindow = 5;
// Segment length of a stream that has no video to cut at (audio only, or video we do not
// package): its sets are cut once the open segment spans this long.
constexpr int64_t kDashTimeCutMs = 5000;
// The shortest segment a video key frame may end: key frames that come faster (an encoder, or an
// RTSP push, that makes every picture a key picture, some with new parameter sets each time) fall
// inside a segment instead of cutting one per picture, which would list segments of a frame each
// and have players reload the manifest at that pace.
constexpr int64_t kDashMinSegmentMs = 1000;
// When the media falls behind the wall clock by more than this (a publisher that paused and came
// back with timestamps that go on where they stopped), the timeline skips ahead by the pause, so
// that it stays where the wall clock and availabilityStartTime put it.
constexpr int64_t kDashStallMs = 2000;
// Video key frames lead the cuts while they come at most this far apart. When the video stops for
// longer (a publisher that comes back without it), audio is cut on time again.
constexpr int64_t kDashVideoLeadMs = 15000;
// AAC frames last 1024 samples, which is no whole number of milliseconds at most rates (21.333 ms
// at 48 kHz). An audio frame within this many milliseconds of where the frames before it put it
// (an encoder's rounding or truncation to milliseconds) is placed exactly there, so that segments
// end where the next one's first frame begins and the timeline never drifts from the samples.
constexpr int64_t kDashAudioJitterMs = 1;
constexpr int64_t kDashAacFrameSamples = 1024;

// Timeline times are presentation times: a video segment starts at the presentation time of its
// key frame (its decode time plus the composition offset), so a player that places the media by
// the manifest finds it where the samples say it is. Each entry lasts until the next one of its
// set starts: up to the cutting key frame's presentation time for video, one frame past the last
// frame for audio; a next segment that begins within one frame step of that end starts exactly
// there, so the listed durations leave no holes.
struct dash_timeline_entry_t {
  int64_t start;
  int64_t duration;
};

// Receives every segment: the initialisation segment of a set when it is added (times and duration
// 0, name prefix + "init.m4v"/"init.m4a") and each media segment (its first pts and dts, its
// duration, name prefix + start + ".m4v"/".m4a"); for a media segment `pts` is its timeline
// start, `dts` the decode time of its first sample. The bytes are valid only during the call. A
// non-zero result (the segment could not be stored) keeps the segment out of the timeline, and for
// an initialisation segment refuses the set.
typedef int (*dash_mpd_segment_cb)(void* param, int set, const void* data, size_t bytes,
                                   int64_t pts, int64_t dts, int64_t duration, const char* name);

// Receives the bytes of every sample as it is queued, when set (dash_mpd_set_spool): the writer
// then holds none of them, and a media segment reaches the segment callback as only what goes
// before the samples ([styp] moof and the mdat header, whose size counts them); the receiver puts
// the set's spooled bytes behind it. The bytes of a segment are the last ones spooled for the set
// before its callback (a segment refused before reaching the callback leaves its bytes in front).
typedef void (*dash_mpd_spool_cb)(void* param, int set, const void* data, size_t bytes);

struct dash_adaptation_t {
  fmp4_writer_t* writer = nullptr;
  std::string prefix;
  // The open segment's bytes, owned with the writer (made with it): an allocation of its own,
  // since the kit writer keeps its address while the sets around it may move.
  dash_buffer_t* buffer = nullptr;
  int64_t segment_pts = INT64_MIN;  // timeline start of the open segment; INT64_MIN when none
  int64_t segment_dts = INT64_MIN;  // decode time of its first frame
  int64_t segment_end = INT64_MIN;  // the newest presentation time in it
  int64_t next_start = INT64_MIN;   // where the last saved entry ended
  int64_t last_dts = INT64_MIN;     // of the last frame handed to the set (timeline time)
  int64_t last_step = 0;            // the last positive dts step between two frames of the set
  uint64_t frames = 0;              // of the open segment
  // Video: frames and milliseconds of the saved segments, from which the frame rate is measured
  // when the stream's parameter sets do not state it.
  uint64_t counted_frames = 0;
  int64_t counted_ms = 0;
  uint64_t pending = 0;  // sample bytes of the open segment; 0 = no open segment
  int bandwidth = 0;     // bits per second, the highest of any saved segment
  int track = -1;
  int index = 0;
  uint8_t object = 0;  // MOV_OBJECT_H264 or MOV_OBJECT_AAC
  bool keyed = false;  // video: a key frame has arrived; frames before it are dropped
  // Video: from the arguments and bytes 1 to 3 of the avcC record; frame_rate 0 until stated
  // (dash_mpd_set_frame_rate) or measured. A publisher whose parameter sets change (in band, with
  // the key pictures that use them) makes the set describe the largest picture and the highest
  // profile and level it has sent (dash_mpd_update_video).
  int width = 0, height = 0, frame_rate = 0;
  uint8_t profile = 0, compatibility = 0, level = 0;
  // Audio: from the AudioSpecificConfig where it tells them, else from the arguments.
  uint8_t audio_object_type = 0;
  int channels = 0, bits_per_sample = 0, sample_rate = 0;
  // Audio: the rate the frame clock counts in (the core rate, which differs from sample_rate with
  // SBR/PS).
  int clock_rate = 0;
  // Audio: the frame clock. Frame n of a run of frames that follow each other without a gap starts
  // at clock_base plus n frame lengths, rounded to the millisecond; a frame that does not fit
  // starts a new run. Locked while the newest frame fitted the run, so that the frame after it is
  // known to come one frame length later.
  int64_t clock_base = INT64_MIN;
  int64_t clock_frames = 0;
  bool clock_locked = false;
  // Entries at the old end of the timeline that an earlier VOD backup manifest described.
  uint64_t listed = 0;
  // Oldest first. A vector: a live window is a few entries, so taking the oldest out costs
  // nothing, while an empty deque holds half a KiB for each of the sets a stream never uses
  // (and for each manifest's copy of them).
  std::vector<dash_timeline_entry_t> timeline;
};

struct dash_mpd_t {
  int kind = kDashKindDynamic;  // the user may switch it between calls to render the other form
  time_t created = 0;           // the publish time
  // Wall clock (milliseconds since the epoch) of timeline time 0, rendered as
  // availabilityStartTime: set when the first media segment is saved, so that a player that
  // computes the live edge from the wall clock finds the newest listed segment there. INT64_MIN
  // until then (the publish time stands in).
  int64_t anchor_ms = INT64_MIN;
  int64_t (*clock_ms)() = nullptr;  // the wall clock; a test may replace it
  // How long before the input call the frame reached the caller, ms: a caller that muxes frames
  // some time after they came says so, so that its own lateness is not taken for a publisher's
  // pause (which would shift the timeline inside a segment).
  int64_t late_ms = 0;
  int64_t max_segment_duration = 0;  // the longest segment saved so far, over all sets
  int64_t time_cut_ms = kDashTimeCutMs;
  int64_t min_segment_ms = kDashMinSegmentMs;
  dash_mpd_segment_cb callback = nullptr;
  dash_mpd_spool_cb spool = nullptr;  // null: the samples are held until their segment is saved
  void* param = nullptr;
  // Added to every input time. It grows when input timestamps go backwards (a publisher that
  // returns starts again from 0), so that the timeline and the segment names keep rising.
  int64_t time_offset = 0;
  // An earlier life of the stream's directory listed segments up to this time (INT64_MIN: none):
  // the first frame input is moved past it, so that no segment of this writer is named as one
  // of those. Consumed by that frame.
  int64_t floor = INT64_MIN;
  int64_t last_key_dts = INT64_MIN;  // of the newest video key frame (timeline time)
  int count = 0;
  // As many as were added (at most kDashMaxSets): a stream has one or two, and every manifest's
  // snapshot copies them, so room for seven would be carried by each.
  std::vector<dash_adaptation_t> sets;
};

// Null without a callback or when memory is short. `kind` is kDashKindStatic or kDashKindDynamic.
dash_mpd_t* dash_mpd_create(int kind, dash_mpd_segment_cb callback, void* param);
// Saves every open segment through the callback, then frees everything. Null is accepted.
void dash_mpd_destroy(dash_mpd_t* mpd);

// Adds a set and delivers its initialisation segment. Returns the set index, -1 for refused
// arguments (7 sets already, a prefix longer than kDashMaxPrefix, another object than
// MOV_OBJECT_H264 / MOV_OBJECT_AAC, a configuration too short, an avcC not starting with 1), or
// the negative error of the fMP4 writer or the callback; a failed add leaves no set behind.
int dash_mpd_add_video_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object,
                                      int width, int height, const void* config, size_t bytes);
int dash_mpd_add_audio_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object,
                                      int channel_count, int bits_per_sample, int sample_rate,
                                      const void* config, size_t bytes);

// A video set's pictures go on under another decoder configuration (avcC record of `bytes`) and
// picture size: its description grows to hold them (the larger size, the higher profile and
// level); its initialisation segment stays, as the new sets travel in band with the key pictures.
// True when the description changed; false for a bad set index or record.
bool dash_mpd_update_video(dash_mpd_t* mpd, int set, int width, int height, const void* config,
                           size_t bytes);
// The frame rate of a video set as the stream's parameter sets state it; ignored when not positive.
void dash_mpd_set_frame_rate(dash_mpd_t* mpd, int set, int frame_rate);
// The frame rate a manifest states for a set: the stated one, else the measured one, else 0.
int dash_mpd_frame_rate(const dash_adaptation_t& set);

// Hands one frame to a set (flags bit 0: key frame). A video key frame cuts the open segment of
// every set first once the open video segment spans kDashMinSegmentMs (min_segment_ms), so each
// video segment starts with a key frame and audio segments end with them; video before a set's
// first key frame is dropped. Without data (null or 0 bytes) it only saves every open segment.
// Returns the fMP4 writer's result for the frame, the save's result for a call without data, or -1
// for a bad set index.
int dash_mpd_input(dash_mpd_t* mpd, int set, const void* data, size_t bytes, int64_t pts,
                   int64_t dts, int flags);

// Drops the open segment of every set unsaved (the frames it lacks are missing for good): it is
// never listed, and the set's next segment starts where its first frame is, so the timeline shows
// the hole. Null is accepted.
void dash_mpd_drop_segments(dash_mpd_t* mpd);

// Spools every sample queued from now on through `spool` (same param as the segment callback).
// Set it before the first frame.
void dash_mpd_set_spool(dash_mpd_t* mpd, dash_mpd_spool_cb spool);

// Renders the manifest into `out` (replacing its text, keeping its allocation). `name` is null for
// the ordinary manifest, or the path of a VOD backup below the stream directory ("2024-05-01/
// 12-30-00"), which renders the static form of the segments not yet described by an earlier
// backup. `now` is the publish time. Changes nothing in the handle.
void dash_mpd_render(const dash_mpd_t* mpd, const char* name, time_t now, std::string& out);
// To be called once a named manifest has been stored: its entries count as described, so the next
// named manifest starts after them. Each set keeps its newest kDashTimelineWindow entries.
void dash_mpd_mark_listed(dash_mpd_t* mpd);

// Takes the entry that starts at `start` out of the set's timeline: a segment the callback took
// but that turned out not to be stored after all (a writer that stores it later failed, or its
// file went with its directory). The entries after it keep their times, so the timeline shows
// the hole. False when the set lists no such entry.
bool dash_mpd_forget_segment(dash_mpd_t* mpd, int set, int64_t start);

// A copy of everything a manifest is rendered from (the sets' descriptions and timelines, the
// anchor and the longest segment), without the fMP4 writers, the segment buffers or the
// callbacks: it can be changed and rendered on another thread while the handle goes on muxing.
// Never handed to dash_mpd_destroy or dash_mpd_input.
dash_mpd_t dash_mpd_snapshot(const dash_mpd_t* mpd);

// ISO 8601 duration text of a number of milliseconds ("PT0S", "PT59M60S", "P1DT1H1M2S").
std::string dash_iso8601_duration(int64_t ms);
