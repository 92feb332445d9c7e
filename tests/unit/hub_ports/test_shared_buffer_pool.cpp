// The pool SharedBuffers come from and go home to: the last release of a buffer returns it, a
// pool whose owner is gone lives on until every buffer it lent is back, and a release with no
// reference left changes nothing (a holder that lets go twice must not send a buffer home twice).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "config/rtmp_config.h"

namespace {

TEST(SharedBufferPool, LastReleaseSendsTheBufferHome) {
  SharedBufferPool* pool = new SharedBufferPool();
  SharedBuffer* b = pool->make(100);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1u, b->ref_count()) << "the maker's reference";
  EXPECT_EQ(pool, b->owner_pool);
  b->add_ref(2);  // a log and a player's queue take it too
  b->release();   // the maker lets go
  b->release();
  EXPECT_EQ(1u, pool->lent());
  EXPECT_FALSE(pool->holds_spare(b));
  b->release();  // the last holder
  EXPECT_EQ(0u, pool->lent());
  EXPECT_TRUE(pool->holds_spare(b));
  // One release too many (a holder that lets go twice) neither underflows nor sends it home again.
  b->release();
  EXPECT_EQ(0u, b->ref_count());
  EXPECT_EQ(0u, pool->lent());
  EXPECT_EQ(1u, pool->small_spares() + pool->large_spares());
  // It is handed out again, clean, with its storage.
  SharedBuffer* again = pool->make(10);
  EXPECT_EQ(b, again);
  EXPECT_EQ(1u, again->ref_count());
  EXPECT_EQ(0u, again->size());
  again->release();
  pool->retire();
}

// The owner retires its pool while holders still have its buffers (a publisher that disconnects
// while its viewers are behind): the spares go at once, each buffer out goes when its last holder
// lets go, and the pool with the last of them.
TEST(SharedBufferPool, RetiredPoolLivesUntilItsBuffersAreBack) {
  struct Case {
    const char* what;
    size_t out;      // buffers still held when the owner retires the pool
    size_t spares;   // buffers back in the pool by then
    size_t holders;  // references on each buffer out
  } cases[] = {
      {"nothing out: the pool goes at once", 0, 3, 1},
      {"one frame a viewer still holds", 1, 2, 1},
      {"frames both a log and a packager hold", 5, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = SharedBuffer::bufcount;
    SharedBufferPool* pool = new SharedBufferPool();
    std::vector<SharedBuffer*> out;
    std::vector<SharedBuffer*> back;
    for (size_t i = 0; i < c.out + c.spares; ++i) {
      SharedBuffer* b = pool->make(i % 2 == 0 ? 100 : 5000);
      ASSERT_NE(nullptr, b);
      b->append("frame", 5);
      (i < c.out ? out : back).push_back(b);
    }
    for (SharedBuffer* b : back) b->release();
    for (SharedBuffer* b : out) b->add_ref(static_cast<uint32_t>(c.holders - 1));
    EXPECT_EQ(c.spares, pool->small_spares() + pool->large_spares());
    pool->retire();
    EXPECT_EQ(before + c.out, SharedBuffer::bufcount) << "the spares went with the owner";
    // The holders read what they hold after the owner has gone, then let go one by one.
    for (size_t h = 0; h < c.holders; ++h) {
      for (SharedBuffer* b : out) {
        EXPECT_EQ(0, memcmp(b->data(), "frame", 5));
        b->release();
      }
      const uint64_t left = h + 1 < c.holders ? c.out : 0;
      EXPECT_EQ(before + left, SharedBuffer::bufcount) << "after holder " << h;
    }
    // The pool deleted itself with the last buffer: the leak check of the sanitizer build
    // reports it otherwise.
  }
}

TEST(SharedBufferPool, SparesAreKeptByCapacityWithinTheLimits) {
  const bool memory_short = RTMPConfig::mMaxMemory;
  SharedBufferPool* pool = new SharedBufferPool();
  std::vector<SharedBuffer*> small;
  std::vector<SharedBuffer*> large;
  for (size_t i = 0; i < SharedBufferPool::kSmallKeep + 2; ++i) small.push_back(pool->make(10));
  for (size_t i = 0; i < SharedBufferPool::kLargeKeep + 2; ++i) large.push_back(pool->make(4096));
  RTMPConfig::mMaxMemory = true;
  for (SharedBuffer* b : small) b->release();
  for (SharedBuffer* b : large) b->release();
  EXPECT_EQ(SharedBufferPool::kSmallKeep, pool->small_spares());
  EXPECT_EQ(SharedBufferPool::kLargeKeep, pool->large_spares());
  EXPECT_FALSE(RTMPConfig::mMaxMemory) << "a buffer freed past the limit is memory come back";
  pool->limit(1, 0);
  EXPECT_EQ(1u, pool->small_spares());
  EXPECT_EQ(0u, pool->large_spares());
  SharedBuffer* b = pool->make(4096);
  b->release();
  EXPECT_EQ(0u, pool->large_spares()) << "the lowered limit holds from then on";
  EXPECT_EQ(nullptr, pool->make(size_t(1) << 40)) << "a length that cannot be had";
  EXPECT_EQ(0u, pool->lent());
  pool->retire();
  RTMPConfig::mMaxMemory = memory_short;
}

// A spare keeps at most kSpareRoom of room: a key picture's buffer is freed when it comes back,
// not kept with its room for the publisher's life; one within it is kept as before.
TEST(SharedBufferPool, ASpareKeepsAtMostTheSpareRoom) {
  struct Row {
    size_t length;
    size_t spares;
  };
  const Row rows[] = {{SharedBufferPool::kSpareRoom - 1, 1},  // with the byte past it: at the bound
                      {SharedBufferPool::kSpareRoom, 0},
                      {64 * 1024, 0}};
  for (const Row& r : rows) {
    SharedBufferPool* pool = new SharedBufferPool();
    SharedBuffer* b = pool->make(r.length);
    ASSERT_NE(nullptr, b);
    b->release();
    EXPECT_EQ(r.spares, pool->large_spares()) << r.length;
    EXPECT_EQ(0u, pool->lent());
    pool->retire();
  }
}

// Spares no make took through a whole review are freed: a publisher that had several frames out
// once (a slow pass) and one at a time since keeps one spare, not the limit's; one whose bursts
// come within every review (a segment's cut every two seconds) keeps what they take and makes no
// buffer anew for them.
TEST(SharedBufferPool, SparesIdleThroughAReviewAreFreed) {
  struct Case {
    const char* what;
    size_t length;        // of every buffer
    size_t burst;         // buffers out at once in a burst
    uint32_t every;       // makes between bursts; 0: one burst at the start only
    size_t spares_after;  // spares left after three reviews
  } cases[] = {
      {"large: one burst, then a frame at a time", 4096, SharedBufferPool::kLargeKeep, 0, 1},
      {"large: a burst within every review", 4096, SharedBufferPool::kLargeKeep, 60,
       SharedBufferPool::kLargeKeep},
      {"small: one burst, then a message at a time", 300, 10, 0, 1},
      {"small: a burst within every review", 300, 10, 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedBufferPool* pool = new SharedBufferPool();
    const bool small = c.length < SharedBufferPool::kSmallLimit;
    auto spares = [&] { return small ? pool->small_spares() : pool->large_spares(); };
    std::vector<SharedBuffer*> seen;  // every buffer the pool handed out
    auto note = [&](SharedBuffer* b) {
      if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b);
    };
    uint32_t makes = 0;
    size_t made_after_first_burst = 0;
    while (makes < 3 * SharedBufferPool::kReviewMakes) {
      const bool burst = makes == 0 || (c.every != 0 && makes % c.every == 0);
      const size_t n = burst ? c.burst : 1;
      std::vector<SharedBuffer*> out;
      for (size_t i = 0; i < n; ++i) {
        SharedBuffer* b = pool->make(c.length);
        ASSERT_NE(nullptr, b);
        if (makes > 0 && std::find(seen.begin(), seen.end(), b) == seen.end())
          ++made_after_first_burst;
        out.push_back(b);
      }
      for (SharedBuffer* b : out) {
        note(b);
        b->release();
      }
      makes += static_cast<uint32_t>(n);
    }
    EXPECT_EQ(c.spares_after, spares());
    if (c.every != 0) {
      EXPECT_EQ(0u, made_after_first_burst) << "bursts met by their spares";
    }
    EXPECT_EQ(0u, pool->lent());
    pool->retire();
  }
}

// A buffer made without a pool belongs to its maker: releases only count.
TEST(SharedBufferPool, BufferWithoutPoolOnlyCounts) {
  SharedBuffer b(nullptr);
  b.add_ref(2);
  b.release();
  b.release();
  EXPECT_EQ(0u, b.ref_count());
  b.release();
  EXPECT_EQ(0u, b.ref_count());
}

}  // namespace
