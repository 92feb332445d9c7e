#include "mpd/dash_mpd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "media/audio_specific_config.h"
#include "media/codec_config.h"
#include "runtime/stopwatch.h"

namespace {

int negative(int rc) { return rc > 0 ? -rc : rc; }

bool is_video(uint8_t object) { return object == MOV_OBJECT_H264 || object == MOV_OBJECT_HEVC; }

// The open segment's bytes go; the buffer itself stays with its writer.
void free_bytes(dash_adaptation_t& s) {
  if (s.buffer) dash_buffer_free(s.buffer);
}

void reset_set(dash_adaptation_t& s) {
  fmp4_writer_destroy(s.writer);
  free_bytes(s);
  delete s.buffer;
  s = dash_adaptation_t{};
}

// Keeps the set's timeline to `window` entries, oldest out first; an entry that goes was either
// described by a backup already (listed) or is lost to the next one.
void trim_timeline(dash_adaptation_t& s, uint64_t window) {
  while (s.timeline.size() > window) {
    s.timeline.erase(s.timeline.begin());
    if (s.listed) --s.listed;
  }
}

// Timeline time of frame `n` of the set's audio run, to the nearest millisecond.
int64_t clock_time(const dash_adaptation_t& s, int64_t n) {
  const int64_t rate = s.clock_rate;
  return s.clock_base + (n * kDashAacFrameSamples * 2000 + rate) / (2 * rate);
}

// Places an AAC frame that arrives at `at` on the set's frame clock: where the run puts it when it
// is within the jitter of that, else it starts a new run where it is.
int64_t follow_audio_clock(dash_adaptation_t& s, int64_t at) {
  if (s.object != MOV_OBJECT_AAC || s.clock_rate <= 0) return at;
  if (s.clock_base != INT64_MIN) {
    const int64_t expected = clock_time(s, s.clock_frames);
    if (expected > s.last_dts && at - expected <= kDashAudioJitterMs &&
        expected - at <= kDashAudioJitterMs) {
      ++s.clock_frames;
      s.clock_locked = true;
      return expected;
    }
  }
  s.clock_base = at;
  s.clock_frames = 1;
  s.clock_locked = false;
  return at;
}

int64_t wall_ms(const dash_mpd_t* mpd) {
  return mpd->clock_ms ? mpd->clock_ms() : Brennavoltique::wall_clock_ms();
}

// When the media being input reached the caller, on the wall clock.
int64_t arrival_ms(const dash_mpd_t* mpd) { return wall_ms(mpd) - mpd->late_ms; }

// Writes the set's open segment through the kit and hands it to the callback. `end` is where the
// segment's presentation ends when the caller knows it (the cutting frame), else INT64_MIN: then
// one frame step past its newest presentation time. `next_dts`, the cutting frame's decode time
// (INT64_MIN: none), ends the last sample, so the samples last as long as the entry.
int save_segment(dash_mpd_t* mpd, dash_adaptation_t& s, int64_t end, int64_t next_dts) {
  if (end == INT64_MIN && s.clock_locked) {
    // Audio on its frame clock: its next frame is due one frame length on, and this segment's
    // samples and entry end there.
    end = clock_time(s, s.clock_frames);
    if (next_dts == INT64_MIN) next_dts = end;
  }
  int rc = fmp4_writer_save_segment_until(s.writer, next_dts);
  if (rc != 0) return negative(rc);
  if (end == INT64_MIN) end = s.segment_end + (s.last_step > 0 ? s.last_step : 1);
  // Every entry lasts a little, so the next one of the set starts after it (and is named apart).
  if (end <= s.segment_pts) end = s.segment_pts + 1;
  dash_timeline_entry_t entry{s.segment_pts, end - s.segment_pts};
  const std::string name =
      s.prefix + std::to_string(entry.start) + (s.object == MOV_OBJECT_AAC ? ".m4a" : ".m4v");
  rc = mpd->callback(mpd->param, s.index, s.buffer->bytes, s.buffer->length, entry.start,
                     s.segment_dts, entry.duration, name.c_str());
  // The next segment starts after this one also when this one is lost: a hole in the timeline
  // where the media really is missing.
  s.next_start = end;
  if (rc != 0) return negative(rc);
  s.timeline.push_back(entry);
  if (is_video(s.object)) {
    s.counted_frames += s.frames;
    s.counted_ms += entry.duration;
  }
  if (mpd->anchor_ms == INT64_MIN) mpd->anchor_ms = arrival_ms(mpd) - end;
  if (mpd->kind == kDashKindDynamic) trim_timeline(s, kDashTimelineWindow);
  return 0;
}

// Saves the open segment of every set, in index order, up to the first failure; the failing set's
// segment is dropped, the sets after it keep theirs for the next cut. `cutter` is the set whose
// frame at presentation time `cut_at` and decode time `cut_dts` cut the segments (-1: none), which
// ends that set's segment.
int flush_segments(dash_mpd_t* mpd, int cutter = -1, int64_t cut_at = INT64_MIN,
                   int64_t cut_dts = INT64_MIN) {
  int rc = 0;
  for (int i = 0; i < mpd->count && rc == 0; ++i) {
    dash_adaptation_t& s = mpd->sets[i];
    if (s.pending) {
      rc =
          save_segment(mpd, s, i == cutter ? cut_at : INT64_MIN, i == cutter ? cut_dts : INT64_MIN);
      int64_t span = s.timeline.empty() ? 0 : s.timeline.back().duration;
      if (rc == 0 && span > 0) {
        if (span > mpd->max_segment_duration) mpd->max_segment_duration = span;
        uint64_t rate = s.pending * 1000 / static_cast<uint64_t>(span) * 8;
        if (rate > INT_MAX) rate = INT_MAX;
        if (static_cast<int>(rate) > s.bandwidth) s.bandwidth = static_cast<int>(rate);
      }
    }
    s.segment_pts = s.segment_dts = s.segment_end = INT64_MIN;
    s.pending = 0;
    s.frames = 0;
    // The segment has been handed on: its bytes are not kept between segments (a stream's
    // segment buffer would otherwise stay as large as its largest segment for as long as it runs).
    free_bytes(s);
  }
  return rc;
}

bool no_segment_open(const dash_mpd_t* mpd) {
  for (int i = 0; i < mpd->count; ++i)
    if (mpd->sets[i].pending != 0) return false;
  return true;
}

// Moves the timeline `ms` ahead where no set has a segment open: what each set knows of its last
// frame and segment moves with it, so the skip is a gap between entries, and no set's frame step,
// next entry's start or audio clock spans it.
void skip_ahead(dash_mpd_t* mpd, int64_t ms) {
  mpd->time_offset += ms;
  if (mpd->last_key_dts != INT64_MIN) mpd->last_key_dts += ms;
  for (int i = 0; i < mpd->count; ++i) {
    dash_adaptation_t& s = mpd->sets[i];
    if (s.last_dts != INT64_MIN) s.last_dts += ms;
    if (s.next_start != INT64_MIN) s.next_start += ms;
    if (s.clock_base != INT64_MIN) s.clock_base += ms;
  }
}

// Makes the set's kit writer, track and initialisation segment, and delivers the latter. The set
// is counted while its callback runs, so a manifest rendered there already shows it.
int open_set(dash_mpd_t* mpd, dash_adaptation_t& s, const void* config, size_t bytes) {
  s.buffer = new (std::nothrow) dash_buffer_t;
  if (!s.buffer) return -1;
  s.writer = fmp4_writer_create(&dash_buffer_io, s.buffer, FMP4_FLAG_SEGMENT);
  if (!s.writer) return -1;
  if (is_video(s.object))
    s.track = fmp4_writer_add_video(s.writer, s.object, s.width, s.height, config, bytes);
  else
    s.track = fmp4_writer_add_audio(s.writer, s.object, s.channels, s.bits_per_sample,
                                    s.sample_rate, config, bytes);
  if (s.track < 0) return negative(s.track);
  int rc = fmp4_writer_init_segment(s.writer);
  if (rc != 0) return negative(rc);
  const std::string name = s.prefix + "init" + (is_video(s.object) ? ".m4v" : ".m4a");
  ++mpd->count;
  rc = mpd->callback(mpd->param, s.index, s.buffer->bytes, s.buffer->length, 0, 0, 0, name.c_str());
  free_bytes(s);
  if (rc != 0) {
    --mpd->count;
    return negative(rc);
  }
  return s.index;
}

// The slot of the next set, or null when the common arguments are refused.
dash_adaptation_t* next_set(dash_mpd_t* mpd, const char* prefix) {
  if (!mpd || mpd->count >= kDashMaxSets || !prefix || strlen(prefix) > kDashMaxPrefix)
    return nullptr;
  if (mpd->sets.size() <= size_t(mpd->count)) {
    try {
      mpd->sets.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  dash_adaptation_t& s = mpd->sets[mpd->count];
  reset_set(s);
  s.index = mpd->count;
  s.prefix = prefix;
  return &s;
}

int finish_add(dash_mpd_t* mpd, dash_adaptation_t& s, const void* config, size_t bytes) {
  int rc = open_set(mpd, s, config, bytes);
  if (rc < 0) reset_set(s);
  return rc;
}

}  // namespace

dash_mpd_t* dash_mpd_create(int kind, dash_mpd_segment_cb callback, void* param) {
  if (!callback) return nullptr;
  dash_mpd_t* mpd = new (std::nothrow) dash_mpd_t;
  if (!mpd) return nullptr;
  mpd->kind = kind;
  mpd->callback = callback;
  mpd->param = param;
  mpd->created = static_cast<time_t>(wall_ms(mpd) / 1000);
  return mpd;
}

void dash_mpd_destroy(dash_mpd_t* mpd) {
  if (!mpd) return;
  flush_segments(mpd);
  for (auto& s : mpd->sets) reset_set(s);
  delete mpd;
}

int dash_mpd_add_video_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object,
                                      int width, int height, const void* config, size_t bytes) {
  const uint8_t* avcc = static_cast<const uint8_t*>(config);
  if (object != MOV_OBJECT_H264 || !avcc || bytes <= 3 || avcc[0] != 1) return -1;
  dash_adaptation_t* s = next_set(mpd, prefix);
  if (!s) return -1;
  s->object = object;
  s->width = width;
  s->height = height;
  AvcProfileLevel pl;
  avc_profile_level(avcc, bytes, pl);
  s->profile = pl.profile;
  s->compatibility = pl.compatibility;
  s->level = pl.level;
  return finish_add(mpd, *s, config, bytes);
}

int dash_mpd_add_audio_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object,
                                      int channel_count, int bits_per_sample, int sample_rate,
                                      const void* config, size_t bytes) {
  const uint8_t* asc = static_cast<const uint8_t*>(config);
  if (object != MOV_OBJECT_AAC || !asc || bytes <= 1) return -1;
  dash_adaptation_t* s = next_set(mpd, prefix);
  if (!s) return -1;
  // The FLV sound byte cannot tell 48 kHz or more than two channels, so the config wins wherever
  // it can be read and is explicit.
  AacConfig f;
  read_audio_specific_config(asc, bytes, f);  // what it cannot read stays 0
  s->object = object;
  s->audio_object_type = static_cast<uint8_t>(f.object_type);
  s->channels = f.channels ? f.channels : channel_count;
  s->bits_per_sample = bits_per_sample;
  s->sample_rate = f.sample_rate ? f.sample_rate : sample_rate;
  // A frame is 1024 samples of the core decoder: with SBR/PS the output rate is twice that.
  s->clock_rate = f.core_sample_rate ? f.core_sample_rate : sample_rate;
  return finish_add(mpd, *s, config, bytes);
}

void dash_mpd_drop_segments(dash_mpd_t* mpd) {
  if (!mpd) return;
  for (int i = 0; i < mpd->count; ++i) {
    dash_adaptation_t& s = mpd->sets[i];
    fmp4_writer_drop_segment(s.writer);
    s.segment_pts = s.segment_dts = s.segment_end = INT64_MIN;
    s.pending = 0;
    s.frames = 0;
    free_bytes(s);
    // The audio that follows starts a run of its own: the one before the hole is broken.
    s.clock_base = INT64_MIN;
    s.clock_locked = false;
    // Nor does the next segment follow on from the last one kept: the media between them went
    // (in every set, the packager refuses them all up to the next key frame), and the step to the
    // next frame spans that, so the slack for jittering timestamps would list the segment from
    // the last one's end, over media it does not hold. It starts where its own media do, behind a
    // hole in the timeline.
    s.next_start = INT64_MIN;
  }
}

int dash_mpd_input(dash_mpd_t* mpd, int set, const void* data, size_t bytes, int64_t pts,
                   int64_t dts, int flags) {
  if (!mpd || set < 0 || set >= mpd->count) return -1;
  dash_adaptation_t& s = mpd->sets[set];
  if (!data || bytes == 0) return flush_segments(mpd);

  bool video = is_video(s.object);
  bool key = (flags & FMP4_SAMPLE_KEY) != 0;
  // A segment must open with a key frame (the manifest promises startWithSAP="1").
  if (video && !s.keyed && !key) return 0;

  int64_t at = dts + mpd->time_offset;
  if (mpd->floor != INT64_MIN) {
    // The first frame: the timeline begins past what an earlier writer of the directory listed.
    if (at <= mpd->floor) {
      mpd->time_offset += mpd->floor + 1 - at;
      at = mpd->floor + 1;
    }
    mpd->floor = INT64_MIN;
  }
  // The publisher paused (or a starved server read it late): what the wall clock ran on beyond
  // the media is skipped. Only where no set has a segment open, so the skip is a marked gap
  // between segments: inside one it would read as frames lost. Until then the media keep their
  // times; the next cut (a key frame, or the time cut of a stream without video) skips.
  int64_t stall = 0;
  if (mpd->anchor_ms != INT64_MIN && s.last_dts != INT64_MIN && at >= s.last_dts) {
    const int64_t behind = arrival_ms(mpd) - mpd->anchor_ms - at;
    if (behind > kDashStallMs) stall = behind;
  }
  if (stall != 0 && no_segment_open(mpd)) {
    skip_ahead(mpd, stall);
    at += stall;
    stall = 0;
  }
  bool cut = false;
  if (video && key) {
    // The first key frame only opens the video: the audio that came before it (the same instant,
    // mostly) stays in its segment rather than ending a segment of one frame. One that comes
    // before the open segment is long enough goes into it.
    // Times that went back (a publisher that came back) cut at once.
    cut = s.keyed && (s.pending == 0 || s.segment_dts == INT64_MIN || at < s.last_dts ||
                      at - s.segment_dts >= mpd->min_segment_ms);
  } else if (!video && s.pending && at - s.segment_dts >= mpd->time_cut_ms) {
    // Without video key frames nothing else would ever cut this stream.
    cut = mpd->last_key_dts == INT64_MIN || at - mpd->last_key_dts >= kDashVideoLeadMs;
  }
  // Segments are named by their start, so a segment may not start at or before the frame that
  // came last: timestamps that went backwards (a publisher that comes back starts again at 0), or
  // stood still into a new segment, go on one frame step after the newest time of any set. Every
  // set keeps in step with the others.
  bool opens = cut || s.pending == 0;
  if (s.last_dts != INT64_MIN && (at < s.last_dts || (opens && at == s.last_dts))) {
    int64_t newest = s.last_dts;
    for (int i = 0; i < mpd->count; ++i)
      if (mpd->sets[i].last_dts > newest) newest = mpd->sets[i].last_dts;
    int64_t step = s.last_step > 0 ? s.last_step : 1;
    mpd->time_offset += newest + step - at;
    at = newest + step;
  } else if (s.last_dts != INT64_MIN && at == s.last_dts) {
    // Two frames of a set on one millisecond (ffmpeg looping a file writes two audio frames 1 ms
    // apart, which the audio's frame clock can bring together): two samples with one decode time
    // make a broken track, so this one goes 1 ms on and the set's later frames keep their times.
    ++at;
  }
  // A refused frame leaves no trace in the set's times.
  const int64_t before_dts = s.last_dts, before_step = s.last_step;
  const int64_t before_base = s.clock_base, before_frames = s.clock_frames;
  const bool before_locked = s.clock_locked;
  at = follow_audio_clock(s, at);
  pts += at - dts;
  dts = at;
  if (s.last_dts != INT64_MIN && dts > s.last_dts) s.last_step = dts - s.last_dts;
  if (cut && flush_segments(mpd, set, pts, dts) == 0 && stall != 0) {
    // Every set's segment ended at this frame's own time; the next ones start past the skip.
    skip_ahead(mpd, stall);
    pts += stall;
    dts += stall;
  }
  s.last_dts = dts;
  if (video && key) {
    s.keyed = true;
    mpd->last_key_dts = dts;
  }

  int rc = mpd->spool ? fmp4_writer_write_spooled(s.writer, s.track, bytes, pts, dts, flags)
                      : fmp4_writer_write(s.writer, s.track, data, bytes, pts, dts, flags);
  if (rc == 0 && mpd->spool) mpd->spool(mpd->param, set, data, bytes);
  if (rc != 0) {
    s.last_dts = before_dts;
    s.last_step = before_step;
    s.clock_base = before_base;
    s.clock_frames = before_frames;
    s.clock_locked = before_locked;
    return negative(rc);
  }
  if (s.pending == 0) {
    // A segment that begins within one frame step of where the set's last one ended starts right
    // there: the timeline stays without holes although millisecond timestamps jitter. Nor may it
    // start inside the last one.
    const int64_t slack = s.last_step > 0 ? s.last_step : 1;
    const bool follows = s.next_start != INT64_MIN && pts <= s.next_start + slack;
    s.segment_pts = follows ? s.next_start : pts;
    s.segment_dts = dts;
  }
  if (s.segment_end == INT64_MIN || pts > s.segment_end) s.segment_end = pts;
  ++s.frames;
  s.pending += bytes;
  return 0;
}

void dash_mpd_set_spool(dash_mpd_t* mpd, dash_mpd_spool_cb spool) {
  if (mpd) mpd->spool = spool;
}

bool dash_mpd_update_video(dash_mpd_t* mpd, int set, int width, int height, const void* config,
                           size_t bytes) {
  const uint8_t* avcc = static_cast<const uint8_t*>(config);
  if (!mpd || set < 0 || set >= mpd->count || !avcc || bytes <= 3 || avcc[0] != 1) return false;
  dash_adaptation_t& s = mpd->sets[set];
  if (!is_video(s.object)) return false;
  // Of two pictures, the one with more pixels is described.
  bool changed = false;
  if (int64_t(width) * height > int64_t(s.width) * s.height) {
    s.width = width;
    s.height = height;
    changed = true;
  }
  AvcProfileLevel pl;
  avc_profile_level(avcc, bytes, pl);
  if (pl.profile > s.profile) {
    s.profile = pl.profile;
    s.compatibility = pl.compatibility;
    changed = true;
  }
  if (pl.level > s.level) {
    s.level = pl.level;
    changed = true;
  }
  return changed;
}

void dash_mpd_set_frame_rate(dash_mpd_t* mpd, int set, int frame_rate) {
  if (!mpd || set < 0 || set >= mpd->count || frame_rate <= 0) return;
  mpd->sets[set].frame_rate = frame_rate;
}

int dash_mpd_frame_rate(const dash_adaptation_t& s) {
  if (s.frame_rate > 0) return s.frame_rate;
  if (s.counted_ms <= 0 || s.counted_frames == 0) return 0;
  return static_cast<int>((s.counted_frames * 1000 + static_cast<uint64_t>(s.counted_ms) / 2) /
                          static_cast<uint64_t>(s.counted_ms));
}

void dash_mpd_mark_listed(dash_mpd_t* mpd) {
  if (!mpd) return;
  for (int i = 0; i < mpd->count; ++i) {
    dash_adaptation_t& s = mpd->sets[i];
    trim_timeline(s, kDashTimelineWindow);
    s.listed = s.timeline.size();
  }
}

bool dash_mpd_forget_segment(dash_mpd_t* mpd, int set, int64_t start) {
  if (!mpd || set < 0 || set >= mpd->count) return false;
  dash_adaptation_t& s = mpd->sets[set];
  for (size_t i = 0; i < s.timeline.size(); ++i) {
    if (s.timeline[i].start != start) continue;
    s.timeline.erase(s.timeline.begin() + static_cast<std::ptrdiff_t>(i));
    // A described entry that goes shortens the described run at the old end.
    if (i < s.listed) --s.listed;
    return true;
  }
  return false;
}

dash_mpd_t dash_mpd_snapshot(const dash_mpd_t* mpd) {
  if (!mpd) return dash_mpd_t{};
  dash_mpd_t copy = *mpd;
  // What the handle owns or calls stays with the handle.
  copy.callback = nullptr;
  copy.spool = nullptr;
  copy.param = nullptr;
  for (dash_adaptation_t& s : copy.sets) {
    s.writer = nullptr;
    s.buffer = nullptr;
  }
  return copy;
}
