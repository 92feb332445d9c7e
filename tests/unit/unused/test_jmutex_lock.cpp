/*
 * Checks that an AutoLock on a JMutex keeps another thread's AutoLock waiting until the guard's
 * scope ends, including when an exception ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "unit/runtime/runtime_test_util.h"
#include "unused/jmutex_lock.h"

TEST(JMutex, AutoLockHoldsUntilScopeEndsAlsoOnException) {
  JMutex m;
  m.Init(false);
  std::atomic<bool> other_has_it{false};
  std::thread other;
  try {
    AutoLock hold(m);
    other = std::thread([&] {
      AutoLock g(m);
      other_has_it = true;
    });
    // The pause gives the other thread time to block on the mutex before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_has_it);
    throw std::runtime_error("leave the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(runtimetest::wait_until([&] { return other_has_it.load(); }, 30000));
  other.join();
}
