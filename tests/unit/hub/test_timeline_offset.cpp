// A stream's consumers see its time go forward at the real pace across a change of publisher and
// across leaps of a publisher's own clock, and the timeline breaks exactly there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/timeline_offset.h"

namespace {

using Medium = TimelineOffset::Medium;

constexpr int64_t kHourMs = 3600 * 1000;

struct OffsetMsg {
  Medium medium;
  int64_t ts;    // as the publisher stamps it
  int32_t cts;   // pictures: presentation minus decode time
  int64_t wall;  // when it comes, milliseconds
  int64_t real;  // the media time it really has (its stamp without the clock's leaps)
};

// `seconds` of what ffmpeg publishes from a 30 fps clip with two B-frames (decode order I P B B
// P B B ..., the key frame presented two frames late) and 44.1 kHz AAC, audio sent `audio_lead`
// ms ahead of the pictures, starting at publisher time `start` and wall time `wall`. Audio starts
// `audio_late` ms into the clip.
std::vector<OffsetMsg> clip(double seconds, int64_t start = 0, int64_t wall = 1000000,
                      int64_t audio_lead = 20, int64_t audio_late = 0) {
  std::vector<OffsetMsg> video, audio, out;
  const int frames = int(seconds * 30);
  for (int i = 0; i < frames; ++i) {
    const int64_t t = int64_t(i) * 1000 / 30;
    const int32_t cts = i % 60 == 0 ? 67 : (i % 3 == 1 ? 133 : 33);
    video.push_back(OffsetMsg{Medium::kVideo, start + t, cts, wall + t, start + t});
  }
  for (int i = 0; int64_t(i) * 1024 * 1000 / 44100 < int64_t(seconds * 1000); ++i) {
    const int64_t t = int64_t(i) * 1024 * 1000 / 44100;
    if (t < audio_late) continue;
    audio.push_back(OffsetMsg{Medium::kAudio, start + t, 0, wall + t, start + t});
  }
  size_t a = 0, v = 0;
  while (a < audio.size() || v < video.size()) {
    const bool take_audio =
        v == video.size() || (a < audio.size() && audio[a].ts - audio_lead <= video[v].ts);
    out.push_back(take_audio ? audio[a++] : video[v++]);
    // What the publisher sends goes out as it is made: a message sent ahead comes at its own time.
    out.back().wall = std::max(out.back().wall, out.size() > 1 ? out[out.size() - 2].wall : 0);
  }
  return out;
}

// The clip with the publisher's time leaping by `leaps[k]` ms at every `every` ms of it.
std::vector<OffsetMsg> leaping(double seconds, const std::vector<int64_t>& leaps, int64_t every,
                         int64_t audio_lead = 20) {
  std::vector<OffsetMsg> msgs = clip(seconds, 20 * kHourMs, 1000000, audio_lead);
  for (OffsetMsg& m : msgs) {
    const int64_t at = m.ts - 20 * kHourMs;
    int64_t shift = 0;
    for (size_t k = 0; k < leaps.size() && at >= int64_t(k + 1) * every; ++k) shift += leaps[k];
    m.ts += shift;
  }
  return msgs;
}

struct Out {
  Medium medium;
  int64_t dts, pts;
  uint32_t run;
};

std::vector<Out> run_through(TimelineOffset& t, const std::vector<OffsetMsg>& msgs) {
  std::vector<Out> out;
  for (const OffsetMsg& m : msgs) {
    const int64_t dts = int64_t(t.apply(uint64_t(m.ts), m.medium, m.cts, m.wall));
    out.push_back(Out{m.medium, dts, dts + m.cts, t.run()});
  }
  return out;
}

// What every consumer needs of the times: per medium, decode times rise, and no presentation
// time goes back past the newest one more than B-frame reordering does; across a new
// publisher's seam the presentation time rises strictly too.
void expect_forward(const std::vector<Out>& out, const std::string& name, bool restarts) {
  for (Medium m : {Medium::kAudio, Medium::kVideo}) {
    int64_t dts = -1, newest_pts = -1;
    uint32_t run = 0;
    for (const Out& o : out) {
      if (o.medium != m) continue;
      if (dts >= 0) {
        EXPECT_GT(o.dts, dts) << name << ": decode time stood or went back";
        if (restarts && o.run != run) {
          EXPECT_GT(o.pts, newest_pts) << name << ": a break presents before its newest picture";
          EXPECT_GT(o.dts, dts) << name;
        }
        EXPECT_GT(o.pts, newest_pts - 150) << name << ": presentation went far back";
      }
      dts = o.dts;
      newest_pts = std::max(newest_pts, o.pts);
      run = o.run;
    }
  }
}

// The longest step between two frames of one medium in consumers' time.
int64_t longest_step(const std::vector<Out>& out) {
  int64_t longest = 0;
  for (Medium m : {Medium::kAudio, Medium::kVideo}) {
    int64_t last = -1;
    for (const Out& o : out) {
      if (o.medium != m) continue;
      if (last >= 0) longest = std::max(longest, o.dts - last);
      last = o.dts;
    }
  }
  return longest;
}

TEST(TimelineOffset, LeapsOfThePublishersTimeBreakAndTimeGoesOnAtTheRealPace) {
  struct Case {
    const char* name;
    std::vector<OffsetMsg> msgs;
    uint32_t breaks;
  };
  std::vector<OffsetMsg> stalled = clip(3);
  for (OffsetMsg& m : clip(3, 3000 + 8000, 1000000 + 3000 + 8000)) stalled.push_back(m);
  std::vector<OffsetMsg> wrapped = clip(2, (int64_t(1) << 32) - 1000);
  for (OffsetMsg& m : wrapped) m.ts %= int64_t(1) << 32;  // `real` runs on
  std::vector<OffsetMsg> headers = clip(2);
  headers.insert(headers.begin() + 30, OffsetMsg{Medium::kOther, 0, 0, 1000500, 0});
  headers.insert(headers.begin() + 40, OffsetMsg{Medium::kOther, 9 * kHourMs, 0, 1000600, 0});
  const Case cases[] = {
      {"+3 h, -5 h, +1 h", leaping(4, {3 * kHourMs, -5 * kHourMs, kHourMs}, 1000), 3},
      {"a clock that wraps at 32 bits", wrapped, 1},
      // Pictures stamped before the leap still come after audio stamped after it.
      {"+3 h, -5 h with audio 300 ms ahead", leaping(3, {3 * kHourMs, -5 * kHourMs}, 1000, 300), 2},
      {"+6 s", leaping(2, {6000}, 1000), 1},
      {"-2 s", leaping(2, {-2000}, 1000), 1},
      {"audio 300 ms ahead of the pictures", clip(3, 0, 1000000, 300), 0},
      {"audio 300 ms behind the pictures", clip(3, 0, 1000000, -300), 0},
      {"audio that starts 5 s late", clip(6, 0, 1000000, 20, 5000), 0},
      {"a start at a random clock (RTSP)", clip(2, 2987654321), 0},
      {"a publisher that stalls 8 s and stamps the pause", stalled, 0},
      {"headers stamped 0 or far off mid-stream", headers, 0},
  };
  for (const Case& c : cases) {
    TimelineOffset t;
    t.restart();  // the first publisher: nothing seen yet
    const std::vector<Out> out = run_through(t, c.msgs);
    EXPECT_EQ(t.run(), c.breaks) << c.name;
    std::vector<Out> frames;
    bool first = true;
    int64_t first_real = 0, first_out = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const OffsetMsg& m = c.msgs[i];
      if (m.medium == Medium::kOther) continue;
      if (first) {
        // The first publisher's first frame passes as it was stamped.
        EXPECT_EQ(out[i].dts, m.ts) << c.name;
        first_real = m.real;
        first_out = out[i].dts;
        first = false;
      }
      // The consumers' time is the media's real time: a leap costs at most a millisecond or two
      // of the audio clock's rounding.
      EXPECT_NEAR(double(out[i].dts - first_out), double(m.real - first_real), 2.0 * c.breaks)
          << c.name << ", frame " << i;
      frames.push_back(out[i]);
    }
    expect_forward(frames, c.name, false);
  }
}

TEST(TimelineOffset, LaterPublishersContinueAfterTheNewestDecodeAndPresentationTime) {
  struct Case {
    const char* name;
    std::vector<std::vector<OffsetMsg>> runs;  // each after the first is a new publisher
    uint32_t breaks;
  };
  // The last picture of the first run is a P frame presented three frames after its decoding;
  // the next publisher's key frame is presented two frames after its own: placed by decode time
  // alone, it would be shown before that P frame.
  std::vector<OffsetMsg> ends_on_p = clip(1);
  while (ends_on_p.back().medium != Medium::kVideo || ends_on_p.back().cts != 133)
    ends_on_p.pop_back();
  std::vector<OffsetMsg> starts_with_header = clip(1, 0, 1009000);
  starts_with_header.insert(starts_with_header.begin(), OffsetMsg{Medium::kOther, 0, 0, 1008990, 0});
  std::vector<OffsetMsg> media_by_clock = clip(1, 777000, 1009000);
  media_by_clock.insert(media_by_clock.begin(), OffsetMsg{Medium::kOther, 0, 0, 1008990, 0});
  const Case cases[] = {
      {"restart with B-frames", {ends_on_p, clip(1, 0, 1009000)}, 1},
      {"restart whose metadata comes first", {ends_on_p, starts_with_header}, 1},
      {"metadata stamped 0, media by the encoder's clock", {ends_on_p, media_by_clock}, 1},
      {"three publishers", {clip(1), clip(1, 0, 1002000), clip(1, 500, 1004000)}, 2},
      {"a publisher whose clock runs far ahead", {clip(1), clip(1, 90000, 1002000)}, 1},
  };
  for (const Case& c : cases) {
    TimelineOffset t;
    std::vector<Out> all;
    for (const std::vector<OffsetMsg>& run : c.runs) {
      t.restart();
      for (const Out& o : run_through(t, run))
        if (o.medium != Medium::kOther) all.push_back(o);
    }
    EXPECT_EQ(t.run(), c.breaks) << c.name;
    expect_forward(all, c.name, true);
    // The seam comes a restart step after the newest presentation (a B-frame stream's reordering
    // and the audio's lead beyond its newest decode time), not at the distance of the clocks.
    EXPECT_LE(longest_step(all), 250) << c.name;
  }
}

TEST(TimelineOffset, APublisherWithoutFramesBeforeItLeavesTheTimeAsStamped) {
  TimelineOffset t;
  t.restart();
  EXPECT_EQ(t.apply(0, Medium::kOther), 0u);  // metadata only, then it left
  t.restart();
  EXPECT_EQ(t.apply(500, Medium::kVideo, 67, 0), 500u);
  EXPECT_EQ(t.run(), 0u);
  // A frame a little older than its publisher's first one cannot go below 0.
  t.restart();
  EXPECT_EQ(t.apply(1000, Medium::kVideo, 0, 1), 500u + 67 + TimelineOffset::kRestartStepMs);
  EXPECT_EQ(t.apply(0, Medium::kAudio, 0, 1), 0u);
  EXPECT_EQ(t.run(), 1u);
}

}  // namespace
