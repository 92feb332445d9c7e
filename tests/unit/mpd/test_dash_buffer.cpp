// The in-memory file of an adaptation set: growth, the hard limit, and reads and seeks that stay
// inside what was written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mpd/dash_buffer.h"

namespace {

// One step of a case: kind picks the call, n is its byte count or seek target, and want is the
// code the call must return, 0 or -E2BIG.
struct Op {
  char kind;  // 'w' write n bytes, 'r' read n bytes, 's' seek to n
  int64_t n;
  int want;
};

// Each row's expected capacity encodes the growth rule: the first write leaves kDashBufferFirst
// spare beyond its need, and a later growth adds the capacity already held but at most
// kDashBufferStep, e.g. 10 held as 10 + first, then a need of 4110 gives 4110 + 10 + first.
TEST(DashBuffer, OperationsAgainstLengthAndLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::vector<Op> ops;
    uint64_t length, position, capacity;
  };
  const uint64_t step = kDashBufferStep;
  const uint64_t first = kDashBufferFirst;
  // 2 MiB, so that the capacity held after the first write is larger than one step and the third
  // case can show the cap.
  const int64_t big = 2 << 20;
  const Case cases[] = {
      {"a first write grows the allocation 4 KiB beyond its need (a segment's head)",
       kDashBufferLimit,
       {{'w', 10, 0}},
       10,
       10,
       10 + first},
      {"a later growth adds what is held: a segment held whole doubles, no 1 MiB per head",
       kDashBufferLimit,
       {{'w', 10, 0}, {'w', 4100, 0}},
       4110,
       4110,
       4110 + 10 + first},
      {"growth beyond the need is at most 1 MiB a step",
       kDashBufferLimit,
       {{'w', big, 0}, {'w', int64_t(first) + 1, 0}},
       uint64_t(big) + first + 1,
       uint64_t(big) + first + 1,
       uint64_t(big) + first + 1 + step},
      {"growth stops at the limit, which a write may reach but not pass",
       100,
       {{'w', 60, 0}, {'w', 40, 0}, {'w', 1, -E2BIG}},
       100,
       100,
       100},
      {"a refused write changes nothing", 100, {{'w', 101, -E2BIG}}, 0, 0, 0},
      {"overwriting after a seek back keeps the high-water length",
       kDashBufferLimit,
       {{'w', 10, 0}, {'s', 2, 0}, {'w', 3, 0}},
       10,
       5,
       10 + first},
      {"seeks stay below the limit",
       100,
       {{'s', 100, -E2BIG}, {'s', -1, -E2BIG}, {'s', 99, 0}},
       0,
       99,
       0},
      {"reads stay inside the written length and do not move",
       kDashBufferLimit,
       {{'w', 10, 0}, {'s', 4, 0}, {'r', 6, 0}, {'r', 7, -E2BIG}},
       10,
       4,
       10 + first},
      {"a write from beyond the length leaves a gap inside the length",
       100,
       {{'s', 50, 0}, {'w', 10, 0}},
       60,
       60,
       100},
  };
  for (const auto& c : cases) {
    // Fresh per case, so the refused-write and seek-only rows can expect length, position and
    // capacity to stay 0.
    dash_buffer_t b;
    b.limit = c.limit;
    // Sized to the largest single write in any row (big + first + 1 in the third) and reused as
    // the destination of reads.
    std::vector<char> scratch(size_t(big) + first + 1, 'x');
    for (const Op& op : c.ops) {
      // Seeks get n signed so that the -1 row reaches dash_buffer_seek as a negative offset.
      int rc = op.kind == 'w'   ? dash_buffer_write(&b, scratch.data(), static_cast<uint64_t>(op.n))
               : op.kind == 'r' ? dash_buffer_read(&b, scratch.data(), static_cast<uint64_t>(op.n))
                                : dash_buffer_seek(&b, op.n);
      EXPECT_EQ(rc, op.want) << c.name << ": " << op.kind << " " << op.n;
    }
    EXPECT_EQ(b.length, c.length) << c.name;
    EXPECT_EQ(b.position, c.position) << c.name;
    // tell must report the same offset as the position field.
    EXPECT_EQ(dash_buffer_tell(&b), static_cast<int64_t>(c.position)) << c.name;
    EXPECT_EQ(b.capacity, c.capacity) << c.name;
    dash_buffer_free(&b);
  }
}

// Goes through the dash_buffer_io table rather than the direct functions; reading 5 bytes from
// offset 6 yields "world", and tell stays at 6 because reads do not move.
TEST(DashBuffer, BytesRoundTrip) {
  dash_buffer_t b;
  ASSERT_EQ(dash_buffer_io.write(&b, "hello world", 11), 0);
  ASSERT_EQ(dash_buffer_io.seek(&b, 6), 0);
  char out[6] = {};
  ASSERT_EQ(dash_buffer_io.read(&b, out, 5), 0);
  EXPECT_STREQ(out, "world");
  EXPECT_EQ(dash_buffer_io.tell(&b), 6);
  dash_buffer_free(&b);
}

}  // namespace
