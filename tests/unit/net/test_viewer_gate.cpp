// The admission rule of a viewer's send queue: the byte cap, the wait for a key frame after video
// was dropped, and a viewer that starts out waiting for one.
#include <gtest/gtest.h>

#include <vector>

#include "net/viewer_gate.h"

namespace {

using V = ViewerGate::Verdict;

// One frame offered to the gate: the bytes the queue already holds, whether it is video and a key
// frame, and the verdict expected.
struct Offer {
  // Compared with the cap of 100: the cases show 101 gives kFull while 100 is still taken.
  size_t held;
  bool video;
  bool key;
  V verdict;
};

struct Case {
  const char* what;
  // Passed to the gate's constructor; when true, non-key video gets kWaitKey while audio is taken.
  bool start_at_key;
  std::vector<Offer> offers;  // cap 100 throughout
};

TEST(ViewerGate, TakesDropsAndWaitsForAKeyFrame) {
  const Case cases[] = {
      {"a viewer sent from any frame on takes what comes",
       false,
       {{0, true, false, V::kTake}, {0, false, false, V::kTake}, {0, true, true, V::kTake}}},
      {"a viewer that starts at a key frame drops pictures before it, not audio",
       true,
       {{0, true, false, V::kWaitKey},
        {0, false, false, V::kTake},
        {0, true, false, V::kWaitKey},
        {0, true, true, V::kTake},
        {0, true, false, V::kTake}}},
      {"over the cap everything is dropped; video then resumes at a key frame",
       false,
       {{101, false, false, V::kFull},
        {101, true, true, V::kFull},
        {0, false, false, V::kTake},
        {0, true, false, V::kWaitKey},
        {100, true, true, V::kTake},
        {0, true, false, V::kTake}}},
      {"dropped audio alone does not hold video back",
       false,
       {{101, false, false, V::kFull}, {0, true, false, V::kTake}}},
  };
  for (const Case& c : cases) {
    // A fresh gate per case, so the key-frame wait left by one case's drops cannot reach the next.
    ViewerGate gate(c.start_at_key);
    for (size_t i = 0; i < c.offers.size(); ++i) {
      const Offer& o = c.offers[i];
      // In the third case, two kFull drops at 101 leave non-key video at kWaitKey until a key
      // frame is taken at exactly 100.
      EXPECT_EQ(gate.offer(o.held, 100, o.video, o.key), o.verdict) << c.what << ", offer " << i;
    }
    // A case that ends with taken video must leave the gate no longer waiting for a key frame.
    EXPECT_FALSE(gate.waiting_key_frame() && c.offers.back().verdict == V::kTake &&
                 c.offers.back().video)
        << c.what;
  }
}

}  // namespace
