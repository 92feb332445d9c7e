// The registry rows of the real output kinds: their order, rules, statistics kinds, settings
// switches, and the factories' refusals that need no running side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/hub_outputs.h"
#include "hub/uncarried_codecs.h"
#include "media/flv_codec_params.h"
#include "output_kinds/output_kinds.h"
#include "hub_ports/stream_stats.h"
#include "config/rtmp_config.h"

namespace {

class OutputKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTMPConfig::resetDefaults();
    clear_output_kinds();
    register_output_kinds();
  }
  void TearDown() override {
    clear_output_kinds();
    RTMPConfig::resetDefaults();
  }
};

TEST_F(OutputKindsTest, RowsInFanOutOrderWithTheirRulesAndStatistics) {
  struct Want {
    const char* kind;
    const ConsumerRules* rules;
    int stats_kind;
    bool keeps_reference;
  };
  const Want want[] = {
      {"http-hls", &output_rules::kHls, RTMP_TYPE_HLS, true},
      {"http-dash", &output_rules::kDash, RTMP_TYPE_DASH, true},
      {"rtsp", &output_rules::kRtsp, RTMP_TYPE_RTSP, true},
  };
  const std::vector<OutputKind>& rows = output_kinds();
  ASSERT_EQ(rows.size(), sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].rules, want[i].rules) << want[i].kind;
    EXPECT_STREQ(rows[i].rules->kind, want[i].kind);
    EXPECT_EQ(rows[i].stats_kind, want[i].stats_kind) << want[i].kind;
    EXPECT_EQ(rows[i].rules->keeps_reference, want[i].keeps_reference) << want[i].kind;
    EXPECT_TRUE(rows[i].default_on && rows[i].entry_switch && rows[i].make) << want[i].kind;
  }
}

// Each row follows its own setting and its own override of a settings entry, and no other.
TEST_F(OutputKindsTest, EachSwitchFollowsItsOwnSettings) {
  const std::vector<OutputKind>& rows = output_kinds();
  ASSERT_EQ(rows.size(), 3u);
  bool* defaults[] = {&RTMPConfig::mHasHls, &RTMPConfig::mHasDash, &RTMPConfig::mHasRtsp};
  for (size_t i = 0; i < rows.size(); ++i) {
    for (bool on : {false, true}) {
      for (bool* d : defaults) *d = !on;
      *defaults[i] = on;
      EXPECT_EQ(rows[i].default_on(), on) << rows[i].rules->kind;
    }
    RTMP_vhost entry;
    bool on = true;
    EXPECT_FALSE(rows[i].entry_switch(entry, on)) << "an entry without the flag leaves it";
    EXPECT_TRUE(on);
    entry.hls_set = entry.dash_set = entry.rtsp_set = true;
    entry.hls = i != 0;
    entry.dash = i != 1;
    entry.rtsp = i != 2;
    EXPECT_TRUE(rows[i].entry_switch(entry, on)) << rows[i].rules->kind;
    EXPECT_FALSE(on) << rows[i].rules->kind << " reads its own flag";
  }
}

// With its side off no output is made.
TEST_F(OutputKindsTest, FactoriesRefuseWhereTheStreamGetsNoOutput) {
  const std::vector<OutputKind>& rows = output_kinds();
  ASSERT_EQ(rows.size(), 3u);
  OutputJoin join;
  join.url = "rtmp://h/live/cam";
  RTMPConfig::mHttpEnable = false;
  EXPECT_EQ(rows[0].make(join), nullptr);
  EXPECT_EQ(rows[1].make(join), nullptr);
  RTMPConfig::mRtspEnable = false;
  EXPECT_EQ(rows[2].make(join), nullptr);
}

// What each output carries, said once per stream and codec: one line naming the stream, the codec
// and the outputs that go on without it; nothing for what every output carries.
TEST_F(OutputKindsTest, WhatIsNotCarriedIsSaidOnce) {
  std::vector<const OutputKind*> made;
  for (const OutputKind& k : output_kinds()) made.push_back(&k);
  struct Case {
    bool video;
    uint8_t codec;
    bool h265;
    const char* line;
  };
  const Case cases[] = {
      {false, kFlvSoundAac, false, ""},
      {false, 2, false,
       "stream rtmp://_default_/live/cam: audio MP3 is not carried by HLS, DASH, RTSP"},
      {false, 11, false,
       "stream rtmp://_default_/live/cam: audio Speex is not carried by HLS, DASH, RTSP"},
      {true, kFlvCodecH264, false, ""},
      {true, 12, true, "stream rtmp://_default_/live/cam: video H.265 is not carried by DASH"},
      {true, 2, false,
       "stream rtmp://_default_/live/cam: video Sorenson H.263 is not carried by HLS, DASH, RTSP"},
  };
  for (const Case& c : cases) {
    const std::string line =
        UncarriedCodecs::line("rtmp://_default_/live/cam", c.video, c.codec, c.h265, made);
    EXPECT_EQ(line.substr(0, line.find(';')), c.line);
    // Only the outputs a stream has are named.
    EXPECT_EQ(UncarriedCodecs::line("s", c.video, c.codec, c.h265, {made[0]}).empty(),
              std::string(c.line).find("HLS") == std::string::npos);
  }
  // Said once: a codec is checked when it first shows for its medium, again after a change or
  // for a new publisher, never per frame.
  UncarriedCodecs seen;
  EXPECT_TRUE(seen.first_seen(false, 2, false));
  EXPECT_FALSE(seen.first_seen(false, 2, false));
  EXPECT_TRUE(seen.first_seen(true, 12, true));
  EXPECT_FALSE(seen.first_seen(true, 12, true));
  EXPECT_FALSE(seen.first_seen(false, 2, false));
  EXPECT_TRUE(seen.first_seen(false, kFlvSoundAac, false));
  seen.restart();
  EXPECT_TRUE(seen.first_seen(false, kFlvSoundAac, false));
}

// What an output leaves out is said once per publisher and output, whatever comes first: the
// codec's first frame or the output, as the hub asks on both (fanout.cpp, add_publisher). A
// publisher that switches codecs back and forth is not said again per switch; a new one is.
TEST_F(OutputKindsTest, WhatIsNotCarriedIsSaidOnceWhateverTheOrder) {
  const std::vector<OutputKind>& rows = output_kinds();
  ASSERT_EQ(rows.size(), 3u);
  struct Case {
    const char* events;  // a: an MP3 frame, c: an AAC frame, 0-2: that output is made (a run
                         // of them in one step), n: a new publisher
    std::vector<std::string> lines;  // the outputs each line names, in order
  };
  const Case cases[] = {
      {"012aaa", {"HLS, DASH, RTSP"}},
      {"aaa012", {"HLS, DASH, RTSP"}},
      {"a0a1a2a", {"HLS", "DASH", "RTSP"}},
      {"0a12", {"HLS", "DASH, RTSP"}},
      {"012acacaca", {"HLS, DASH, RTSP"}},
      {"012cccc", {}},
      {"012aana", {"HLS, DASH, RTSP", "HLS, DASH, RTSP"}},
      {"aan012a", {"HLS, DASH, RTSP"}},
  };
  for (const Case& c : cases) {
    UncarriedCodecs uncarried;
    std::vector<const OutputKind*> made;
    std::vector<std::string> said;
    auto tell = [&](bool video) {
      const std::string line = uncarried.tell("s", video, made);
      if (line.empty()) return;
      const size_t from = line.find(" by ") + 4;
      said.push_back(line.substr(from, line.find(';') - from));
    };
    for (const char* e = c.events; *e; ++e) {
      if (*e == 'n') {
        uncarried.restart();
      } else if (*e >= '0' && *e <= '2') {
        // A run of outputs is made in one step, as the hub makes a publisher's.
        made.push_back(&rows[size_t(*e - '0')]);
        if (e[1] >= '0' && e[1] <= '2') continue;
        tell(false);
        tell(true);
      } else if (uncarried.first_seen(false, *e == 'a' ? 2 : kFlvSoundAac, false)) {
        tell(false);
      }
    }
    EXPECT_EQ(said, c.lines) << c.events;
  }
}

}  // namespace
