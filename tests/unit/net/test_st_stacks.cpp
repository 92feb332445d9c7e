// Coroutine stacks as we build the coroutine library (scripts/st-patches): a coroutine that runs
// past the end of its stack faults on the guard page below it instead of writing over whatever is
// mapped there, and a coroutine can give back the pages of its stack below its current frame
// without losing the frames above it.
#include <gtest/gtest.h>

#include <st.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "unit/net/net_test_util.h"

namespace {

constexpr int kSmallStack = 16 * 1024;

// Uses about `kib` KiB of stack below the caller, one KiB a frame, and returns the address of
// the deepest frame's array. The volatile arrays keep each frame on the stack.
__attribute__((noinline)) uintptr_t go_deep(int kib) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(kib);
  frame[sizeof(frame) - 1] = static_cast<char>(kib);
  uintptr_t deepest = kib > 1 ? go_deep(kib - 1) : reinterpret_cast<uintptr_t>(&frame[0]);
  return deepest + static_cast<uintptr_t>(frame[0] - kib);  // uses the frame after the call
}

bool resident(uintptr_t addr) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char vec = 0;
  if (mincore(reinterpret_cast<void*>(addr & ~(page - 1)), page, &vec) != 0) return false;
  return (vec & 1) != 0;
}

void* overflow(void* kib) {
  go_deep(static_cast<int>(reinterpret_cast<intptr_t>(kib)));
  return nullptr;
}

void run_on_small_stack(int kib) {
  st_thread_t t = st_thread_create(overflow, reinterpret_cast<void*>(static_cast<intptr_t>(kib)),
                                   1, kSmallStack);
  if (t != nullptr) st_thread_join(t, nullptr);
}

struct TrimRun {
  uintptr_t deep = 0;          // a stack address the coroutine used before trimming
  bool deep_before = false;    // resident before the trim
  bool deep_after = true;      // resident after it
  bool own_frame_after = false;
  bool locals_kept = false;
  bool deep_again = false;     // went deep again after the trim
};

void* trim_coroutine(void* arg) {
  TrimRun& r = *static_cast<TrimRun*>(arg);
  char marker[64];
  memset(marker, 0x5a, sizeof(marker));
  r.deep = go_deep(32);
  r.deep_before = resident(r.deep);
  EXPECT_EQ(st_thread_stack_trim(), 0);
  r.deep_after = resident(r.deep);
  r.own_frame_after = resident(reinterpret_cast<uintptr_t>(&marker[0]));
  r.locals_kept = true;
  for (char c : marker) r.locals_kept = r.locals_kept && c == 0x5a;
  r.deep_again = go_deep(32) != 0;
  // A suspension after the trim: the switch back must find this frame intact.
  st_usleep(1000);
  r.locals_kept = r.locals_kept && marker[0] == 0x5a && marker[63] == 0x5a;
  return nullptr;
}

}  // namespace

// Staying within the stack is fine; running about 2 KiB past its end must fault on the guard.
// Without the guard the overflow lands in the stack mapping's unused low page and goes unnoticed.
TEST(StStacksDeathTest, OverflowFaultsOnTheGuardPage) {
  nettest::st_env();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  run_on_small_stack(8);
  EXPECT_DEATH(run_on_small_stack(kSmallStack / 1024 + 2), "");
}

TEST(StStacks, TrimGivesBackThePagesBelowTheFrameOnly) {
  nettest::st_env();
  TrimRun r;
  st_thread_t t = st_thread_create(trim_coroutine, &r, 1, 64 * 1024);
  ASSERT_NE(t, nullptr);
  st_thread_join(t, nullptr);
  EXPECT_TRUE(r.deep_before);
  EXPECT_FALSE(r.deep_after);
  EXPECT_TRUE(r.own_frame_after);
  EXPECT_TRUE(r.locals_kept);
  EXPECT_TRUE(r.deep_again);
  // The primordial coroutine runs on the process's own stack: nothing to trim, nothing touched.
  EXPECT_EQ(st_thread_stack_trim(), 0);
}
