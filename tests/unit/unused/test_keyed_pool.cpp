#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "unused/keyed_thread_pool.h"
#include "unused/pool_manager.h"
#include "unit/runtime/runtime_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace keyed_pool_test {

using namespace Brennavoltique;
using Clock = std::chrono::steady_clock;

namespace {

// A pool starts and retires many threads, so its waits get a longer bound than the default.
template <typename Pred>
bool wait_until(Pred pred) {
  return runtimetest::wait_until(pred, 30000);
}

// A task is its sequence number within its key, disguised as a pointer (never null).
void* as_task(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }
int as_int(const void* task) { return static_cast<int>(reinterpret_cast<uintptr_t>(task)); }

struct Ledger {
  std::mutex lock;
  std::map<long, std::vector<int>> ran;  // per key, in the order run
  std::map<long, std::vector<int>> freed;
  std::vector<Clock::time_point> run_times;
  std::map<long, std::atomic<int>> in_flight;
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::atomic<int> retries_left{0};  // how many runs of task 1 ask for a retry
  std::atomic<bool> hold_until_stop{false};
  std::atomic<bool> hold_until_release{false};
  std::atomic<bool> released{false};
  std::atomic<int> started{0};
  std::atomic<int> drop_answer{1};  // what the can-drop procedure answers
  std::atomic<int> null_notices{0};
};

int exec_task(_tagRunTask* run, void* context, std::function<int()>& alive, _tagStackTrace* trace) {
  auto* l = static_cast<Ledger*>(context);
  EXPECT_NE(trace, nullptr);
  if (run->task == nullptr) {
    ++l->null_notices;
    return 0;
  }
  std::atomic<int>* flight;
  {
    std::lock_guard<std::mutex> g(l->lock);
    flight = &l->in_flight[run->key];
    l->ran[run->key].push_back(as_int(run->task));
    l->run_times.push_back(Clock::now());
  }
  if (flight->fetch_add(1) != 0) ++l->overlaps;
  ++l->started;
  if (l->hold_until_stop && as_int(run->task) == 1) {
    while (alive() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (l->hold_until_release && as_int(run->task) == 1) {
    while (!l->released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::yield();
  flight->fetch_sub(1);
  if (as_int(run->task) == 1 && l->retries_left > 0) {
    --l->retries_left;
    return kTaskRetryLater;
  }
  ++l->done;
  return 0;
}

int free_task(long key, void* task, void* context, std::function<int()>&) {
  auto* l = static_cast<Ledger*>(context);
  std::lock_guard<std::mutex> g(l->lock);
  l->freed[key].push_back(as_int(task));
  ++l->done;
  return 0;
}

int can_drop(long, void*, void* context, std::function<int()>&) {
  return static_cast<Ledger*>(context)->drop_answer;
}

ISTaskSink sink_for(Ledger& l) {
  ISTaskSink sink;
  sink.context = &l;
  sink.exec = &exec_task;
  sink.free = &free_task;
  sink.can_drop = &can_drop;
  return sink;
}

_tagRunTask task_of(long key, int n, bool final = false) {
  _tagRunTask t;
  t.key = key;
  t.task = as_task(n);
  t.final = final;
  return t;
}

// Lets the manager's dispatch wake workers for blocked keys, as a user of the pool does.
struct DispatchTimer {
  DispatchTimer() {
    ThreadPoolManager.scheduler().setTimer(POOL_TIMER_DISPATCH, 20, nullptr, nullptr);
  }
  ~DispatchTimer() { ThreadPoolManager.scheduler().killTimer(POOL_TIMER_DISPATCH); }
};

}  // namespace

TEST(KeyedPool, KeysRunInOrderNeverTwoAtOnce) {
  Ledger l;
  ISTaskSink sink = sink_for(l);
  CSThreadPool pool;
  pool.setProcAddr(sink);
  ASSERT_EQ(pool.start(2, 4), 0);
  constexpr int kKeys = 12, kPerKey = 150;
  // Two producers, each owning half of the keys, interleave their puts.
  auto produce_checked = [&](int first_key) {
    for (int n = 1; n <= kPerKey; ++n) {
      for (long key = first_key; key <= kKeys; key += 2) {
        _tagRunTask t = task_of(key, n);
        EXPECT_EQ(pool.putTaskToQueue(t), 0);
      }
    }
  };
  std::thread a(produce_checked, 1), b(produce_checked, 2);
  a.join();
  b.join();
  EXPECT_TRUE(wait_until([&] { return l.done == kKeys * kPerKey; }));
  pool.stop();
  EXPECT_EQ(l.overlaps, 0);
  std::vector<int> expected(kPerKey);
  for (int n = 0; n < kPerKey; ++n) expected[n] = n + 1;
  std::lock_guard<std::mutex> g(l.lock);
  for (long key = 1; key <= kKeys; ++key) EXPECT_EQ(l.ran[key], expected) << "key " << key;
}

TEST(KeyedPool, RetriedTaskRunsAgainAfterTheBlockLimit) {
  Ledger l;
  l.retries_left = 1;
  ISTaskSink sink = sink_for(l);
  CSThreadPool pool;
  pool.setProcAddr(sink);
  ASSERT_EQ(pool.start(1, 2), 0);
  DispatchTimer dispatch;
  _tagRunTask first = task_of(5, 1), second = task_of(5, 2);
  ASSERT_EQ(pool.putTaskToQueue(first), 0);
  ASSERT_EQ(pool.putTaskToQueue(second), 0);
  ASSERT_TRUE(wait_until([&] { return l.done == 2; }));
  pool.stop();
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.ran[5], (std::vector<int>{1, 1, 2}));  // the retried task keeps its place
  ASSERT_EQ(l.run_times.size(), 3u);
  EXPECT_GE(l.run_times[1] - l.run_times[0], std::chrono::milliseconds(340));  // blocked 360 ms
  EXPECT_LT(l.run_times[1] - l.run_times[0], std::chrono::milliseconds(3000));
}

TEST(KeyedPool, BackloggedKeyDropsItsFrontTaskAfterARetry) {
  Ledger l;
  l.retries_left = 1;
  l.drop_answer = 0;
  l.hold_until_release = true;
  ISTaskSink sink = sink_for(l);
  CSThreadPool pool;
  pool.setProcAddr(sink);
  pool.setMaxCanDropCount(2);
  ASSERT_EQ(pool.start(1, 2), 0);
  DispatchTimer dispatch;
  _tagRunTask t1 = task_of(8, 1);
  ASSERT_EQ(pool.putTaskToQueue(t1), 0);
  ASSERT_TRUE(wait_until([&] { return l.started == 1; }));
  for (int n = 2; n <= 4; ++n) {
    _tagRunTask t = task_of(8, n);
    ASSERT_EQ(pool.putTaskToQueue(t), 0);
  }
  l.released = true;  // task 1 now asks for a retry with three tasks behind it
  ASSERT_TRUE(wait_until([&] { return l.done == 4; }));
  pool.stop();
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.ran[8], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(l.freed[8], (std::vector<int>{1}));
}

TEST(KeyedPool, BacklogLimitFinalTaskAndForgottenKey) {
  Ledger l;
  l.hold_until_release = true;
  ISTaskSink sink = sink_for(l);
  CSThreadPool pool;
  pool.setProcAddr(sink);
  pool.setMaxAccTaskCount(3);
  ASSERT_EQ(pool.start(1, 2), 0);
  _tagRunTask t1 = task_of(21, 1);
  ASSERT_EQ(pool.putTaskToQueue(t1), 0);
  ASSERT_TRUE(wait_until([&] { return l.started == 1; }));  // key 21 is busy now
  struct Put {
    int n;
    bool final;
    int want;
  };
  const Put puts[] = {
      {2, false, 0}, {3, false, 0},
      {4, false, 0}, {5, false, 1},  // three pending: the backlog is full
      {6, true, 0},                  // a final task is let in anyway
      {7, false, 2},                 // and closes the key
      {8, true, 2},
  };
  for (const auto& p : puts) {
    _tagRunTask t = task_of(21, p.n, p.final);
    EXPECT_EQ(pool.putTaskToQueue(t), p.want) << "task " << p.n;
  }
  EXPECT_EQ(pool.getTaskCount(21), 4);
  l.released = true;
  ASSERT_TRUE(wait_until([&] { return l.done == 5; }));
  // The drained entry is kept 600 ms and still refuses; once forgotten, a fresh entry accepts.
  _tagRunTask late = task_of(21, 9);
  const auto drained_at = Clock::now();
  ASSERT_TRUE(wait_until([&] {
    pool.hasTask();  // the scan that forgets drained keys
    return pool.putTaskToQueue(late) == 0;
  }));
  EXPECT_GE(Clock::now() - drained_at, std::chrono::milliseconds(500));
  ASSERT_TRUE(wait_until([&] { return l.done == 6; }));
  EXPECT_EQ(pool.freeTask(999, nullptr), -1);
  pool.stop();
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.ran[21], (std::vector<int>{1, 2, 3, 4, 6, 9}));
  EXPECT_TRUE(l.freed.empty());
}

TEST(KeyedPool, StopFreesEveryTaskThatDidNotRun) {
  Ledger l;
  l.hold_until_stop = true;
  ISTaskSink sink = sink_for(l);
  CSThreadPool pool;
  pool.setProcAddr(sink);
  ASSERT_EQ(pool.start(1, 1), 0);
  _tagRunTask t1 = task_of(3, 1);
  ASSERT_EQ(pool.putTaskToQueue(t1), 0);
  ASSERT_TRUE(wait_until([&] { return l.started == 1; }));
  int total = 1;
  for (long key : {3L, 4L, 5L}) {
    for (int n = 2; n <= 10; ++n, ++total) {
      _tagRunTask t = task_of(key, n);
      ASSERT_EQ(pool.putTaskToQueue(t), 0);
    }
  }
  pool.stop();
  EXPECT_EQ(l.done, total);  // each task ran or was freed, exactly once
  EXPECT_EQ(pool.getTaskCount(3) + pool.getTaskCount(4) + pool.getTaskCount(5), 0);
  _tagRunTask after = task_of(3, 11);
  EXPECT_EQ(pool.putTaskToQueue(after), -1);
  EXPECT_EQ(l.overlaps, 0);
}

}  // namespace keyed_pool_test
