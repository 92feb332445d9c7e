// The bound on a packager's frame queue: bytes held, the oldest frame's wait, a configured frame
// count; and the count of refusals, reported once per stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packaging/packager_queue.h"
#include "config/rtmp_config.h"

namespace {

constexpr size_t kMiB = 1u << 20;

struct Case {
  const char* what;
  uint32_t ioshrink;  // configured frame cap (0: none)
  size_t queued;
  size_t queued_bytes;
  int64_t waited_ms;  // since the oldest queued frame
  size_t bytes;       // of the frame offered
  bool room;
};

TEST(PackagerQueue, RoomByBytesWaitAndConfiguredCount) {
  const std::vector<Case> cases = {
      {"empty queue takes any frame", 0, 0, 0, 0, 20 * kMiB, true},
      {"empty queue takes a frame however long ago the last left", 0, 0, 0, 999999, 100, true},
      // A 30 fps stream with audio queues ~77 frames a second: far past the old count of 24.
      {"a second of 30 fps video and audio", 0, 77, 260000, 1000, 9000, true},
      {"bytes up to the bound", 0, 500, PackagerQueueBound::kMaxBytes - 100, 50, 100, true},
      {"one byte past the bound", 0, 500, PackagerQueueBound::kMaxBytes - 100, 50, 101, false},
      {"oldest waited the whole bound", 0, 10, 1000, PackagerQueueBound::kMaxWaitMs, 10, true},
      {"oldest waited past the bound", 0, 10, 1000, PackagerQueueBound::kMaxWaitMs + 1, 10, false},
      {"configured count not reached", 24, 23, 1000, 10, 10, true},
      {"configured count reached", 24, 24, 1000, 10, 10, false},
      {"configured count reached on an empty queue is no limit", 1, 0, 0, 0, 10, true},
      {"count allows but bytes refuse", 4096, 10, 8 * kMiB, 10, 1, false},
  };
  const uint32_t saved = RTMPConfig::mIOShrink;
  const int64_t now = 5000000;
  for (const Case& c : cases) {
    RTMPConfig::mIOShrink = c.ioshrink;
    EXPECT_EQ(packager_queue_has_room(c.queued, c.queued_bytes, now - c.waited_ms, c.bytes, now),
              c.room)
        << c.what;
  }
  RTMPConfig::mIOShrink = saved;
}

TEST(PackagerQueue, DefaultHasNoFrameCount) {
  RTMPConfig::resetDefaults();
  EXPECT_EQ(RTMPConfig::mIOShrink, 0u);
  // Two seconds of frames, a few hundred KiB, waiting 300 ms: as a busy pass leaves them.
  EXPECT_TRUE(packager_queue_has_room(154, 520000, 0, 9000, 300));
}

TEST(PackagerQueue, DropsAreCountedAndTheFirstReported) {
  const uint64_t total = PackagerDrops::total();
  PackagerDrops a, b;
  std::vector<bool> reported;
  for (int i = 0; i < 5; ++i) reported.push_back(a.count());
  EXPECT_EQ(reported, std::vector<bool>({true, false, false, false, false}));
  EXPECT_TRUE(b.count()) << "each stream reports its own first drop";
  EXPECT_EQ(a.count_so_far(), 5u);
  EXPECT_EQ(b.count_so_far(), 1u);
  EXPECT_EQ(PackagerDrops::total() - total, 6u);
}

TEST(PackagerQueue, ClockIsReplaceable) {
  PackagerQueueBound::set_clock([]() -> int64_t { return 42; });
  EXPECT_EQ(PackagerQueueBound::now(), 42);
  PackagerQueueBound::set_clock(nullptr);
  EXPECT_GT(PackagerQueueBound::now(), 42);
}

}  // namespace
