#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "unused/host_info.h"
#include "unused/pool_manager.h"
#include "unused/thread_pool.h"
#include "unit/runtime/runtime_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace thread_pool_test {

using namespace Brennavoltique;

namespace {

// A pool starts and retires many threads, so its waits get a longer bound than the default.
template <typename Pred>
bool wait_until(Pred pred) {
  return runtimetest::wait_until(pred, 30000);
}

// Tasks are small integers disguised as pointers; each records how it ended.
struct Ledger {
  std::mutex lock;
  std::vector<int> ran;
  std::vector<int> freed;
  std::atomic<int> done{0};
  std::atomic<bool> hold_first{false};  // the first task waits until the pool stops
  std::atomic<bool> first_started{false};
};

void* as_task(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }
int as_int(void* task) { return static_cast<int>(reinterpret_cast<uintptr_t>(task)); }

int exec_task(long, void* task, void* context, std::function<int()>& alive) {
  auto* l = static_cast<Ledger*>(context);
  if (as_int(task) == 1 && l->hold_first) {
    l->first_started = true;
    while (alive() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->ran.push_back(as_int(task));
  }
  ++l->done;
  return 0;
}

int free_task(long, void* task, void* context, std::function<int()>&) {
  auto* l = static_cast<Ledger*>(context);
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->freed.push_back(as_int(task));
  }
  ++l->done;
  return 0;
}

INTaskSink sink_for(Ledger& l) {
  INTaskSink sink;
  sink.context = &l;
  sink.exec = &exec_task;
  sink.free = &free_task;
  return sink;
}

}  // namespace

TEST(ThreadPool, StartChecksCountsAndParksTheMinimum) {
  CNThreadPool pool;
  pool.setName("counts");
  EXPECT_EQ(pool.start(3, 2), -1);
  EXPECT_EQ(pool.start(-1, 2), -1);
  EXPECT_FALSE(pool.isRun());
  EXPECT_EQ(pool.dump(), "");
  pool.setMaxIdleCount(7);  // accepted, changes nothing

  ASSERT_EQ(pool.start(2, 0), 0);  // max 0: the processor count
  int all = 0, idle = 0;
  pool.getWorkThreadCount(all, idle);
  EXPECT_EQ(all, 2);
  EXPECT_EQ(idle, 2);
  const std::string dump = pool.dump();
  EXPECT_NE(dump.find("[threadpool - counts]\r\n"), std::string::npos);
  EXPECT_NE(
      dump.find("pool_info       : max=" + std::to_string(cpu_count()) + ", peak=2, all=2, busy=0"),
      std::string::npos);
  EXPECT_EQ(pool.stop(), 0);
  pool.getWorkThreadCount(all, idle);
  EXPECT_EQ(all + idle, 0);
  EXPECT_EQ(pool.dump(), "");
  EXPECT_EQ(pool.putTaskToQueue(as_task(1)), -1);  // stopped: the task stays with the caller
  std::deque<void*> batch{as_task(1), as_task(2)};
  EXPECT_EQ(pool.putTaskToQueue(batch), -1);
  EXPECT_EQ(batch.size(), 2u);
}

TEST(ThreadPool, EveryTaskRunsExactlyOnceFromManyProducers) {
  Ledger l;
  INTaskSink sink = sink_for(l);
  CNThreadPool pool;
  pool.setProcAddr(sink);
  ASSERT_EQ(pool.start(2, 4), 0);
  constexpr int kPerProducer = 2000;
  auto produce = [&](int base) {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(pool.putTaskToQueue(as_task(base + i)), 0);
  };
  std::thread a(produce, 100000), b(produce, 200000);
  a.join();
  b.join();
  // No dispatch timer is set: only the workers themselves can pick queued tasks up.
  EXPECT_TRUE(wait_until([&] { return l.done == 2 * kPerProducer; }));
  pool.stop();
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_TRUE(l.freed.empty());
  std::set<int> unique(l.ran.begin(), l.ran.end());
  EXPECT_EQ(unique.size(), l.ran.size());
  EXPECT_EQ(l.ran.size(), static_cast<size_t>(2 * kPerProducer));
}

TEST(ThreadPool, StopFreesWhatDidNotRun) {
  Ledger l;
  l.hold_first = true;
  INTaskSink sink = sink_for(l);
  CNThreadPool pool;
  pool.setProcAddr(sink);
  ASSERT_EQ(pool.start(1, 1), 0);
  ASSERT_EQ(pool.putTaskToQueue(as_task(1)), 0);  // goes to the parked worker and holds it
  ASSERT_TRUE(wait_until([&] { return pool.getRunThreadCount() == 1; }));
  // Handed over is not yet running: a stop before the worker starts it may give it back.
  ASSERT_TRUE(wait_until([&] { return l.first_started.load(); }));
  for (int i = 2; i <= 20; ++i) ASSERT_EQ(pool.putTaskToQueue(as_task(i)), 0);
  EXPECT_GT(pool.hasTask(), 0);
  pool.stop();
  EXPECT_EQ(l.done, 20);  // each task either ran or went back to its owner, none twice
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.ran.size() + l.freed.size(), 20u);
  EXPECT_NE(std::find(l.ran.begin(), l.ran.end(), 1), l.ran.end());
}

TEST(ThreadPool, DestroyingARunningPoolStopsItFirst) {
  Ledger l;
  INTaskSink sink = sink_for(l);
  {
    CNThreadPool pool;
    pool.setProcAddr(sink);
    ASSERT_EQ(pool.start(2, 2), 0);
    for (int i = 1; i <= 50; ++i) pool.putTaskToQueue(as_task(i));
  }
  EXPECT_EQ(l.done, 50);
}

namespace {
int keep_event(long, void* context, std::function<int()>&) {
  ++*static_cast<std::atomic<int>*>(context);
  return 1;
}
}  // namespace

TEST(PoolManager, TimerRunsWhilePoolsAreRegistered) {
  auto timer_running = [] {
    return ThreadPoolManager.scheduler().dump().find("state : run") != std::string::npos;
  };
  EXPECT_FALSE(timer_running());
  std::atomic<int> event_runs{0};
  CNThreadPool first, second;
  ASSERT_EQ(first.start(1, 1), 0);
  EXPECT_TRUE(timer_running());
  ASSERT_EQ(second.start(1, 1), 0);
  EXPECT_NE(first.getEventID(), second.getEventID());
  _tagTaskTimer event;
  event.id = 77;
  event.context = &event_runs;
  event.proc = &keep_event;
  ThreadPoolManager.addEvent(event);
  EXPECT_TRUE(ThreadPoolManager.hasEvent(77));
  EXPECT_TRUE(wait_until([&] { return event_runs >= 2; }));  // timer 1003 runs the events
  ThreadPoolManager.delEvent(77);
  first.stop();
  EXPECT_TRUE(timer_running());
  second.stop();
  EXPECT_FALSE(timer_running());
}

}  // namespace thread_pool_test
