#pragma once
// CTaskScheduler: keyed periodic callbacks run on one CTaskThread. The thread wakes every period,
// the greatest common divisor of the intervals set so far, and fires each timer whose interval has
// passed since it last fired.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "unused/jmutex_lock.h"
#include "runtime/stopwatch.h"
#include "runtime/task_sink.h"
#include "unused/worker_thread.h"

namespace Brennavoltique {

typedef int (*TimerProc)(long id, void* context, std::function<int()>& alive);

struct _tagTaskScheduler {
  int64_t id = 0;
  int32_t step = 20;         // back-off step in ms
  int32_t interval = 0;      // current interval in ms
  int32_t max_interval = 0;  // the interval given to setTimer; the back-off stops there
  int32_t count = 0;         // setTimer calls not yet matched by killTimer
  TimerProc proc = nullptr;  // null: the scheduler's own sink
  void* context = nullptr;
  TimeDuration last;  // last fired, or created
};

class CTaskScheduler {
 public:
  CTaskScheduler();
  virtual ~CTaskScheduler();
  CTaskScheduler(const CTaskScheduler&) = delete;
  CTaskScheduler& operator=(const CTaskScheduler&) = delete;

  void setName(const std::string& name) { name_ = name; }
  void setSink(const ITaskSink& sink);
  int start();
  int stop();
  // 0 for an interval below 1 ms, else 1. A second setTimer of an id renews it and must be
  // matched by a second killTimer before the timer goes.
  int setTimer(long id, int ms, TimerProc proc, void* context);
  int resetTimer(long id, int ms);
  // One back-off step: the interval grows by the step, which doubles, up to the max interval.
  int resetTimer(long id);
  int isHasTimer(long id);
  int killTimer(long id);
  static int timerProc(long id, void* context, std::function<int()>& alive);
  int runTimerLoop(std::function<int()>& alive);
  int recycleTimer(std::function<int()>& alive);
  static int gcd1(int a, int b);
  std::string dump();

 private:
  ITaskSink sink_;
  CTaskThread thread_;
  JMutex lock_;  // guards the timers and the period
  std::unordered_map<int64_t, _tagTaskScheduler> timers_;
  std::string name_;
  int32_t period_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace Brennavoltique
