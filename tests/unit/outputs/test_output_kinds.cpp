// The registry rows of the real output kinds: their order, rules, statistics kinds, settings
// switches, and the factories' refusals that need no running side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/hub_outputs.h"
#include "outputs/output_kinds.h"
#include "rtmp/stream_stats.h"
#include "runtime/rtmp_config.h"

namespace {

// Each test starts from default settings and a registry rebuilt by one register_output_kinds call,
// and leaves both cleared again so settings changed by a test do not reach the next.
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
  // Listed in the expected fan-out order: want[i] is checked against rows[i], so any reordering of
  // the registry fails here.
  const Want want[] = {
      {"http-hls", &output_rules::kHls, RTMP_TYPE_HLS, true},
      {"http-dash", &output_rules::kDash, RTMP_TYPE_DASH, true},
      {"rtsp", &output_rules::kRtsp, RTMP_TYPE_RTSP, true},
  };
  const std::vector<OutputKind>& rows = output_kinds();
  // Checked first so the index loop below never reads past either array.
  ASSERT_EQ(rows.size(), sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].rules, want[i].rules) << want[i].kind;
    EXPECT_STREQ(rows[i].rules->kind, want[i].kind);
    EXPECT_EQ(rows[i].stats_kind, want[i].stats_kind) << want[i].kind;
    EXPECT_EQ(rows[i].rules->keeps_reference, want[i].keeps_reference) << want[i].kind;
    // A row missing any of its three callables would be called blindly by later code, so all must
    // be set.
    EXPECT_TRUE(rows[i].default_on && rows[i].entry_switch && rows[i].make) << want[i].kind;
  }
}

// Each row follows its own setting and its own override of a settings entry, and no other.
TEST_F(OutputKindsTest, EachSwitchFollowsItsOwnSettings) {
  const std::vector<OutputKind>& rows = output_kinds();
  ASSERT_EQ(rows.size(), 3u);
  // Kept in row order, so defaults[i] is row i's own setting.
  bool* defaults[] = {&RTMPConfig::mHasHls, &RTMPConfig::mHasDash, &RTMPConfig::mHasRtsp};
  for (size_t i = 0; i < rows.size(); ++i) {
    for (bool on : {false, true}) {
      // Every other row's setting is set opposite to `on`, so a row reading the wrong setting
      // returns !on and fails.
      for (bool* d : defaults) *d = !on;
      *defaults[i] = on;
      EXPECT_EQ(rows[i].default_on(), on) << rows[i].rules->kind;
    }
    // A fresh entry has no _set flags, so entry_switch must report false and leave `on` as it was.
    RTMP_vhost entry;
    bool on = true;
    EXPECT_FALSE(rows[i].entry_switch(entry, on)) << "an entry without the flag leaves it";
    EXPECT_TRUE(on);
    entry.hls_set = entry.dash_set = entry.rtsp_set = true;
    // Only row i's own flag is false, so `on` turns false only if the row reads that flag.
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
  // With HTTP off, both HTTP rows refuse before building anything, even with a URL given.
  RTMPConfig::mHttpEnable = false;
  EXPECT_EQ(rows[0].make(join), nullptr);
  EXPECT_EQ(rows[1].make(join), nullptr);
  RTMPConfig::mRtspEnable = false;
  EXPECT_EQ(rows[2].make(join), nullptr);
}

}  // namespace
