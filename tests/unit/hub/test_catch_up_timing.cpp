// The times a late joiner is sent the GOP cache with: the cached pictures squeezed just before the
// live message with their decode and presentation order kept, the cached audio before it left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "hub/catch_up_timing.h"

namespace {

CachedMessage pic(uint64_t dts, int32_t cts) { return CachedMessage{true, dts, true, cts}; }
CachedMessage plain(uint64_t dts) { return CachedMessage{true, dts, false, 0}; }
CachedMessage sound(uint64_t ts) { return CachedMessage{false, ts, false, 0}; }

int64_t pts_of(const CachedMessage& m) {
  return static_cast<int64_t>(m.timestamp) + (m.composed ? m.composition : 0);
}
int64_t pts_of(const CatchUpSend& s, const CachedMessage& m) {
  return static_cast<int64_t>(s.timestamp) + (m.composed ? s.composition : 0);
}

}  // namespace

TEST(CatchUpTiming, CasesOfWhatEncodersSend) {
  struct Row {
    const char* what;
    std::vector<CachedMessage> cached;
    uint64_t live;
    // Expected (send, timestamp, composition) per message.
    std::vector<CatchUpSend> want;
  } rows[] = {
      {"no B-frames: one millisecond apart up to the live picture, audio left out",
       {pic(0, 0), sound(10), pic(40, 0), sound(33), pic(80, 0)},
       120,
       {{true, 117, 0}, {false, 10, 0}, {true, 118, 0}, {false, 33, 0}, {true, 119, 0}}},
      {"two B-frames (I P B B): the B-frames still come before the P-frame on screen",
       // decode 0 33 66 100, presentation 66 166 100 133; live picture at 133
       {pic(0, 66), pic(33, 133), pic(66, 34), pic(100, 33)},
       133,
       // below 133: 0 33 66 100 (decode) and 66 100 (presentation) -> 0:129 33:130 66:131 100:132;
       // 133 and 166 stay (not before the live picture)
       {{true, 129, 2}, {true, 130, 36}, {true, 131, 1}, {true, 132, 1}}},
      {"audio stamped at or after the live picture goes as it is",
       {pic(1000, 0), sound(999), sound(1040), sound(1041)},
       1040,
       {{true, 1039, 0}, {false, 999, 0}, {true, 1040, 0}, {true, 1041, 0}}},
      {"a negative composition offset stays negative",
       {pic(500, 0), pic(540, -20)},
       580,
       {{true, 577, 0}, {true, 579, -1}}},
      {"close to the start of the time line nothing goes below zero",
       {pic(0, 0), pic(1, 0), pic(2, 0)},
       3,
       {{true, 0, 0}, {true, 1, 0}, {true, 2, 0}}},
      {"pictures without an offset (another codec) are moved as well",
       {plain(200), plain(240)},
       280,
       {{true, 278, 0}, {true, 279, 0}}},
      {"equal decode times stay equal",
       {pic(100, 0), pic(100, 0), pic(140, 0)},
       180,
       {{true, 178, 0}, {true, 178, 0}, {true, 179, 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<CatchUpSend> got = catch_up_times(r.cached, r.live);
    ASSERT_EQ(r.want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.want[i].send, got[i].send);
      EXPECT_EQ(r.want[i].timestamp, got[i].timestamp);
      if (r.cached[i].composed) {
        EXPECT_EQ(r.want[i].composition, got[i].composition);
      }
    }
  }
}

TEST(CatchUpTiming, AGopOfThirtyFramesPerSecondKeepsEveryOrder) {
  // 60 pictures of an I B B P pattern at 30 fps with AAC beside them, joined at the picture after
  // them: what a player needs to decode and show them in order, quickly, and then go on live.
  std::vector<CachedMessage> cached;
  const int32_t step = 33;
  for (int i = 0; i < 60; ++i) {
    const uint64_t dts = 10000 + static_cast<uint64_t>(i) * step;
    // Presentation: I and P frames two steps late, B-frames one step early relative to them.
    const int32_t cts = (i % 3 == 0) ? 2 * step : (i % 3 == 1 ? 3 * step : 0);
    cached.push_back(pic(dts, cts));
    if (i % 2 == 0) cached.push_back(sound(dts + 5));
  }
  const uint64_t live = 10000 + 60 * step;
  const std::vector<CatchUpSend> got = catch_up_times(cached, live);
  std::vector<size_t> pictures;
  for (size_t i = 0; i < cached.size(); ++i) {
    if (!cached[i].video) {
      EXPECT_FALSE(got[i].send) << "audio from before the live picture";
      continue;
    }
    pictures.push_back(i);
    EXPECT_TRUE(got[i].send);
    EXPECT_GE(got[i].timestamp, cached[i].timestamp) << "never moved back";
    EXPECT_GE(pts_of(got[i], cached[i]), static_cast<int64_t>(got[i].timestamp));
    // Shown after the live picture: left where it was.
    if (pts_of(cached[i]) >= static_cast<int64_t>(live)) {
      EXPECT_EQ(pts_of(cached[i]), pts_of(got[i], cached[i]));
    } else {
      EXPECT_LT(pts_of(got[i], cached[i]), static_cast<int64_t>(live));
    }
  }
  // Squeezed into the milliseconds before the live picture.
  EXPECT_GE(got[pictures.front()].timestamp, live - 2 * pictures.size());
  for (size_t a = 0; a < pictures.size(); ++a) {
    for (size_t b = a + 1; b < pictures.size(); ++b) {
      const CachedMessage& x = cached[pictures[a]];
      const CachedMessage& y = cached[pictures[b]];
      EXPECT_LT(got[pictures[a]].timestamp, got[pictures[b]].timestamp) << "decode order";
      EXPECT_EQ(pts_of(x) < pts_of(y), pts_of(got[pictures[a]], x) < pts_of(got[pictures[b]], y))
          << "presentation order of " << a << " and " << b;
    }
  }
}
