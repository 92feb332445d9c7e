// The admission rule of a viewer's send queue: the byte cap, the wait for a key frame after video
// was dropped, and video offered in pieces (an RTSP stream relayed packet by packet), which is
// taken or dropped a whole frame at a time.
#include <gtest/gtest.h>

#include <vector>

#include "net/viewer_gate.h"

namespace {

using V = ViewerGate::Verdict;

struct Offer {
  size_t held;
  bool video;
  bool key;
  bool starts_frame;
  V verdict;
};

struct Case {
  const char* what;
  std::vector<Offer> offers;  // cap 100 throughout
};

TEST(ViewerGate, TakesDropsAndKeepsFramesWhole) {
  const Case cases[] = {
      {"whole frames: over the cap everything is dropped, video then resumes at a key frame",
       {{0, true, false, true, V::kTake},
        {101, false, false, true, V::kFull},
        {101, true, true, true, V::kFull},
        {0, false, false, true, V::kTake},
        {0, true, false, true, V::kWaitKey},
        {100, true, true, true, V::kTake},
        {0, true, false, true, V::kTake}}},
      {"dropped audio alone does not hold video back",
       {{101, false, false, true, V::kFull}, {0, true, false, true, V::kTake}}},
      {"a frame begun is finished over the cap, and the next one is dropped",
       {{90, true, false, true, V::kTake},
        {150, true, false, false, V::kTake},
        {200, true, false, false, V::kTake},
        {200, true, false, true, V::kFull},
        {0, true, false, false, V::kWaitKey},
        {0, true, false, true, V::kWaitKey},
        {0, true, true, true, V::kTake},
        {150, true, false, false, V::kTake}}},
      {"a frame is cut only past twice the cap: the viewer is then too slow to be kept whole",
       {{0, true, false, true, V::kTake},
        {201, true, false, false, V::kFull},
        {0, true, false, false, V::kWaitKey},
        {0, true, true, true, V::kTake}}},
      {"a viewer that comes in the middle of a frame skips the rest of it",
       {{0, true, false, false, V::kWaitKey},
        {0, false, false, true, V::kTake},
        {0, true, false, false, V::kWaitKey},
        {0, true, false, true, V::kTake},
        {0, true, false, false, V::kTake}}},
      {"a key picture after the frame's first piece (parameter sets or SEI dropped) resumes",
       {{101, true, false, true, V::kFull},
        {0, true, false, true, V::kWaitKey},
        {0, true, true, false, V::kTake},
        {150, true, false, false, V::kTake}}},
      {"audio between the pieces of a frame does not end it",
       {{0, true, false, true, V::kTake},
        {150, false, false, true, V::kFull},
        {150, true, false, false, V::kTake}}},
  };
  for (const Case& c : cases) {
    ViewerGate gate;
    for (size_t i = 0; i < c.offers.size(); ++i) {
      const Offer& o = c.offers[i];
      EXPECT_EQ(gate.offer(o.held, 100, o.video, o.key, o.starts_frame), o.verdict)
          << c.what << ", offer " << i;
    }
  }
}

}  // namespace
