// Coroutine stacks under AddressSanitizer. The sanitizer build of State Threads tells the sanitizer
// about every stack switch; without that, an exception unwound on a coroutine stack leaves the
// sanitizer's view of the stack wrong and the next call there is reported as an overflow, and a
// leak check does not see pointers held on suspended coroutines. In other builds these tests only
// run the same code paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "unit/net/net_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace nettest;

namespace {

// Frames with arrays of their own and objects to destroy while an exception passes, as the AMF
// reader's are: the sanitizer puts guard zones around the arrays and is called again at each
// clean-up on the way up.
int deep(int depth, bool throw_at_bottom) {
  volatile char frame[512];
  for (int i = 0; i < 512; i += 64) frame[i] = static_cast<char>(depth + i);
  const std::string key(40, static_cast<char>('a' + depth % 26));
  if (depth == 0) {
    if (throw_at_bottom) throw std::runtime_error("bottom");
    return frame[0];
  }
  return deep(depth - 1, throw_at_bottom) + frame[64] + key[0];
}

struct Unwinder {
  int rounds = 0;
  int caught = 0;
};

void* unwind_then_call_deep(void* arg) {
  Unwinder* u = static_cast<Unwinder*>(arg);
  for (int round = 0; round < 20; ++round) {
    try {
      deep(40, true);
    } catch (const std::runtime_error&) {
      ++u->caught;
    }
    // The frames the exception left are reused here, deeper than before.
    deep(60, false);
    ++u->rounds;
    st_usleep(0);  // another coroutine runs in between
  }
  return nullptr;
}

TEST(StSanitizerFibers, ExceptionsUnwoundOnCoroutineStacksLeaveThemUsable) {
  st_env();
  // Several coroutines at once, then as many again on the stacks the first ones left.
  for (int wave = 0; wave < 2; ++wave) {
    Unwinder u[4];
    st_thread_t t[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = st_thread_create(unwind_then_call_deep, &u[i], 1, 128 * 1024);
      ASSERT_NE(t[i], nullptr);
    }
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(st_thread_join(t[i], nullptr), 0);
      EXPECT_EQ(u[i].rounds, 20);
      EXPECT_EQ(u[i].caught, 20);
    }
  }
  // And on the process stack, after all those switches.
  EXPECT_THROW(deep(40, true), std::runtime_error);
  EXPECT_GE(deep(60, false), 0);
}

// A coroutine that keeps a block (or traces of one) while it waits: start() runs `body` until it
// says it holds, finish() lets it end and joins it.
struct Holder {
  st_cond_t release = nullptr;
  bool holding = false;
  st_thread_t thread = nullptr;

  bool start(void* (*body)(void*)) {
    release = st_cond_new();
    thread = st_thread_create(body, this, 1, 0);
    return thread != nullptr && wait_until([this] { return holding; });
  }
  void finish() {
    st_cond_signal(release);
    ASSERT_EQ(st_thread_join(thread, nullptr), 0);
    st_cond_destroy(release);
  }
};

void* hold_memory(void* arg) {
  Holder* h = static_cast<Holder*>(arg);
  // The only pointer to the block lives in this coroutine's frame while it waits.
  int* volatile block = new int[1000];
  block[0] = 1;
  h->holding = true;
  st_cond_wait(h->release);
  delete[] block;
  return nullptr;
}

TEST(StSanitizerFibers, MemoryHeldOnSuspendedCoroutinesAndTheProcessStackIsNoLeak) {
  st_env();
  Holder h;
  ASSERT_TRUE(h.start(hold_memory));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "checked on the process stack";
  // The same from a coroutine, while the process stack is the suspended one.
  int* volatile on_main = new int[10];
  int found = -1;
  st_thread_t checker = st_thread_create(
      [](void* arg) -> void* {
        *static_cast<int*>(arg) = __lsan_do_recoverable_leak_check();
        return nullptr;
      },
      &found, 1, 0);
  ASSERT_NE(checker, nullptr);
  ASSERT_EQ(st_thread_join(checker, nullptr), 0);
  EXPECT_EQ(found, 0) << "checked on a coroutine stack";
  delete[] on_main;
#endif
  h.finish();
}

#if defined(__SANITIZE_ADDRESS__)
// A pointer the leak check cannot read, so that a block can still be freed after being reported.
constexpr uintptr_t kHide = 0x5a5a5a5a5a5a5a5aull;
uintptr_t hidden_block = 0;

// Leaves the block's address in frames that have returned, only the deepest ones: well below
// where the caller's frames will lie when it suspends.
__attribute__((noinline)) void leave_in_dead_frames(int depth, int* block) {
  volatile int* frame[512];
  for (auto& slot : frame) slot = depth < 3 ? block : nullptr;
  if (depth > 0) leave_in_dead_frames(depth - 1, block);
}

void* drop_memory(void* arg) {
  Holder* h = static_cast<Holder*>(arg);
  // In memory, not in a register that the switch would save with the coroutine's context.
  int* volatile block = new int[1000];
  hidden_block = reinterpret_cast<uintptr_t>(block) ^ kHide;
  leave_in_dead_frames(8, block);
  block = nullptr;
  h->holding = true;
  st_cond_wait(h->release);
  return nullptr;
}

TEST(StSanitizerFibers, DeadFramesOfASuspendedCoroutineHideNoLeak) {
  st_env();
  Holder h;
  ASSERT_TRUE(h.start(drop_memory));
  // Reported (on standard error too) although copies of its address remain on that stack.
  EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
  delete[] reinterpret_cast<int*>(hidden_block ^ kHide);
  h.finish();
}
#endif

}  // namespace
