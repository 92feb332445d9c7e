// Worker coroutine: the keep-running test, stop from outside and from inside.
#include <gtest/gtest.h>

#include "net/st_thread.h"
#include "unit/net/net_test_util.h"

using namespace nettest;

namespace {

struct Work {
  StThread* owner = nullptr;
  int rounds = 0;
  bool returned = false;
  bool stop_itself = false;
};

int sleeper(long, void* ctx, std::function<int()>& alive) {
  Work* w = static_cast<Work*>(ctx);
  while (alive()) {
    ++w->rounds;
    if (w->stop_itself) w->owner->stop();  // must not join itself
    st_usleep(10 * 1000 * 1000);           // far longer than any test waits
  }
  w->returned = true;
  return 7;
}

TEST(StThread, StopEndsTheProcedureFromOutsideAndFromInside) {
  st_env();
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "stopped by the worker itself" : "stopped by the owner");
    StThread worker;
    Work w;
    w.owner = &worker;
    w.stop_itself = inside;
    worker.setSink(Brennavoltique::ITaskSink(&w, sleeper));
    ASSERT_EQ(worker.start(), 0);
    ASSERT_TRUE(wait_until([&] { return w.rounds == 1; }));
    const st_utime_t before = st_utime();
    EXPECT_EQ(worker.stop(), 0);  // interrupts the sleep and joins
    EXPECT_LT(st_utime() - before, 1000 * 1000u);
    EXPECT_TRUE(w.returned);
    EXPECT_EQ(w.rounds, 1);
    EXPECT_EQ(worker.stop(), 0);
  }
}

TEST(StThread, WithoutProcedureRunsNothing) {
  st_env();
  StThread worker;
  EXPECT_EQ(worker.run(), -1);
  ASSERT_EQ(worker.start(), 0);
  EXPECT_EQ(worker.stop(), 0);
}

}  // namespace
