// Exact texts of the manifest renderings, and xmllint's verdict on each.
#include <gtest/gtest.h>

#include <string>

#include "dash_test_support.h"
#include "mpd/dash_mpd.h"

namespace {

using dashtest::Handle;
using dashtest::xml_well_formed;

constexpr time_t kCreated = 1700000000;  // 2023-11-14T22:13:20Z
constexpr time_t kNow = 1700000100;      // 2023-11-14T22:15:00Z

// The root element is not indented and has an attribute on its own line: GStreamer does not see
// a manifest in anything else it reads over HTTP.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n";

// The update period and minimum buffer are the longest segment, the presentation delay three
// times that; the time-shift depth is what the manifest lists; the availability start is the wall
// time of media time 0, and the Period is named after it (in milliseconds) once it is known.
std::string dynamic_head(unsigned d, const std::string& depth, const std::string& start,
                         const std::string& period = "dash") {
  return kHead + "    type=\"dynamic\"\n" + "    minimumUpdatePeriod=\"PT" + std::to_string(d) +
         "S\"\n" + "    timeShiftBufferDepth=\"" + depth + "\"\n" + "    availabilityStartTime=\"" +
         start + "\"\n" + "    suggestedPresentationDelay=\"PT" + std::to_string(3 * d) + "S\"\n" +
         "    minBufferTime=\"PT" + std::to_string(d) + "S\"\n" +
         "    publishTime=\"2023-11-14T22:15:00Z\"\n" +
         "    profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n" +
         "  <Period start=\"PT0S\" id=\"" + period + "\">\n";
}

std::string static_head(const std::string& duration, unsigned d) {
  return kHead + "    type=\"static\"\n" + "    mediaPresentationDuration=\"" + duration + "\"\n" +
         "    minBufferTime=\"PT" + std::to_string(d) + "S\"\n" +
         "    profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n" +
         "  <Period start=\"PT0S\" id=\"dash\">\n";
}

const std::string kTail = "  </Period>\n</MPD>\n";

std::string video_set(const std::string& offset, const std::string& media, const std::string& init,
                      const std::string& entries, int bandwidth = 2000,
                      const std::string& rate = " frameRate=\"1\"") {
  return "    <AdaptationSet contentType=\"video\" segmentAlignment=\"true\" "
         "bitstreamSwitching=\"true\">\n"
         "      <Representation id=\"H264\" mimeType=\"video/mp4\" codecs=\"avc1.64001f\" "
         "width=\"320\" "
         "height=\"240\"" +
         rate + " startWithSAP=\"1\" bandwidth=\"" + std::to_string(bandwidth) +
         "\">\n"
         "        <SegmentTemplate timescale=\"1000\" " +
         offset + " media=\"" + media + "\" initialization=\"" + init +
         "\">\n"
         "          <SegmentTimeline>\n" +
         entries +
         "          </SegmentTimeline>\n"
         "        </SegmentTemplate>\n"
         "      </Representation>\n"
         "    </AdaptationSet>\n";
}

std::string audio_set(const std::string& offset, const std::string& media, const std::string& init,
                      const std::string& entries, int bandwidth = 800) {
  return "    <AdaptationSet contentType=\"audio\" segmentAlignment=\"true\" "
         "bitstreamSwitching=\"true\">\n"
         "      <Representation id=\"AAC\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" "
         "audioSamplingRate=\"44100\" startWithSAP=\"1\" bandwidth=\"" +
         std::to_string(bandwidth) +
         "\">\n"
         "\t\t <AudioChannelConfiguration "
         "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
         "value=\"2\"/>\n"
         "        <SegmentTemplate timescale=\"1000\" " +
         offset + " media=\"" + media + "\" initialization=\"" + init +
         "\">\n"
         "          <SegmentTimeline>\n" +
         entries +
         "          </SegmentTimeline>\n"
         "        </SegmentTemplate>\n"
         "      </Representation>\n"
         "    </AdaptationSet>\n";
}

std::string s(int64_t t, int64_t d) {
  return "             <S t=\"" + std::to_string(t) + "\" d=\"" + std::to_string(d) + "\"/>\n";
}

// Video cut every 2 s (two 250-byte frames a segment), audio 10 ms behind with two 100-byte
// frames a segment: two saved segments per set, the third open.
void two_segments_each(Handle& h) {
  h.mpd->created = kCreated;
  for (int64_t t = 0; t <= 4000; t += 1000) {
    ASSERT_EQ(h.v(t, t % 2000 == 0), 0);
    if (t < 4000) {
      ASSERT_EQ(h.a(t + 10), 0);
    }
  }
}

TEST(DashMpdText, EmptyHandleRendersHeaderAndPeriodOnly) {
  Handle live(kDashKindDynamic, false, false);
  live.mpd->created = kCreated;
  EXPECT_EQ(live.render(nullptr, kNow), dynamic_head(1, "PT0S", "2023-11-14T22:13:20Z") + kTail);
  Handle vod(kDashKindStatic, false, false);
  EXPECT_EQ(vod.render(nullptr, kNow), static_head("PT0S", 1) + kTail);
  EXPECT_EQ(vod.render("2024-05-01/12-30-00", kNow), static_head("PT0S", 1) + kTail);
}

TEST(DashMpdText, LiveManifest) {
  Handle h(kDashKindDynamic, true, true, "live/", "live/");
  two_segments_each(h);
  std::string want =
      dynamic_head(2, "PT4S", "2023-11-14T22:13:18Z", "1699999998000") +
      video_set("", "live/$Time$.m4v", "live/init.m4v", s(0, 2000) + s(2000, 2000)) +
      audio_set("", "live/$Time$.m4a", "live/init.m4a", s(10, 2000) + s(2010, 2000)) + kTail;
  std::string text = h.render(nullptr, kNow);
  EXPECT_EQ(text, want);
  std::string errors;
  EXPECT_TRUE(xml_well_formed(text, &errors)) << errors;
}

TEST(DashMpdText, OnDemandManifestListsEverythingAndEndsWithTheLastEntry) {
  Handle h(kDashKindStatic, true, true, "live/", "live/");
  two_segments_each(h);
  // The presentation runs from 0 to the end of the last listed segment: the audio's, 2010 + 2000
  // ms, in whole seconds rounded up.
  std::string want =
      static_head("PT5S", 2) +
      video_set("", "live/$Time$.m4v", "live/init.m4v", s(0, 2000) + s(2000, 2000)) +
      audio_set("", "live/$Time$.m4a", "live/init.m4a", s(10, 2000) + s(2010, 2000)) + kTail;
  std::string text = h.render(nullptr, kNow);
  EXPECT_EQ(text, want);
  EXPECT_TRUE(xml_well_formed(text));
}

TEST(DashMpdText, BackupManifestsDescribeConsecutiveRuns) {
  Handle h(kDashKindStatic, true, true, "live/", "live/");
  two_segments_each(h);
  const char* first = "2024-05-01/12-30-00";
  std::string want =
      static_head("PT4S", 2) +
      video_set("presentationTimeOffset=\"0\"", "live/2024-05-01/12-30-00/$Time$.m4v",
                "live/2024-05-01/12-30-00.m4v", s(0, 2000) + s(2000, 2000)) +
      audio_set("presentationTimeOffset=\"10\"", "live/2024-05-01/12-30-00/$Time$.m4a",
                "live/2024-05-01/12-30-00.m4a", s(10, 2000) + s(2010, 2000)) +
      kTail;
  std::string text = h.render(first, kNow);
  EXPECT_EQ(text, want);
  EXPECT_TRUE(xml_well_formed(text));
  // Rendering alone describes nothing: the same text again until the backup is marked stored.
  EXPECT_EQ(h.render(first, kNow), want);
  dash_mpd_mark_listed(h.mpd);

  // One more segment each: the next backup lists only it, offset to its start.
  ASSERT_EQ(h.a(4010), 0);
  ASSERT_EQ(h.v(5000, false), 0);
  ASSERT_EQ(h.a(5010), 0);
  ASSERT_EQ(h.v(6000, true), 0);
  const char* second = "2024-05-01/12-40-00";
  want = static_head("PT2S", 2) +
         video_set("presentationTimeOffset=\"4000\"", "live/2024-05-01/12-40-00/$Time$.m4v",
                   "live/2024-05-01/12-40-00.m4v", s(4000, 2000)) +
         audio_set("presentationTimeOffset=\"4010\"", "live/2024-05-01/12-40-00/$Time$.m4a",
                   "live/2024-05-01/12-40-00.m4a", s(4010, 2000)) +
         kTail;
  EXPECT_EQ(h.render(second, kNow), want);
  dash_mpd_mark_listed(h.mpd);

  // Nothing new: no entry, offset 0, no duration.
  want = static_head("PT0S", 2) +
         video_set("presentationTimeOffset=\"0\"", "live/x/$Time$.m4v", "live/x.m4v", "") +
         audio_set("presentationTimeOffset=\"0\"", "live/x/$Time$.m4a", "live/x.m4a", "") + kTail;
  EXPECT_EQ(h.render("x", kNow), want);
  // The unnamed on-demand manifest still lists every entry kept.
  EXPECT_NE(h.render(nullptr, kNow).find(s(0, 2000) + s(2000, 2000) + s(4000, 2000)),
            std::string::npos);
}

TEST(DashMpdText, MarkingKeepsTheNewestFiveEntries) {
  Handle h(kDashKindStatic, true, false, "v/");
  for (int64_t t = 0; t <= 8000; t += 1000) ASSERT_EQ(h.v(t, true), 0);
  ASSERT_EQ(h.mpd->sets[h.video].timeline.size(), 8u);
  dash_mpd_mark_listed(h.mpd);
  ASSERT_EQ(h.mpd->sets[h.video].timeline.size(), 5u);
  std::string text = h.render(nullptr, kNow);
  EXPECT_NE(text.find(s(3000, 1000) + s(4000, 1000) + s(5000, 1000) + s(6000, 1000) +
                      s(7000, 1000) + "          </SegmentTimeline>"),
            std::string::npos)
      << text;
}

// A segment the writer took but that was not stored after all leaves the timeline: the entries
// around it keep their times, so the manifests show a hole where its media is missing rather
// than a later segment moved into its time; a described entry that goes shortens the described
// run, so the next backup still starts after what the last one described.
TEST(DashMpdText, AForgottenSegmentLeavesAHole) {
  Handle h(kDashKindStatic, true, false, "v/");
  for (int64_t t = 0; t <= 4000; t += 1000) ASSERT_EQ(h.v(t, true), 0);
  dash_mpd_mark_listed(h.mpd);  // 0 to 3000 described
  for (int64_t t = 5000; t <= 6000; t += 1000) ASSERT_EQ(h.v(t, true), 0);
  struct Case {
    int64_t start;
    bool found;
    size_t listed;  // described entries afterwards
  };
  const Case cases[] = {
      {2000, true, 3}, {4000, true, 3}, {2000, false, 3}, {2500, false, 3}, {0, true, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(dash_mpd_forget_segment(h.mpd, h.video, c.start), c.found) << c.start;
    EXPECT_EQ(h.mpd->sets[h.video].listed, c.listed) << c.start;
  }
  EXPECT_FALSE(dash_mpd_forget_segment(h.mpd, 5, 1000));
  EXPECT_FALSE(dash_mpd_forget_segment(nullptr, 0, 1000));
  const std::string text = h.render(nullptr, kNow);
  EXPECT_NE(
      text.find(s(1000, 1000) + s(3000, 1000) + s(5000, 1000) + "          </SegmentTimeline>"),
      std::string::npos)
      << text;
  // The next backup describes what followed the described run, the hole included.
  EXPECT_NE(h.render("b", kNow).find("presentationTimeOffset=\"5000\""), std::string::npos);
}

// A snapshot renders as its handle does and goes its own way: the handle muxes on, the snapshot
// is changed and rendered on another thread, and neither sees the other's changes.
TEST(DashMpdText, ASnapshotRendersAsItsHandleAndStandsAlone) {
  for (int kind : {kDashKindDynamic, kDashKindStatic}) {
    Handle h(kind, true, true, "live/", "live/");
    two_segments_each(h);
    dash_mpd_t copy = dash_mpd_snapshot(h.mpd);
    EXPECT_EQ(copy.callback, nullptr);
    for (int i = 0; i < copy.count; ++i) {
      EXPECT_EQ(copy.sets[i].writer, nullptr);
      EXPECT_EQ(copy.sets[i].buffer, nullptr);
    }
    std::string text;
    dash_mpd_render(&copy, nullptr, kNow, text);
    EXPECT_EQ(text, h.render(nullptr, kNow));
    ASSERT_TRUE(dash_mpd_forget_segment(&copy, h.video, 2000));
    ASSERT_EQ(h.v(6000, true), 0);
    EXPECT_EQ(copy.sets[h.video].timeline.size(), 1u);
    EXPECT_EQ(h.mpd->sets[h.video].timeline.size(), 3u);
  }
  dash_mpd_t none = dash_mpd_snapshot(nullptr);
  EXPECT_EQ(none.count, 0);
}

// A player at the suggested delay behind the live edge must have the next segment in hand before
// its playhead gets there, even when it read the manifest just before that segment was cut: the
// delay holds the segment being written, one update period and the segment's fetch. Nor is a
// player asked to reload faster than the shortest segment the writer cuts.
TEST(DashMpdText, LiveTimesFollowTheLongestSegment) {
  struct Case {
    int64_t longest;
    const char *update, *delay;
  };
  for (const Case& c :
       {Case{0, "PT1S", "PT3S"}, Case{47, "PT1S", "PT3S"}, Case{999, "PT1S", "PT3S"},
        Case{1999, "PT1.999S", "PT5.997S"}, Case{2000, "PT2S", "PT6S"},
        Case{2033, "PT2.033S", "PT6.099S"}, Case{15000, "PT15S", "PT45S"}}) {
    Handle h(kDashKindDynamic, false, false);
    h.mpd->created = kCreated;
    h.mpd->max_segment_duration = c.longest;
    const std::string text = h.render(nullptr, kNow);
    const std::string update = c.update;
    EXPECT_NE(text.find("minimumUpdatePeriod=\"" + update + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("minBufferTime=\"" + update + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("suggestedPresentationDelay=\"") + c.delay + "\""),
              std::string::npos)
        << text;
  }
}

TEST(DashMpdText, TheAvailabilityStartIsTheWallTimeOfMediaTimeZero) {
  // The first segment is saved (at the cut of the second key frame) 500 ms after the wall clock
  // read 1700000000.000: media time 2000 is then, so media time 0 was 2 s earlier.
  Handle h(kDashKindDynamic, true, false);
  h.mpd->clock_ms = [] { return dashtest::kFixedWallMs + 500; };
  ASSERT_EQ(h.v(0, true, 250, 66), 0);
  ASSERT_EQ(h.v(2000, true, 250, 66), 0);
  const std::string text = h.render(nullptr, kNow);
  EXPECT_NE(text.find("availabilityStartTime=\"2023-11-14T22:13:18.434Z\""), std::string::npos)
      << text;
  // Presentation times: the key frame's composition offset is in the timeline.
  EXPECT_NE(text.find(s(66, 2000)), std::string::npos) << text;
  EXPECT_NE(text.find("timeShiftBufferDepth=\"PT2S\""), std::string::npos) << text;
}

// GStreamer recognises a manifest it reads over HTTP only when the root's start tag ends within
// the first 512 bytes (a longer one is typed as plain XML and playbin plays nothing). The header's
// values grow with the segment durations and the listed depth, and the availability start with
// milliseconds: the longest of each must still fit, in every form.
TEST(DashMpdText, TheRootStartTagFitsWhereGStreamerLooksForIt) {
  struct Case {
    const char* what;
    int kind;
    int64_t longest;  // the longest segment, also the length of each listed entry
    int64_t first;    // the start of the first entry
    const char* name;
  };
  const Case cases[] = {
      {"live, nothing saved yet", kDashKindDynamic, 0, 0, nullptr},
      {"live, 30 fps B-frame segments", kDashKindDynamic, 2033, 66, nullptr},
      {"live, a day into the stream", kDashKindDynamic, 2017, 86399999 + 1, nullptr},
      {"live, an hour-long segment", kDashKindDynamic, 3600017, 1, nullptr},
      {"live, a year-long segment", kDashKindDynamic, 31536000017, 1, nullptr},
      {"on demand, a year-long segment", kDashKindStatic, 31536000017, 1, nullptr},
      {"backup, a year-long segment", kDashKindStatic, 31536000017, 1, "2024-05-01/12-30-00"},
  };
  for (const Case& c : cases) {
    Handle h(c.kind, true, true);
    h.mpd->created = kCreated;
    // Milliseconds in the availability start make it as long as it gets.
    h.mpd->anchor_ms = dashtest::kFixedWallMs + 999;
    h.mpd->max_segment_duration = c.longest;
    if (c.longest > 0) {
      for (int set : {h.video, h.audio})
        for (int64_t i = 0; i < 5; ++i)
          h.mpd->sets[set].timeline.push_back({c.first + i * c.longest, c.longest});
    }
    const std::string text = h.render(c.name, kNow);
    const size_t root = text.find("<MPD ");
    ASSERT_NE(root, std::string::npos) << c.what;
    EXPECT_EQ(text[root - 1], '\n') << c.what;
    const size_t end = text.find('>', root);
    EXPECT_LT(end, 512u) << c.what << "\n" << text;
    std::string errors;
    EXPECT_TRUE(xml_well_formed(text, &errors)) << c.what << ": " << errors;
  }
}

TEST(DashMpdText, Iso8601Durations) {
  // Seconds are rounded up, so the last field may read 60 just short of a minute, hour or day:
  // dash.js, ffmpeg and GStreamer all add the fields up ("PT59M60S" is 3600 s to each of them),
  // and no player is told a presentation shorter than it is.
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "PT0S"},           {1, "PT1S"},
      {1000, "PT1S"},        {1001, "PT2S"},
      {59001, "PT60S"},      {59999, "PT60S"},
      {60000, "PT1M0S"},     {61000, "PT1M1S"},
      {3599999, "PT59M60S"}, {3600000, "PT1H0M0S"},
      {3600001, "PT1H0M1S"}, {3659999, "PT1H0M60S"},
      {3660500, "PT1H1M1S"}, {86399999, "PT23H59M60S"},
      {86400000, "P1DT0S"},  {86400000 + 3600000 + 60000 + 1001, "P1DT1H1M2S"},
      {-5, "PT0S"},
  };
  for (const auto& c : cases) EXPECT_EQ(dash_iso8601_duration(c.ms), c.text) << c.ms;
}

TEST(DashMpdText, AudioParametersComeFromTheAudioSpecificConfig) {
  struct Case {
    const char* name;
    std::string asc;
    const char* codecs;
    int rate, channels;
  };
  using fmp4test::hexbytes;
  const Case cases[] = {
      {"AAC-LC 44.1 kHz stereo", hexbytes("12 10"), "mp4a.40.2", 44100, 2},
      {"48 kHz 5.1, which the FLV sound byte cannot say", hexbytes("11 b0"), "mp4a.40.2", 48000, 6},
      {"escaped object type 42", hexbytes("f9 46 40"), "mp4a.40.42", 48000, 2},
      {"explicit frequency", hexbytes("17 80 5d c0 10"), "mp4a.40.2", 48000, 2},
      {"channel configuration 7 is eight channels", hexbytes("12 38"), "mp4a.40.2", 44100, 8},
      {"no channel configuration: the caller's count", hexbytes("12 00"), "mp4a.40.2", 44100, 2},
      {"reserved frequency index: the caller's rate", hexbytes("16 90"), "mp4a.40.2", 44100, 2},
  };
  for (const auto& c : cases) {
    dashtest::Recorder rec;
    dash_mpd_t* mpd = dash_mpd_create(kDashKindStatic, dashtest::Recorder::callback, &rec);
    // The FLV sound byte of AAC always says 44.1 kHz stereo.
    ASSERT_EQ(dash_mpd_add_audio_adaptation_set(mpd, "a/", MOV_OBJECT_AAC, 2, 16, 44100,
                                                c.asc.data(), c.asc.size()),
              0)
        << c.name;
    std::string text;
    dash_mpd_render(mpd, nullptr, kNow, text);
    std::string want = std::string("codecs=\"") + c.codecs + "\" audioSamplingRate=\"" +
                       std::to_string(c.rate) + "\"";
    EXPECT_NE(text.find(want), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("audio_channel_configuration:2011\" value=\"" + std::to_string(c.channels) +
                        "\""),
              std::string::npos)
        << c.name;
    dash_mpd_destroy(mpd);
  }
}

TEST(DashMpdText, NamesAreEscapedInsideAttributes) {
  Handle h(kDashKindStatic, true, false, "a&b\"<c>'/");
  std::string text = h.render("d&e", kNow);
  EXPECT_NE(text.find("media=\"a&amp;b&quot;&lt;c&gt;&apos;/d&amp;e/$Time$.m4v\""),
            std::string::npos)
      << text;
  EXPECT_TRUE(xml_well_formed(text));
}

}  // namespace
