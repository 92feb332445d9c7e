// The segment join of audio at the key picture's presentation: which units wait, what releases
// them, in what order everything reaches the writer, and that no unit is lost or written twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hls/presentation_cut.h"

namespace {

// One unit fed: 'v' video, 'V' a video key unit that starts a segment, 'a' audio, 'r' release;
// times in milliseconds (pts, dts).
struct Step {
  char kind;
  int64_t pts_ms, dts_ms;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Units in written order, named by kind and pts.
  std::vector<std::string> written;
};

std::string name_of(const PresentationCut::Unit& u) {
  return std::string(u.pid == 1 ? (u.key ? "V" : "v") : "a") + std::to_string(u.pts / 90);
}

TEST(PresentationCut, AudioBeforeTheKeyPictureEndsTheSegmentBefore) {
  const std::vector<Case> cases = {
      {"nothing starts a segment: written as they come",
       {{'v', 67, 0}, {'a', 10, 10}, {'v', 133, 33}, {'a', 31, 31}},
       {"v67", "a10", "v133", "a31"}},
      {"B-frames: the key picture comes 67 ms after its decoding",
       {{'V', 1067, 1000},
        {'a', 1010, 1010},
        {'v', 1133, 1033},
        {'a', 1031, 1031},
        {'a', 1053, 1053},
        {'v', 1100, 1067},
        {'a', 1074, 1074},
        {'a', 1095, 1095}},
       {"a1010", "a1031", "a1053", "V1067", "v1133", "v1100", "a1074", "a1095"}},
      {"audio presented exactly at the picture opens the new segment",
       {{'V', 1067, 1000}, {'a', 1046, 1046}, {'a', 1067, 1067}},
       {"a1046", "V1067", "a1067"}},
      {"audio ahead of video releases at once",
       {{'a', 1100, 1100}, {'V', 1067, 1000}, {'a', 1121, 1121}},
       {"a1100", "V1067", "a1121"}},
      {"no audio within a second of video: the video goes on without it",
       {{'V', 1067, 1000},
        {'v', 1133, 1033},
        {'v', 2100, 2000},
        {'v', 2133, 2033},
        {'a', 900, 900}},
       {"V1067", "v1133", "v2100", "v2133", "a900"}},
      {"a later key that starts a segment after the bound waits in turn",
       {{'V', 1067, 1000}, {'V', 2167, 2100}, {'a', 2000, 2000}, {'a', 2180, 2180}},
       {"V1067", "a2000", "V2167", "a2180"}},
      {"release writes what waits, in order",
       {{'V', 1067, 1000}, {'v', 1133, 1033}, {'r', 0, 0}, {'a', 1040, 1040}},
       {"V1067", "v1133", "a1040"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> written;
    PresentationCut cut([&](const PresentationCut::Unit& u) {
      written.push_back(name_of(u));
      EXPECT_EQ(u.bytes, name_of(u)) << "a unit's bytes travel with it";
    });
    PresentationCut::Unit u;
    for (const Step& s : c.steps) {
      if (s.kind == 'r') {
        cut.release();
        continue;
      }
      u.pid = s.kind == 'a' ? 2 : 1;
      u.key = s.kind == 'V';
      u.pts = s.pts_ms * 90;
      u.dts = s.dts_ms * 90;
      u.ms = s.dts_ms;
      u.bytes = name_of(u);
      if (s.kind == 'a')
        cut.audio(u);
      else
        cut.video(u, s.kind == 'V');
    }
    cut.release();
    EXPECT_FALSE(cut.holding());
    EXPECT_EQ(written, c.written);
  }
}

TEST(PresentationCut, WaitingUnitsReuseTheirBuffers) {
  int writes = 0;
  PresentationCut cut([&](const PresentationCut::Unit&) { ++writes; });
  PresentationCut::Unit u;
  u.pid = 1;
  for (int gop = 0; gop < 3; ++gop) {
    u.key = true;
    u.dts = gop * 90000;
    u.pts = u.dts + 6000;
    u.bytes.assign(1000, 'k');
    cut.video(u, true);
    EXPECT_TRUE(cut.holding());
    // The caller's buffer came back in exchange (empty), ready for the next unit.
    EXPECT_TRUE(u.bytes.empty());
    PresentationCut::Unit a;
    a.pid = 2;
    a.pts = a.dts = u.pts;
    cut.audio(a);
    EXPECT_FALSE(cut.holding());
  }
  EXPECT_EQ(writes, 6);
  // After the first round the buffers only change hands.
  EXPECT_GE(u.bytes.capacity(), 1000u);

  // A picture larger than a spare may keep does not leave its room behind, whether it was written
  // at once or held and released: at every cut a buffer changes hands, and each would otherwise
  // grow to the stream's largest picture and stay so.
  const size_t big = 4 * PresentationCut::kSpareBytes;
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "written at once");
    u.key = true;
    u.dts += 90000;
    u.pts = u.dts + 6000;
    u.bytes.assign(big, 'k');
    cut.video(u, held);
    EXPECT_TRUE(u.bytes.empty());
    EXPECT_LE(u.bytes.capacity(), PresentationCut::kSpareBytes);
    PresentationCut::Unit a;
    a.pid = 2;
    a.pts = a.dts = u.pts;
    cut.audio(a);
    // The released unit's buffer comes back at the next held unit.
    u.dts += 90000;
    u.pts = u.dts + 6000;
    u.bytes.assign(10, 'k');
    cut.video(u, true);
    EXPECT_LE(u.bytes.capacity(), PresentationCut::kSpareBytes);
    cut.release();
  }
}

}  // namespace
