// Spare gathering rooms: a buffer that grows to one of the steps' rooms takes a spare of that
// room when there is one (no allocation) and leaves the room it grew out of for the next; only
// the steps' rooms are kept, at most kKeep of each; the gathered bytes always go along.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "storage/gather_spares.h"

namespace {

constexpr size_t kFirst = GatherSpares::kFirst;
constexpr size_t kLast = GatherSpares::kLast;

// A string with exactly `room` of room (0: none of its own) and `bytes` bytes.
std::string with_room(size_t room, size_t bytes) {
  std::string s;
  if (room > 0) s.reserve(room);
  s.assign(bytes, 'g');
  return s;
}

TEST(GatherSpares, ARoomLetGoOfServesTheNextThatGrowsToIt) {
  struct Case {
    const char* name;
    size_t had_room;  // the buffer's room before (0: none)
    size_t bytes;     // what it gathered
    size_t room;      // the room it grows to
    bool spare;       // a spare of `room` waits
    bool kept;        // the room it had is kept
  };
  const Case cases[] = {
      {"a first room, from a spare", 0, 0, kFirst, true, false},
      {"a step up, from a spare", kFirst, kFirst - 10, 2 * kFirst, true, true},
      {"a step up, with no spare", kFirst, kFirst - 10, 2 * kFirst, false, true},
      {"to the last step", kLast / 2, kLast / 2, kLast, true, true},
      {"a sample larger than a hand-over, alone", 0, 0, 3 * kLast, false, false},
      {"past the last step", kLast, kLast, 2 * kLast, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a thread of its own: the spares are the calling thread's.
    std::thread([&c] {
      const void* spare_bytes = nullptr;
      if (c.spare) {
        std::string s = with_room(c.room, 0);
        spare_bytes = s.data();
        GatherSpares::give(std::move(s));
        ASSERT_EQ(GatherSpares::count(c.room), 1u);
      }
      std::string s = with_room(c.had_room, c.bytes);
      GatherSpares::regrow(s, c.room);
      EXPECT_EQ(s, std::string(c.bytes, 'g'));
      EXPECT_EQ(s.capacity(), c.room);
      if (c.spare) {
        EXPECT_EQ(static_cast<const void*>(s.data()), spare_bytes);
      }
      EXPECT_EQ(GatherSpares::count(c.room), 0u);
      if (c.had_room > 0) {
        EXPECT_EQ(GatherSpares::count(c.had_room), c.kept ? 1u : 0u);
      }
    }).join();
  }
}

TEST(GatherSpares, KeepsAtMostKKeepOfARoomAndLeavesWhatItGetsEmpty) {
  std::thread([] {
    for (size_t i = 0; i < GatherSpares::kKeep + 5; ++i) {
      std::string s = with_room(2 * kFirst, 100);
      GatherSpares::give(std::move(s));
      EXPECT_TRUE(s.empty());
    }
    EXPECT_EQ(GatherSpares::count(2 * kFirst), GatherSpares::kKeep);
    EXPECT_EQ(GatherSpares::count(kFirst), 0u);
    // A spare comes back empty, whatever it held when it was given.
    std::string s;
    GatherSpares::regrow(s, 2 * kFirst);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(GatherSpares::count(2 * kFirst), GatherSpares::kKeep - 1);
  }).join();
}

// Spares no regrow needed through a whole review go; as many as were needed at once stay.
TEST(GatherSpares, ARoomNotNeededThroughAReviewIsFreed) {
  struct Case {
    const char* name;
    bool used;     // one of them is taken and given back between the other regrows
    size_t stays;  // spares of the room after two reviews
  };
  const Case cases[] = {{"idle", false, 0}, {"one at a time in use", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      for (int i = 0; i < 10; ++i) GatherSpares::give(with_room(kFirst, 0));
      ASSERT_EQ(GatherSpares::count(kFirst), 10u);
      for (size_t i = 0; i < 2 * GatherSpares::kReviewTakes; ++i) {
        std::string other;
        GatherSpares::regrow(other, 2 * kLast);  // a room of no step: nothing kept
        if (c.used) {
          std::string s;
          GatherSpares::regrow(s, kFirst);
          GatherSpares::give(std::move(s));
        }
      }
      EXPECT_EQ(GatherSpares::count(kFirst), c.stays);
    }).join();
  }
}

// Once the streams have ended no regrow reviews the spares: the thread's own reviews do. A room
// taken since the last review stays through one more.
TEST(GatherSpares, ReviewsWithoutRegrowsFreeTheIdleSpares) {
  std::thread([] {
    for (int i = 0; i < 3; ++i) GatherSpares::give(with_room(kFirst, 0));
    GatherSpares::review();  // the first: the rooms were given since the last one
    std::string s;
    GatherSpares::regrow(s, kFirst);
    GatherSpares::give(std::move(s));
    GatherSpares::review();
    EXPECT_EQ(GatherSpares::count(kFirst), 1u) << "the one taken stays a review longer";
    GatherSpares::review();
    EXPECT_EQ(GatherSpares::count(kFirst), 0u);
  }).join();
}

// An object of the thread that ends after the spares (made before them, so torn down after
// them) may still grow and let go of a gathering: it gets a room of its own, and nothing is kept.
struct LateGatherer {
  bool* done;
  ~LateGatherer() {
    std::string s(100, 'l');
    GatherSpares::regrow(s, kFirst);
    GatherSpares::give(std::move(s));
    *done = s.empty() && GatherSpares::count(kFirst) == 0;
  }
};

TEST(GatherSpares, AGatheringAfterTheThreadsSparesAreGone) {
  bool done = false;
  std::thread([&done] {
    thread_local LateGatherer late{nullptr};
    late.done = &done;
    GatherSpares::give(with_room(kFirst, 0));
    ASSERT_EQ(GatherSpares::count(kFirst), 1u);
  }).join();
  EXPECT_TRUE(done);
}

}  // namespace
