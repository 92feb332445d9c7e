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

// A unit's bytes are held only while it waits: whether written at once, released by audio, let go
// by the bound or dropped with its segment, nothing of a picture's room stays behind in the cut
// (each buffer that changed hands at a cut would otherwise grow to the stream's largest picture and
// stay so for its life), and the bytes written are the unit's own.
TEST(PresentationCut, WaitingUnitsHoldTheirBytesOnlyWhileTheyWait) {
  enum End { kAtOnce, kByAudio, kByBound, kByRelease, kDropped };
  struct Ending {
    const char* name;
    End end;
    size_t writes;  // of the big picture
  };
  const Ending endings[] = {
      {"written at once", kAtOnce, 1},
      {"released by audio", kByAudio, 1},
      {"released by the bound", kByBound, 1},
      {"released", kByRelease, 1},
      {"dropped", kDropped, 0},
  };
  // A picture of a few KiB: a buffer kept for reuse keeps that much room for the stream's life.
  const size_t big = 12 * 1024;
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    size_t big_writes = 0;
    PresentationCut cut([&](const PresentationCut::Unit& u) {
      if (u.bytes.size() == big) {
        ++big_writes;
        EXPECT_EQ(u.bytes, std::string(big, 'k'));
      }
    });
    PresentationCut::Unit u;
    u.pid = 1;
    u.key = true;
    u.dts = 0;
    u.pts = 6000;
    u.bytes.assign(big, 'k');
    cut.video(u, e.end != kAtOnce);
    if (e.end == kAtOnce) {
      // The caller's buffer is the caller's: untouched.
      EXPECT_EQ(u.bytes.size(), big);
    } else {
      EXPECT_TRUE(cut.holding());
      EXPECT_EQ(u.bytes.capacity(), std::string().capacity());
    }
    PresentationCut::Unit next;
    next.pid = 1;
    next.dts = e.end == kByBound ? PresentationCut::kMaxHoldTicks + 3000 : 3000;
    next.pts = next.dts + 3000;
    next.bytes = "p";
    PresentationCut::Unit a;
    a.pid = 2;
    a.pts = a.dts = 6000;
    switch (e.end) {
      case kAtOnce:
        break;
      case kByAudio:
        cut.audio(a);
        break;
      case kByBound:
        cut.video(next, false);
        break;
      case kByRelease:
        cut.release();
        break;
      case kDropped:
        cut.drop();
        break;
    }
    EXPECT_FALSE(cut.holding());
    EXPECT_EQ(big_writes, e.writes);
    // The next unit held gets a slot without the big picture's room.
    next.dts += 90000;
    next.pts = next.dts + 3000;
    next.bytes = "k";
    cut.video(next, true);
    EXPECT_TRUE(cut.holding());
    EXPECT_LT(next.bytes.capacity(), big);
    cut.release();
  }
}

// The units packagers build in come from a few buffers the thread's streams share, each coming
// back with its room (up to a bound), so that a stream keeps no picture-sized buffer of its own and
// a steady stream allocates nothing per unit.
TEST(PresentationCut, ScratchBuffersAreSharedAndBounded) {
  struct Case {
    const char* name;
    size_t bytes;
    bool kept;  // comes back to the spares with its room
  };
  const Case cases[] = {
      {"a picture", 40 * 1024, true},
      {"the largest kept", PresentationCut::Scratch::kScratchRoom, true},
      {"beyond the room kept", PresentationCut::Scratch::kScratchRoom + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = PresentationCut::Scratch::spares();
    const char* data = nullptr;
    {
      PresentationCut::Scratch s;
      s.unit().bytes.clear();
      s.unit().bytes.reserve(c.bytes);
      s.unit().bytes.assign(c.bytes, 'x');
      data = s.unit().bytes.data();
    }
    if (c.kept) {
      PresentationCut::Scratch again;
      // Empty, with the room (the same buffer) of the last one.
      EXPECT_TRUE(again.unit().bytes.empty());
      EXPECT_GE(again.unit().bytes.capacity(), c.bytes);
      EXPECT_EQ(again.unit().bytes.data(), data);
    } else {
      EXPECT_LE(PresentationCut::Scratch::spares(), before);
    }
  }
  // Borrowed at once (a write waited and another stream's packager ran meanwhile): each gets a
  // buffer of its own, and no more than the bound come back.
  {
    PresentationCut::Scratch held[PresentationCut::Scratch::kScratchKeep + 2];
    for (PresentationCut::Scratch& s : held) s.unit().bytes.assign(100, 'y');
    for (size_t i = 1; i < sizeof held / sizeof held[0]; ++i)
      EXPECT_NE(held[i].unit().bytes.data(), held[0].unit().bytes.data());
  }
  EXPECT_EQ(PresentationCut::Scratch::spares(), PresentationCut::Scratch::kScratchKeep);
}

}  // namespace
