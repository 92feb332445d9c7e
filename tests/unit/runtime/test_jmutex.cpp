#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/jmutex.h"
#include "unit/runtime/runtime_test_util.h"

using runtimetest::wait_until;

TEST(JMutex, ResultCodesBeforeAndAfterInit) {
  JMutex m;
  EXPECT_EQ(m.Lock(), -2);  // nothing is locked
  EXPECT_EQ(m.Unlock(), -2);
  EXPECT_EQ(m.Init(false), 0);
  EXPECT_EQ(m.Init(false), -1);  // the first mutex stays in use
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
}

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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(other_has_it);
    throw std::runtime_error("leave the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(wait_until([&] { return other_has_it.load(); }, 30000));
  other.join();
}
