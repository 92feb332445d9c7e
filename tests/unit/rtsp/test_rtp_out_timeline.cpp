// One RTP timeline per medium of the RTSP output: the frames of one publisher after another give
// times that keep rising.
#include <gtest/gtest.h>

#include <cstdint>

#include "rtsp/rtp_out_timeline.h"

namespace {

TEST(RtpOutTimeline, SourcesFollowOneAnother) {
  RtpOutTimeline line;
  struct Step {
    const char* name;
    bool new_source;
    uint32_t ts;
    int64_t now_us;
    uint32_t want_ts;
  };
  const Step steps[] = {
      // The first source passes unshifted, reordered (B-frame) times included.
      {"first source", true, 1000, 0, 1000},
      {"first keeps its spacing", false, 4000, 33000, 4000},
      {"first reordered", false, 2500, 66000, 2500},
      // 1 s later another publisher begins with its own times: it goes on 1 s after the newest.
      {"second source", true, 777777, 1033000, 4000 + 90000},
      {"second keeps its spacing", false, 777777 + 3000, 1066000, 4000 + 93000},
      // A source that comes at once is still placed at least one step on.
      {"third source at once", true, 5, 1066000, 4000 + 93000 + 1800},
      {"third goes on", false, 3005, 1099000, 4000 + 93000 + 4800},
  };
  for (const Step& s : steps) {
    if (s.new_source) line.new_source();
    EXPECT_EQ(line.fed(s.ts, s.now_us, 90000), s.want_ts) << s.name;
    EXPECT_TRUE(line.anchored()) << s.name;
  }
  // Where the line stands 100 ms after its newest time.
  EXPECT_EQ(line.now(1099000 + 100000, 90000), 4000u + 93000 + 4800 + 9000);
  EXPECT_EQ(line.shift(), 4000u + 93000 + 1800 - 5);
}

// Times that wrap past 2^32 on the way are still later.
TEST(RtpOutTimeline, ShiftsWrapLikeRtpTimes) {
  RtpOutTimeline line;
  line.new_source();
  EXPECT_EQ(line.fed(0xFFFFFF00u, 0, 90000), 0xFFFFFF00u);
  line.new_source();
  const uint32_t t = line.fed(50, 1000000, 90000);
  EXPECT_EQ(t, 0xFFFFFF00u + 90000);
  EXPECT_GT(static_cast<int32_t>(t - 0xFFFFFF00u), 0);
}

}  // namespace
