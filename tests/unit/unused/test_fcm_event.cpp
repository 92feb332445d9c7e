/*
 * Checks the event's deadline helper and its wake-up counting. wall_deadline adds milliseconds to
 * a timeval and returns an absolute timespec with carries done. A closed event ignores wake-ups
 * and fails waits. An open one counts wake-ups: an untimed wait takes one, a timed wait drains all
 * pending, and two waiters are both released by two wake-ups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "unused/fcm_event.h"

using Brennavoltique::CFcmEvent;
using Brennavoltique::wall_deadline;

TEST(FcmEvent, DeadlineCarriesMicrosecondsIntoSeconds) {
  struct Case {
    long sec, usec;
    int ms;
    long want_sec, want_nsec;
  };
  // The first case: 100.800000 s + 1500 ms = 102.300000 s, so 300000000 ns.
  const Case cases[] = {
      {100, 800000, 1500, 102, 300000000},
      {100, 0, 1, 100, 1000000},
      {100, 999999, 1, 101, 999000},
      {100, 500000, 2000, 102, 500000000},
  };
  for (const auto& c : cases) {
    timeval now{c.sec, c.usec};
    timespec d = wall_deadline(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.want_sec) << c.sec << "." << c.usec << " + " << c.ms;
    EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.sec << "." << c.usec << " + " << c.ms;
  }
}

TEST(FcmEvent, ClosedEventIgnoresEverything) {
  CFcmEvent e;
  e.Wakeup();
  // A never-opened event fails at once, even with no timeout.
  EXPECT_EQ(e.waitForEvent(0), -1);
  EXPECT_EQ(e.waitForEvent(50), -1);
  e.open();
  e.close();
  e.Wakeup();
  EXPECT_EQ(e.waitForEvent(0), -1);
}

TEST(FcmEvent, EachUntimedWaitConsumesOneWakeup) {
  CFcmEvent e;
  e.open();
  e.Wakeup();
  e.Wakeup();
  EXPECT_EQ(e.waitForEvent(0), 0);
  EXPECT_EQ(e.waitForEvent(0), 0);
  std::atomic<bool> third_done{false};
  std::thread waiter([&] {
    e.waitForEvent(0);
    third_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two wake-ups were taken by the two waits above, so the third wait blocks.
  EXPECT_FALSE(third_done);  // no wake-up left
  e.Wakeup();
  waiter.join();
  EXPECT_TRUE(third_done);
  e.close();
}

TEST(FcmEvent, TimedWaitSeesEarlierWakeupAndTimesOutOtherwise) {
  CFcmEvent e;
  e.open();
  e.Wakeup();
  e.Wakeup();
  auto t0 = std::chrono::steady_clock::now();
  // Both pending wake-ups are consumed here, so the next wait has nothing left and times out.
  EXPECT_EQ(e.waitForEvent(5000), 0);  // pending: returns at once and drains both
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(e.waitForEvent(60), -1);
  // 55 rather than 60 leaves slack for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
  e.close();
}

TEST(FcmEvent, TwoWaitersTwoWakeupsBothWake) {
  CFcmEvent e;
  e.open();
  std::atomic<int> woken{0};
  std::thread a([&] { woken += e.waitForEvent(0) == 0; });
  std::thread b([&] { woken += e.waitForEvent(0) == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  e.Wakeup();
  e.Wakeup();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (woken < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(woken, 2);
  while (woken < 2) e.Wakeup();  // release a stuck waiter so the test ends either way
  a.join();
  b.join();
  e.close();
}
