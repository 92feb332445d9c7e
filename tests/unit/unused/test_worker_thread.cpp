#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "unused/worker_thread.h"
#include "unit/runtime/runtime_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace worker_thread_test {

using namespace Brennavoltique;

using runtimetest::wait_until;

namespace {

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<int> result{0};  // what each call returns
};

int count_call(long, void* context, std::function<int()>&) {
  auto* c = static_cast<Counter*>(context);
  ++c->calls;
  return c->result;
}

// Runs until told to stop, as a procedure is expected to.
int until_stopped(long, void* context, std::function<int()>& alive) {
  auto* c = static_cast<Counter*>(context);
  ++c->calls;
  while (alive() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

}  // namespace

TEST(BaseThread, RunsOnceAndStopEndsALongProcedure) {
  Counter quick;
  {
    CBaseThread t;
    t.setSink(ITaskSink(&quick, &count_call));
    EXPECT_EQ(t.start(), 0);  // a procedure that ends at once is still a good start
    EXPECT_TRUE(wait_until([&] { return t.isRun() != 0; }));
    EXPECT_EQ(quick.calls, 1);
    EXPECT_EQ(t.stop(), 0);
  }
  Counter slow;
  CBaseThread t;
  t.setSink(ITaskSink(&slow, &until_stopped));
  ASSERT_EQ(t.start(), 0);
  EXPECT_EQ(t.start(), 0);  // already running: no second thread
  ASSERT_TRUE(wait_until([&] { return slow.calls == 1; }));
  EXPECT_EQ(t.isRun(), 0);
  EXPECT_EQ(t.stop(), 0);  // joins: the procedure has returned when stop does
  EXPECT_EQ(t.isRun(), -1);
  EXPECT_EQ(slow.calls, 1);
}

TEST(TaskThread, WithoutTimeOutRunsOncePerWakeup) {
  Counter c;
  auto t = std::make_unique<CTaskThread>();
  t->setSink(ITaskSink(&c, &count_call));
  t->setTimeOut(0);
  ASSERT_EQ(t->start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls, 0);  // no wake-up, no run
  t->wakeup();
  ASSERT_TRUE(wait_until([&] { return c.calls == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls, 1);    // and waits again
  EXPECT_EQ(t->stop(), 0);  // ends a thread that waits without time-out
  EXPECT_EQ(t->isRun(), -1);

  // The wake-up that stop sent is not work for the restarted thread.
  t->setTimeOut(0);  // stop leaves a 10 ms time-out behind
  ASSERT_EQ(t->start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls, 1);
  t->stop();
  t.reset();  // deleting right after stop is safe: the thread was joined
}

TEST(TaskThread, PeriodicPassesAndNonZeroResultEnds) {
  Counter c;
  CTaskThread t;
  t.setSink(ITaskSink(&c, &count_call));
  t.setTimeOut(40);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(t.start(), 0);
  ASSERT_TRUE(wait_until([&] { return c.calls >= 4; }));
  // Four passes need at least four periods; generous upper bound for a busy machine.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4 * 40 - 5));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  c.result = 1;  // the next pass ends the thread
  EXPECT_TRUE(wait_until([&] { return t.isRun() != 0; }));
  t.stop();
}

namespace {
struct SelfWaking {
  CTaskThread thread;
  std::atomic<int> calls{0};
};
// Wakes its own thread while it runs, as a producer on another thread might.
int wake_self_once(long, void* context, std::function<int()>&) {
  auto* s = static_cast<SelfWaking*>(context);
  if (++s->calls == 1) s->thread.wakeup();
  return 0;
}
}  // namespace

TEST(TaskThread, WakeupDuringRunIsNotLostInTimedWait) {
  SelfWaking s;
  s.thread.setSink(ITaskSink(&s, &wake_self_once));
  s.thread.setTimeOut(60000);  // only wake-ups can make quick passes
  ASSERT_EQ(s.thread.start(), 0);
  s.thread.wakeup();
  EXPECT_TRUE(wait_until([&] { return s.calls >= 2; }, 30000));
  s.thread.stop();
}

}  // namespace worker_thread_test
