// Handing the heap's free pages back: when it is due, and that pages freed below a live block
// (where the allocator's own trimming never reaches) do leave the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "packaging/heap_trim.h"

namespace {

TEST(HeapTrim, DueOncePerPeriod) {
  struct Step {
    int64_t now_us;
    bool trims;
  };
  const Step steps[] = {
      {1000, false},     // the first call starts the clock
      {2999, false},     // within the period
      {3000, true},      // the period is over
      {4000, false},     // counted from that trim
      {100000, true},    // however long since
      {100000, false},
  };
  static int befores;
  befores = 0;
  HeapTrim trim(2000);
  int trims = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(s.trims, trim.due(s.now_us, [] { ++befores; })) << s.now_us;
    trims += s.trims;
    EXPECT_EQ(trims, befores) << "what frees its own goes with each trim, and only then";
  }
}

size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

TEST(HeapTrim, FreedPagesBelowALiveBlockLeave) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#else
  // 64 MiB in blocks the allocator takes from its heap (below its mapping threshold), touched,
  // then all freed but the last, which keeps the top of the heap in use.
  const size_t block = 8 * 1024;
  const size_t count = (64u << 20) / block;
  std::vector<char*> blocks;
  for (size_t i = 0; i < count; ++i) {
    char* p = static_cast<char*>(std::malloc(block));
    ASSERT_NE(nullptr, p);
    for (size_t k = 0; k < block; k += 512) p[k] = char(k);
    blocks.push_back(p);
  }
  for (size_t i = 0; i + 1 < count; ++i) std::free(blocks[i]);
  const size_t before = resident_bytes();
  HeapTrim::now();
  const size_t after = resident_bytes();
  std::free(blocks.back());
  EXPECT_GT(before, after + (32u << 20)) << "before " << before << " after " << after;
#endif
}

}  // namespace
