// Where the MPD writer cuts segments, what it names them, what it keeps in its timelines, and how
// it reports what it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dash_test_support.h"
#include "mpd/dash_mpd.h"

namespace {

using dashtest::Handle;
using dashtest::kAsc;
using dashtest::kAvcc;
using dashtest::Recorder;
using dashtest::tfdt;

using Names = std::vector<std::string>;

TEST(DashMpdSegments, AddingASetDeliversItsInitialisationSegment) {
  Handle h(kDashKindDynamic, true, true);
  EXPECT_EQ(h.video, 0);
  EXPECT_EQ(h.audio, 1);
  ASSERT_EQ(h.rec.names(), (Names{"v/init.m4v", "a/init.m4a"}));
  EXPECT_EQ(fmp4test::children(h.rec.segments[0].bytes, ""), "ftyp moov");
  EXPECT_EQ(fmp4test::children(h.rec.segments[0].bytes, "moov/trak/mdia/minf/stbl/stsd"), "avc1");
  EXPECT_EQ(fmp4test::children(h.rec.segments[1].bytes, "moov/trak/mdia/minf/stbl/stsd"), "mp4a");
  for (const auto& s : h.rec.segments) EXPECT_EQ(s.pts + s.dts + s.duration, 0);
}

TEST(DashMpdSegments, AManifestRenderedInsideTheInitCallbackShowsTheNewSet) {
  Recorder rec;
  dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, Recorder::callback, &rec);
  std::string seen;
  rec.hook = [&] { dash_mpd_render(mpd, nullptr, 0, seen); };
  ASSERT_EQ(dash_mpd_add_video_adaptation_set(mpd, "v/", MOV_OBJECT_H264, 320, 240, kAvcc.data(),
                                              kAvcc.size()),
            0);
  EXPECT_NE(seen.find("contentType=\"video\""), std::string::npos);
  dash_mpd_destroy(mpd);
}

TEST(DashMpdSegments, VideoKeyFramesCutEverySet) {
  Handle h(kDashKindDynamic, true, true);
  for (int64_t t = 0; t < 6000; t += 40) {
    ASSERT_EQ(h.v(t, t % 2000 == 0, 250, 80), 0);
    ASSERT_EQ(h.a(t + 20), 0);
  }
  // Video is listed in presentation time: from its key frame's pts to the cutting key frame's.
  // Audio segments end one frame after their last frame, where the next one starts.
  EXPECT_EQ(h.rec.timeline(h.video), "v/80.m4v:2000 v/2080.m4v:2000");
  EXPECT_EQ(h.rec.timeline(h.audio), "a/20.m4a:2000 a/2020.m4a:2000");
  for (const auto& s : h.rec.segments) {
    if (s.name.find("init") != std::string::npos) continue;
    EXPECT_EQ(tfdt(s.bytes), s.dts) << s.name;
    EXPECT_EQ(s.pts, s.dts + (s.set == h.video ? 80 : 0)) << s.name;
  }
  EXPECT_EQ(h.mpd->max_segment_duration, 2000);
  // 50 frames of 250 bytes in 2 s
  EXPECT_EQ(h.mpd->sets[h.video].bandwidth, 50 * 250 * 1000 / 2000 * 8);
}

// The durations of a media segment's samples, from its trun (empty when it has none per sample).
std::vector<int64_t> sample_durations(const std::string& segment) {
  const std::string trun = fmp4test::find_box(segment, "moof/traf/trun");
  if (trun.size() < 20) return {};
  auto u32 = [&](size_t at) {
    return int64_t(uint8_t(trun[at])) << 24 | int64_t(uint8_t(trun[at + 1])) << 16 |
           int64_t(uint8_t(trun[at + 2])) << 8 | int64_t(uint8_t(trun[at + 3]));
  };
  const int64_t flags = u32(8) & 0xFFFFFF;
  if (!(flags & 0x100)) return {};  // no duration per sample
  size_t at = 16 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
  size_t entry = 0;
  for (int64_t bit : {0x100, 0x200, 0x400, 0x800}) entry += flags & bit ? 4 : 0;
  std::vector<int64_t> out;
  for (; at + entry <= trun.size(); at += entry) out.push_back(u32(at));
  return out;
}

// Milliseconds the samples of a media segment last: the sum of its trun's sample durations.
int64_t sample_time(const std::string& segment) {
  const std::vector<int64_t> d = sample_durations(segment);
  if (d.empty()) return -1;
  int64_t total = 0;
  for (int64_t x : d) total += x;
  return total;
}

// A player that places samples by their durations finds them where the manifest's entry says:
// the segment that a frame cuts lasts, sample by sample, until that frame, also across the seam
// of an encoder that leaves a longer step before a key frame (a looping file, a dropped frame)
// and with millisecond timestamps that jitter. A pause does not stretch the last sample.
TEST(DashMpdSegments, SamplesLastAsLongAsTheirEntry) {
  struct Case {
    const char* what;
    bool video;
    int64_t seam;  // extra milliseconds before every other key frame (video), or 0
  };
  const Case cases[] = {{"30 fps video with a seam", true, 17},
                        {"30 fps video", true, 0},
                        {"audio cut on time", false, 0}};
  for (const Case& c : cases) {
    Handle h(kDashKindDynamic, c.video, !c.video);
    const int set = c.video ? h.video : h.audio;
    int64_t t = 0;
    for (int n = 0; n < 600; ++n) {
      if (c.video) {
        const bool key = n % 60 == 0;
        if (key && n % 120 == 0 && n > 0) t += c.seam;
        ASSERT_EQ(h.v(t, key, 250, 67), 0);
        t += n % 3 == 2 ? 34 : 33;
      } else {
        ASSERT_EQ(h.a(t), 0);
        t += n % 3 == 2 ? 22 : 21;
      }
    }
    int checked = 0;
    for (const auto& seg : h.rec.segments) {
      if (seg.set != set || seg.name.find("init") != std::string::npos) continue;
      EXPECT_EQ(sample_time(seg.bytes), seg.duration) << c.what << " " << seg.name;
      ++checked;
    }
    EXPECT_GE(checked, 2) << c.what;
  }
  // A pause before the cutting key frame: the last sample keeps its frame's length.
  Handle h(kDashKindDynamic, true, false);
  for (int64_t t = 0; t < 2000; t += 40) ASSERT_EQ(h.v(t, t == 0), 0);
  ASSERT_EQ(h.v(5000, true), 0);
  ASSERT_EQ(h.rec.segments.size(), 2u);
  EXPECT_EQ(sample_time(h.rec.segments[1].bytes), 2000);
}

// AAC frames of 1024 samples last no whole number of milliseconds; encoders stamp them rounded
// (ffmpeg) or truncated. Each audio entry starts at its first sample's decode time, lasts exactly
// as long as its samples, and the next entry begins where it ends, over a minute, whether 30 fps
// B-frame video cuts the segments or the audio is cut on time; a gap in the audio (frames an
// encoder dropped) starts the frames' clock again, and no frame moves by more than 1 ms.
TEST(DashMpdSegments, AudioEntriesAreExactlyTheirSamples) {
  struct Case {
    const char* what;
    const char* asc;
    int rate;
    bool video;
    bool truncated;
    int gap_at;  // frame before which 5 frames are missing, or 0
  };
  const Case cases[] = {
      {"48 kHz beside video", "11 90", 48000, true, false, 0},
      {"44.1 kHz beside video", "12 10", 44100, true, false, 0},
      {"48 kHz truncated stamps beside video", "11 90", 48000, true, true, 0},
      {"48 kHz audio only", "11 90", 48000, false, false, 0},
      {"22.05 kHz audio only", "13 90", 22050, false, false, 0},
      {"48 kHz beside video with a gap", "11 90", 48000, true, false, 700},
  };
  for (const Case& c : cases) {
    Handle h(kDashKindStatic, c.video, false);
    const std::string asc = fmp4test::hexbytes(c.asc);
    h.audio = dash_mpd_add_audio_adaptation_set(h.mpd, "a/", MOV_OBJECT_AAC, 2, 16, 44100,
                                                asc.data(), asc.size());
    ASSERT_GE(h.audio, 0) << c.what;
    const int64_t start = 1000;  // where a publish joined mid-stream puts its first frame
    auto audio_at = [&](int64_t k) {
      const double exact = start + double(k) * 1024000.0 / c.rate;
      return c.truncated ? int64_t(exact) : int64_t(exact + 0.5);
    };
    int64_t k = 0;
    for (int n = 0; n < 60 * 30; ++n) {
      const int64_t t = start + (n * 1000 + 15) / 30;  // 33, 33, 34 ms
      if (c.video) {
        // IBBP order: decode times rise, presentation times run two frames ahead.
        const int64_t cts = n % 60 == 0 ? 67 : n % 3 == 0 ? 100 : 0;
        ASSERT_EQ(h.v(t, n % 60 == 0, 250, cts), 0) << c.what;
      }
      for (; audio_at(k) <= t; ++k) {
        if (c.gap_at && k == c.gap_at) k += 5;
        std::string data(100, 'A');
        ASSERT_EQ(
            dash_mpd_input(h.mpd, h.audio, data.data(), data.size(), audio_at(k), audio_at(k), 0),
            0)
            << c.what;
      }
    }
    ASSERT_EQ(h.flush(), 0);
    std::vector<const dashtest::Segment*> audio;
    for (const auto& seg : h.rec.segments)
      if (seg.set == h.audio && seg.name.find("init") == std::string::npos) audio.push_back(&seg);
    ASSERT_GE(audio.size(), 10u) << c.what;
    for (size_t i = 0; i < audio.size(); ++i) {
      const dashtest::Segment& seg = *audio[i];
      EXPECT_EQ(tfdt(seg.bytes), seg.pts) << c.what << " " << seg.name;
      EXPECT_EQ(sample_time(seg.bytes), seg.duration) << c.what << " " << seg.name;
      if (i + 1 < audio.size()) {
        EXPECT_EQ(seg.pts + seg.duration, audio[i + 1]->pts) << c.what << " " << seg.name;
      }
    }
    // No drift: the last entry ends one frame after the last frame sent, within a millisecond.
    const dashtest::Segment& last = *audio.back();
    EXPECT_NEAR(last.pts + last.duration, audio_at(k), 1) << c.what;
    EXPECT_NEAR(audio.front()->pts, start, 1) << c.what;
  }
}

// Two frames of a set on one decode time make a broken track (a decoder sees a sample of no
// length): every frame is kept and decode times strictly rise, however the stamps come.
TEST(DashMpdSegments, DecodeTimesStrictlyRise) {
  struct Case {
    const char* what;
    bool video;
    std::vector<int64_t> seam;  // stamps that follow 40 frames sent on the set's own step
  };
  const Case cases[] = {
      // ffmpeg looping a file: the first frame of the new pass lands on the frame clock (1 ms
      // early), the next one 1 ms after it.
      {"audio frames 1 ms apart at a loop point", false, {928, 929, 952, 975}},
      {"audio frames on one millisecond", false, {929, 929, 952, 975}},
      {"video frames on one decode time", true, {1600, 1600, 1640, 1680}},
  };
  for (const Case& c : cases) {
    Handle h(kDashKindDynamic, true, !c.video);
    const int set = c.video ? h.video : h.audio;
    std::vector<int64_t> stamps;
    for (int n = 0; n < 40; ++n)
      stamps.push_back(c.video ? n * 40 : (n * 1024000 + 22050) / 44100);  // 23.2 ms frames
    stamps.insert(stamps.end(), c.seam.begin(), c.seam.end());
    if (!c.video) {
      ASSERT_EQ(h.v(0, true), 0);  // a video key frame opens the stream
    }
    for (size_t i = 0; i < stamps.size(); ++i)
      ASSERT_EQ(c.video ? h.v(stamps[i], i == 0) : h.a(stamps[i]), 0) << c.what;
    ASSERT_EQ(h.flush(), 0);
    size_t samples = 0;
    for (const auto& seg : h.rec.segments) {
      if (seg.set != set || seg.name.find("init") != std::string::npos) continue;
      for (int64_t d : sample_durations(seg.bytes)) EXPECT_GT(d, 0) << c.what << " " << seg.name;
      samples += sample_durations(seg.bytes).size();
    }
    EXPECT_EQ(samples, stamps.size()) << c.what;
  }
}

TEST(DashMpdSegments, VideoBeforeTheFirstKeyFrameIsDropped) {
  Handle h(kDashKindDynamic, true, true);
  h.mpd->min_segment_ms = 0;  // every key frame cuts: the shortest segment has a test of its own
  EXPECT_EQ(h.v(0, false), 0);
  EXPECT_EQ(h.v(40, false), 0);
  EXPECT_EQ(h.a(50), 0);
  EXPECT_EQ(h.v(80, true), 0);
  EXPECT_EQ(h.v(120, false), 0);
  EXPECT_EQ(h.v(160, true), 0);
  // The audio before the first key frame stays in the first audio segment, which the second key
  // frame ends; no video segment starts with anything but a key frame.
  EXPECT_EQ(h.rec.timeline(h.video), "v/80.m4v:80");
  EXPECT_EQ(h.rec.timeline(h.audio), "a/50.m4a:1");  // one frame of unknown length
  const dashtest::Segment* seg = nullptr;
  for (const auto& s : h.rec.segments)
    if (s.name == "v/80.m4v") seg = &s;
  ASSERT_NE(seg, nullptr);
  std::string trun = fmp4test::find_box(seg->bytes, "moof/traf/trun");
  ASSERT_EQ(trun.size(), 12u + 8 + 2 * 16);
  EXPECT_EQ(fmp4test::hex(trun.substr(28, 4)), "02 00 00 00");  // first sample: sync
}

// Key frames that come faster than the shortest segment (every picture a key picture, as an
// RTSP push whose parameter sets change before each one makes) fall inside a segment: no segment
// is shorter than kDashMinSegmentMs, each still starts with a key frame, and the frames are all
// there. Slower key frames cut as they come.
TEST(DashMpdSegments, KeyFramesFasterThanTheShortestSegmentDoNotCut) {
  struct Case {
    int64_t key_every;  // ms between key frames (frames every 40 ms)
    const char* video;
  };
  const Case cases[] = {
      {40, "v/0.m4v:1000 v/1000.m4v:1000 v/2000.m4v:1000 v/3000.m4v:1000"},
      {80, "v/0.m4v:1040 v/1040.m4v:1040 v/2080.m4v:1040 v/3120.m4v:880"},
      {1000, "v/0.m4v:1000 v/1000.m4v:1000 v/2000.m4v:1000 v/3000.m4v:1000"},
      {2000, "v/0.m4v:2000 v/2000.m4v:2000"},
  };
  for (const Case& c : cases) {
    Handle h(kDashKindDynamic, true, true);
    for (int64_t t = 0; t < 4000; t += 40) {
      ASSERT_EQ(h.v(t, t % c.key_every == 0), 0);
      ASSERT_EQ(h.a(t + 20), 0);
    }
    ASSERT_EQ(h.flush(), 0);
    EXPECT_EQ(h.rec.timeline(h.video), c.video) << c.key_every;
    size_t samples = 0;
    for (const auto& seg : h.rec.segments) {
      if (seg.set != h.video || seg.name.find("init") != std::string::npos) continue;
      const std::string trun = fmp4test::find_box(seg.bytes, "moof/traf/trun");
      ASSERT_GE(trun.size(), 32u) << seg.name;
      samples += (trun.size() - 20) / 16;
      EXPECT_EQ(fmp4test::hex(trun.substr(28, 4)), "02 00 00 00") << seg.name;  // starts at a key
    }
    EXPECT_EQ(samples, 100u) << c.key_every;
    // The manifest asks for no reload faster than its shortest segment.
    const std::string text = h.render();
    const size_t at = text.find("minimumUpdatePeriod=\"PT");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(std::stod(text.substr(at + 23)), kDashMinSegmentMs / 1000.0) << text;
  }
}

// A publisher whose parameter sets change (another picture size, profile or level, in band with
// the key pictures) has the set describe the largest picture and the highest profile and level
// it sent, which only grow; a bad record or set changes nothing.
TEST(DashMpdSegments, TheVideoSetDescribesEveryPictureItHolds) {
  Handle h(kDashKindDynamic, true, true);
  auto record = [](uint8_t profile, uint8_t level) {
    std::string r = kAvcc;
    r[1] = static_cast<char>(profile);
    r[3] = static_cast<char>(level);
    return r;
  };
  struct Case {
    int width, height;
    std::string avcc;
    bool changed;
    const char* shown;  // codecs, width, height in the manifest afterwards
  };
  const Case cases[] = {
      {320, 240, kAvcc, false, "avc1.64001f\" width=\"320\" height=\"240\""},
      {640, 360, kAvcc, true, "avc1.64001f\" width=\"640\" height=\"360\""},
      {320, 240, record(0x4d, 0x0d), false, "avc1.64001f\" width=\"640\" height=\"360\""},
      {640, 360, record(0x64, 0x28), true, "avc1.640028\" width=\"640\" height=\"360\""},
      {1280, 720, "\x02\x64\x00\x33", false, "avc1.640028\" width=\"640\" height=\"360\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        dash_mpd_update_video(h.mpd, h.video, c.width, c.height, c.avcc.data(), c.avcc.size()),
        c.changed)
        << c.width;
    ASSERT_EQ(h.v(static_cast<int64_t>(&c - cases) * 1000, true), 0);
    ASSERT_EQ(h.flush(), 0);
    EXPECT_NE(h.render().find(c.shown), std::string::npos) << c.width << "\n" << h.render();
  }
  EXPECT_FALSE(dash_mpd_update_video(h.mpd, h.audio, 1920, 1080, kAvcc.data(), kAvcc.size()));
  EXPECT_FALSE(dash_mpd_update_video(h.mpd, 5, 1920, 1080, kAvcc.data(), kAvcc.size()));
}

TEST(DashMpdSegments, StreamsWithoutVideoAreCutOnTime) {
  // Audio only, or audio beside a video set that never sees a key frame (a stream whose video we
  // cannot package): without a time cut nothing would ever be saved while the stream runs.
  for (bool with_video : {false, true}) {
    Handle h(kDashKindDynamic, with_video, true);
    for (int64_t t = 0; t <= 12000; t += 23) ASSERT_EQ(h.a(t), 0);
    EXPECT_EQ(h.rec.timeline(h.audio), "a/0.m4a:5014 a/5014.m4a:5014") << with_video;
    ASSERT_EQ(h.flush(), 0);
    // The last frame (11983) fits the run of 1024-sample frames at 44.1 kHz it belongs to, whose
    // next frame is due at 12007, not at its stamp plus the 23 ms step.
    EXPECT_EQ(h.rec.timeline(h.audio), "a/0.m4a:5014 a/5014.m4a:5014 a/10028.m4a:1979")
        << with_video;
  }
  // Once video leads, only its key frames cut, until the video has been quiet for 15 s.
  Handle h(kDashKindDynamic, true, true);
  ASSERT_EQ(h.v(0, true), 0);
  for (int64_t t = 0; t <= 12000; t += 23) ASSERT_EQ(h.a(t), 0);
  EXPECT_EQ(h.rec.timeline(h.audio), "");
  for (int64_t t = 12006; t <= 21000; t += 23) ASSERT_EQ(h.a(t), 0);
  EXPECT_EQ(h.rec.timeline(h.audio), "a/0.m4a:15019 a/15019.m4a:5015");
  EXPECT_EQ(h.rec.timeline(h.video), "v/0.m4v:1");
}

TEST(DashMpdSegments, TimestampsGoingBackwardsContinueTheTimeline) {
  Handle h(kDashKindDynamic, true, true);
  for (int round = 0; round < 2; ++round) {  // a publisher that comes back starts again at 0
    for (int64_t t = 0; t < 4000; t += 40) {
      ASSERT_EQ(h.v(t, t % 2000 == 0), 0);
      ASSERT_EQ(h.a(t + 20), 0);
    }
  }
  ASSERT_EQ(h.flush(), 0);
  // The second run goes on one frame step after the newest time of the first (3980 + 40).
  EXPECT_EQ(h.rec.timeline(h.video),
            "v/0.m4v:2000 v/2000.m4v:2020 v/4020.m4v:2000 v/6020.m4v:2000");
  // The audio of the second run starts within one frame step of where the first one ended: the
  // timeline goes on without a hole.
  EXPECT_EQ(h.rec.timeline(h.audio),
            "a/20.m4a:2000 a/2020.m4a:2000 a/4020.m4a:2020 a/6040.m4a:2000");
  std::set<std::string> unique;
  for (const auto& s : h.rec.segments) {
    EXPECT_TRUE(unique.insert(s.name).second) << s.name;
    if (s.name.find("init") == std::string::npos) {
      EXPECT_EQ(tfdt(s.bytes), s.dts) << s.name;
    }
  }
}

// A writer of a directory an earlier one listed segments in (a publisher after the hold, or after
// a restart) begins its timeline past that one's end: none of its segments is named as one of
// those, its sets stay in step, and its live manifest is a Period of its own, named after its
// availability start.
TEST(DashMpdSegments, AFloorMovesTheWholeTimelinePastAnEarlierWritersEnd) {
  struct Row {
    const char* what;
    int64_t floor;
    const char* video;
    const char* audio;
  };
  const Row rows[] = {
      {"no earlier writer", INT64_MIN, "v/0.m4v:2000 v/2000.m4v:2000",
       "a/20.m4a:2000 a/2020.m4a:2000"},
      {"an earlier end ahead", 50000, "v/50001.m4v:2000 v/52001.m4v:2000",
       "a/50021.m4a:2000 a/52021.m4a:2000"},
      {"an earlier end behind the media", -100, "v/0.m4v:2000 v/2000.m4v:2000",
       "a/20.m4a:2000 a/2020.m4a:2000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handle h(kDashKindDynamic, true, true);
    h.mpd->floor = row.floor;
    for (int64_t t = 0; t < 4000; t += 40) {
      ASSERT_EQ(h.v(t, t % 2000 == 0), 0);
      ASSERT_EQ(h.a(t + 20), 0);
    }
    ASSERT_EQ(h.flush(), 0);
    EXPECT_EQ(h.rec.timeline(h.video), row.video);
    EXPECT_EQ(h.rec.timeline(h.audio), row.audio);
    EXPECT_EQ(h.mpd->floor, INT64_MIN) << "the first frame took it";
    const std::string text = h.render();
    EXPECT_NE(text.find("<Period start=\"PT0S\" id=\"" + std::to_string(h.mpd->anchor_ms) + "\">"),
              std::string::npos)
        << text;
  }
}

TEST(DashMpdSegments, TimestampsStandingStillIntoANewSegmentMoveOn) {
  Handle h(kDashKindDynamic, true, true);
  h.mpd->min_segment_ms = 0;  // every key frame cuts: the shortest segment has a test of its own
  ASSERT_EQ(h.v(0, true), 0);
  ASSERT_EQ(h.v(40, false), 0);
  ASSERT_EQ(h.v(40, true), 0);  // a key frame on the dts of the frame before: one step on
  ASSERT_EQ(h.a(80), 0);
  ASSERT_EQ(h.v(120, true), 0);  // cuts the audio segment that opened at 80+40
  ASSERT_EQ(h.a(80), 0);         // and its next frame would start a segment at the same time
  ASSERT_EQ(h.flush(), 0);
  EXPECT_EQ(h.rec.timeline(h.video), "v/0.m4v:80 v/80.m4v:80 v/160.m4v:80");
  EXPECT_EQ(h.rec.timeline(h.audio), "a/120.m4a:1 a/121.m4a:81");
}

TEST(DashMpdSegments, FlushWithoutDataIgnoresTheTimeItIsGiven) {
  Handle h(kDashKindDynamic, true, false);
  ASSERT_EQ(h.v(5000, true), 0);
  ASSERT_EQ(h.v(5040, false), 0);
  ASSERT_EQ(dash_mpd_input(h.mpd, h.video, nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(h.rec.timeline(h.video), "v/5000.m4v:80");            // its last frame lasts one step
  EXPECT_EQ(dash_mpd_input(h.mpd, h.video, "x", 0, 0, 0, 0), 0);  // nothing open: nothing saved
  EXPECT_EQ(h.rec.timeline(h.video), "v/5000.m4v:80");
}

TEST(DashMpdSegments, DestroyingTheHandleSavesOpenSegments) {
  Recorder rec;
  dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, Recorder::callback, &rec);
  ASSERT_EQ(dash_mpd_add_audio_adaptation_set(mpd, "a/", MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(),
                                              kAsc.size()),
            0);
  ASSERT_EQ(dash_mpd_input(mpd, 0, "abc", 3, 100, 100, 0), 0);
  dash_mpd_destroy(mpd);
  EXPECT_EQ(rec.timeline(0), "a/100.m4a:1");
}

TEST(DashMpdSegments, DynamicTimelinesKeepFiveEntries) {
  Handle h(kDashKindDynamic, true, false);
  for (int64_t t = 0; t <= 6000; t += 1000) ASSERT_EQ(h.v(t, true), 0);
  const auto& timeline = h.mpd->sets[h.video].timeline;
  ASSERT_EQ(timeline.size(), 5u);  // the sixth segment pushed the first out
  EXPECT_EQ(timeline.front().start, 1000);
  EXPECT_EQ(timeline.back().start, 5000);
}

// A segment given up (its packager refused frames in the middle of it) leaves a hole in the
// timeline: the next segment is listed where its own media start, behind the gap, also when the
// step to its first frame is no longer than the segment that went. Listed at the end of the last
// kept segment, it would promise media it does not hold, and a player would jump inside it.
TEST(DashMpdSegments, ASegmentGivenUpLeavesAHoleInTheTimeline) {
  struct Case {
    const char* what;
    int64_t refused_from;  // the first frame not input of the segment that opens at 2000
  };
  const Case cases[] = {{"refused right behind the segment's key frame", 2033},
                        {"refused from the middle of the segment", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle h(kDashKindDynamic, true, true);
    int64_t vt = 0, at = 0;
    int n = 0;
    auto feed_until = [&](int64_t end) {
      for (; vt < end; vt += n++ % 3 == 2 ? 34 : 33) {
        ASSERT_EQ(h.v(vt, vt % 2000 == 0), 0);
        for (; at <= vt; at += at % 64 == 0 ? 22 : 21) ASSERT_EQ(h.a(at), 0);
      }
    };
    feed_until(c.refused_from);
    dash_mpd_drop_segments(h.mpd);
    // What the packager refused up to the next key frame never reaches the writer.
    vt = 4000;
    at = 4000;
    n = 0;
    feed_until(8000);
    ASSERT_EQ(h.flush(), 0);
    // Each listed from its first sample on, give or take the jitter of millisecond timestamps.
    for (const auto& seg : h.rec.segments) {
      if (seg.name.find("init") != std::string::npos) continue;
      const int64_t step = seg.set == h.video ? 34 : 22;
      EXPECT_GE(tfdt(seg.bytes), seg.pts) << seg.name;
      EXPECT_LT(tfdt(seg.bytes), seg.pts + step) << seg.name << ": listed before its media";
      EXPECT_TRUE(seg.pts < 2000 || seg.pts >= 4000) << seg.name << ": a segment that went";
    }
    EXPECT_EQ(h.rec.timeline(h.video), "v/0.m4v:2000 v/4000.m4v:2000 v/6000.m4v:1999");
  }
}

TEST(DashMpdSegments, ASegmentTheCallbackCouldNotStoreIsNotListed) {
  Handle h(kDashKindStatic, true, false);
  ASSERT_EQ(h.v(0, true), 0);
  ASSERT_EQ(h.v(1000, true), 0);
  h.rec.fail_with = 5;            // e.g. the file could not be opened
  ASSERT_EQ(h.v(2000, true), 0);  // the cut's failure is not the frame's
  h.rec.fail_with = 0;
  ASSERT_EQ(h.v(3000, true), 0);
  h.rec.fail_with = 5;
  EXPECT_EQ(h.flush(), -5);  // an explicit save reports it, negative
  h.rec.fail_with = 0;
  const auto& timeline = h.mpd->sets[h.video].timeline;
  ASSERT_EQ(timeline.size(), 2u);
  EXPECT_EQ(timeline[0].start, 0);
  EXPECT_EQ(timeline[1].start, 2000);
  EXPECT_EQ(h.flush(), 0);  // the failed segment was dropped, not kept for later
  EXPECT_EQ(timeline.size(), 2u);
}

TEST(DashMpdSegments, AFrameTheWriterRefusesOpensNoSegment) {
  Handle h(kDashKindDynamic, false, true);
  EXPECT_LT(h.a(-100), 0);  // the fMP4 writer takes no negative time
  EXPECT_EQ(h.mpd->sets[h.audio].pending, 0u);
  ASSERT_EQ(h.a(0), 0);
  ASSERT_EQ(h.flush(), 0);
  EXPECT_EQ(h.rec.timeline(h.audio), "a/0.m4a:1");
}

TEST(DashMpdSegments, RefusedAddsLeaveNoSet) {
  struct Case {
    const char* name;
    std::function<int(dash_mpd_t*)> add;
  };
  const std::string bad_version = fmp4test::hexbytes("00") + kAvcc.substr(1);
  const std::string long_prefix(kDashMaxPrefix + 1, 'p');
  const Case cases[] = {
      {"H.265 video",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_video_adaptation_set(m, "v/", MOV_OBJECT_HEVC, 320, 240, kAvcc.data(),
                                                  kAvcc.size());
       }},
      {"avcC of another version",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_video_adaptation_set(m, "v/", MOV_OBJECT_H264, 320, 240,
                                                  bad_version.data(), bad_version.size());
       }},
      {"avcC of 3 bytes",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_video_adaptation_set(m, "v/", MOV_OBJECT_H264, 320, 240, kAvcc.data(),
                                                  3);
       }},
      {"avcC the writer finds too short",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_video_adaptation_set(m, "v/", MOV_OBJECT_H264, 320, 240, kAvcc.data(),
                                                  5);
       }},
      {"audio with a video object",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_audio_adaptation_set(m, "a/", MOV_OBJECT_H264, 2, 16, 44100,
                                                  kAsc.data(), kAsc.size());
       }},
      {"one-byte AudioSpecificConfig",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_audio_adaptation_set(m, "a/", MOV_OBJECT_AAC, 2, 16, 44100,
                                                  kAsc.data(), 1);
       }},
      {"prefix over the limit",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_audio_adaptation_set(m, long_prefix.c_str(), MOV_OBJECT_AAC, 2, 16,
                                                  44100, kAsc.data(), kAsc.size());
       }},
      {"null prefix",
       [&](dash_mpd_t* m) {
         return dash_mpd_add_audio_adaptation_set(m, nullptr, MOV_OBJECT_AAC, 2, 16, 44100,
                                                  kAsc.data(), kAsc.size());
       }},
  };
  for (const auto& c : cases) {
    Recorder rec;
    dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, Recorder::callback, &rec);
    EXPECT_LT(c.add(mpd), 0) << c.name;
    EXPECT_EQ(mpd->count, 0) << c.name;
    EXPECT_TRUE(rec.segments.empty()) << c.name;
    EXPECT_EQ(dash_mpd_input(mpd, 0, "x", 1, 0, 0, 1), -1) << c.name;
    dash_mpd_destroy(mpd);
  }
}

TEST(DashMpdSegments, SetsAreCountedAndLimited) {
  Recorder rec;
  dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, Recorder::callback, &rec);
  // The longest prefix: a stream name of the longest, every byte percent-encoded.
  std::string prefix(kDashMaxPrefix, 'p');
  for (int i = 0; i < kDashMaxSets; ++i)
    EXPECT_EQ(dash_mpd_add_audio_adaptation_set(mpd, prefix.c_str(), MOV_OBJECT_AAC, 2, 16, 44100,
                                                kAsc.data(), kAsc.size()),
              i);
  EXPECT_EQ(dash_mpd_add_audio_adaptation_set(mpd, "a/", MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(),
                                              kAsc.size()),
            -1);
  EXPECT_EQ(mpd->count, kDashMaxSets);
  // The sets added first still write into their own buffers once the later ones came: each
  // saves a segment holding its own frame.
  rec.segments.clear();
  for (int i = 0; i < kDashMaxSets; ++i) {
    const std::string frame = "frame of set " + std::to_string(i);
    EXPECT_EQ(dash_mpd_input(mpd, i, frame.data(), frame.size(), 0, 0, 0), 0) << i;
  }
  EXPECT_EQ(dash_mpd_input(mpd, 0, nullptr, 0, 0, 0, 0), 0);
  ASSERT_EQ(rec.segments.size(), size_t(kDashMaxSets));
  for (int i = 0; i < kDashMaxSets; ++i) {
    EXPECT_EQ(rec.segments[i].set, i);
    EXPECT_NE(rec.segments[i].bytes.find("frame of set " + std::to_string(i)), std::string::npos)
        << i;
  }
  EXPECT_EQ(dash_mpd_input(mpd, kDashMaxSets, "x", 1, 0, 0, 0), -1);
  EXPECT_EQ(dash_mpd_input(mpd, -1, "x", 1, 0, 0, 0), -1);
  dash_mpd_destroy(mpd);
}

TEST(DashMpdSegments, AnInitSegmentThatCouldNotBeStoredRefusesTheSet) {
  Recorder rec;
  rec.fail_with = 28;  // positive, like an errno: still reported negative, never as an index
  dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, Recorder::callback, &rec);
  EXPECT_EQ(dash_mpd_add_video_adaptation_set(mpd, "v/", MOV_OBJECT_H264, 320, 240, kAvcc.data(),
                                              kAvcc.size()),
            -28);
  EXPECT_EQ(mpd->count, 0);
  rec.fail_with = 0;
  EXPECT_EQ(dash_mpd_add_video_adaptation_set(mpd, "v/", MOV_OBJECT_H264, 320, 240, kAvcc.data(),
                                              kAvcc.size()),
            0);
  EXPECT_EQ(rec.names(), (Names{"v/init.m4v"}));
  dash_mpd_destroy(mpd);
}

}  // namespace

// With a spool the writer holds no sample bytes: each media segment reaches the callback as its
// head only, and that head followed by the bytes spooled for its set since the set's last segment
// is byte for byte the segment the writer would have delivered whole.
TEST(DashMpdSpool, HeadPlusSpooledBytesIsTheWholeSegment) {
  struct Spooled {
    std::map<int, std::string> bytes;  // per set, since its last segment
    static void cb(void* param, int set, const void* data, size_t n) {
      auto* h = static_cast<std::pair<Recorder*, Spooled*>*>(param);
      h->second->bytes[set].append(static_cast<const char*>(data), n);
    }
  };
  struct Feed {
    const char* name;
    bool video, audio;
  };
  for (const Feed& f : {Feed{"audio and video", true, true}, Feed{"video only", true, false},
                        Feed{"audio only", false, true}}) {
    SCOPED_TRACE(f.name);
    Handle whole(kDashKindDynamic, f.video, f.audio);
    Handle spooled(kDashKindDynamic, f.video, f.audio);
    Spooled spool;
    std::vector<std::string> joined;
    // The spooled handle's segments are joined with their bytes as the packager's file writer does.
    auto pair = std::make_pair(&spooled.rec, &spool);
    spooled.mpd->param = &pair;
    spooled.mpd->callback = [](void* param, int set, const void* data, size_t n, int64_t, int64_t,
                               int64_t, const char* name) {
      auto* h = static_cast<std::pair<Recorder*, Spooled*>*>(param);
      std::string seg(static_cast<const char*>(data), n);
      if (std::string(name).find("init") == std::string::npos) {
        seg += h->second->bytes[set];
        h->second->bytes[set].clear();
      }
      h->first->segments.push_back({set, name, 0, 0, 0, seg});
      return 0;
    };
    dash_mpd_set_spool(spooled.mpd, Spooled::cb);
    for (Handle* h : {&whole, &spooled}) {
      for (int i = 0; i < 200; ++i) {
        const int64_t t = i * 33;
        if (f.video) {
          ASSERT_EQ(h->v(t, i % 60 == 0, 200 + (i * 37) % 900, (i % 3) * 33), 0);
        }
        if (f.audio) {
          ASSERT_EQ(h->a(t + 5, 90 + i % 50), 0);
        }
      }
      ASSERT_EQ(h->flush(), 0);
    }
    const auto media = [](const Recorder& r) {
      std::vector<std::string> out;
      for (const auto& s : r.segments)
        if (s.name.find("init") == std::string::npos) out.push_back(s.name + "=" + s.bytes);
      return out;
    };
    ASSERT_FALSE(media(whole.rec).empty());
    EXPECT_TRUE(media(whole.rec) == media(spooled.rec));
    for (auto& kv : spool.bytes) EXPECT_TRUE(kv.second.empty()) << "set " << kv.first;
  }
}
