// One RTP timeline per medium of the RTSP output: sources relayed and fed one after the other
// give one run of sequence numbers and rising times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtp_out_timeline.h"
#include "rtsp_test_util.h"

using rtsptest::Rtp;

namespace {

struct Out {
  uint16_t seq;
  uint32_t ts;
};

Out relay(RtpOutTimeline& line, uint16_t& next, uint16_t seq, uint32_t ts, int64_t now_us) {
  std::string p = Rtp{96, seq, ts, "x"}.build();
  line.relay(reinterpret_cast<uint8_t*>(&p[0]), p.size(), next, now_us, 90000);
  return {rtsptest::be16(p, 2), rtsptest::be32(p, 4)};
}

TEST(RtpOutTimeline, SourcesFollowOneAnother) {
  RtpOutTimeline line;
  uint16_t next = 500;
  // The first source passes unshifted, its numbering becoming the stream's.
  line.new_source();
  Out a = relay(line, next, 500, 1000, 0);
  EXPECT_EQ(a.seq, 500);
  EXPECT_EQ(a.ts, 1000u);
  Out b = relay(line, next, 502, 4000, 66000);  // one lost: the gap stays
  EXPECT_EQ(b.seq, 502);
  EXPECT_EQ(b.ts, 4000u);
  Out late = relay(line, next, 501, 2500, 70000);  // reordered: stays in place
  EXPECT_EQ(late.seq, 501);
  EXPECT_EQ(next, 503);
  RtpOutTimeline fresh;
  uint16_t stream_next = 7;
  EXPECT_EQ(relay(fresh, stream_next, 40000, 5, 0).seq, 40000);
  EXPECT_EQ(stream_next, 40001);

  struct Step {
    const char* name;
    bool new_source;
    bool relayed;  // else fed (the fed frames' numbering is the stream's already)
    uint16_t seq;
    uint32_t ts;
    int64_t now_us;
    uint32_t want_ts;
    uint16_t want_seq;
  };
  const Step steps[] = {
      // 1 s later the RTMP side takes over with its own times: it goes on 1 s after the newest.
      {"fed source", true, false, 0, 777777, 1066000, 4000 + 90000, 0},
      {"fed keeps its spacing", false, false, 0, 777777 + 3000, 1100000, 4000 + 93000, 0},
      // A push whose times start far back and whose numbering is random: placed after, at least
      // one step on even when it comes at once.
      {"relayed source", true, true, 40000, 5, 1100000, 4000 + 93000 + 1800, 503},
      {"relayed goes on", false, true, 40001, 3005, 1133000, 4000 + 93000 + 4800, 504},
      // The encoder started over inside the push: its numbering leaps, it is placed anew.
      {"restarted encoder", false, true, 9, 123, 1166000, 4000 + 93000 + 4800 + 2970, 505},
  };
  for (const Step& s : steps) {
    if (s.new_source) line.new_source();
    if (s.relayed) {
      Out o = relay(line, next, s.seq, s.ts, s.now_us);
      EXPECT_EQ(o.seq, s.want_seq) << s.name;
      EXPECT_EQ(o.ts, s.want_ts) << s.name;
    } else {
      EXPECT_EQ(line.fed(s.ts, s.now_us, 90000), s.want_ts) << s.name;
    }
  }
  EXPECT_EQ(next, 506);
  EXPECT_EQ(line.now(1166000 + 100000, 90000), 4000u + 93000 + 4800 + 2970 + 9000);
}

// Times that wrap past 2^32 on the way are still later.
TEST(RtpOutTimeline, ShiftsWrapLikeRtpTimes) {
  RtpOutTimeline line;
  uint16_t next = 0;
  relay(line, next, 65535, 0xFFFFFF00u, 0);
  line.new_source();
  const uint32_t t = line.fed(50, 1000000, 90000);
  EXPECT_EQ(t, 0xFFFFFF00u + 90000);
  EXPECT_GT(static_cast<int32_t>(t - 0xFFFFFF00u), 0);
  EXPECT_EQ(next, 0);  // 65535 + 1
}

}  // namespace
