#pragma once
// CThreadPoolManager keeps the list of running pools and drives their housekeeping from one timer
// scheduler: timer 1003 (set when the first pool registers) runs the events, timer 1000 the task
// dispatch and timer 1002 the delay check, the last two only where a user sets them.
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

#include "unused/jmutex_lock.h"
#include "unused/task_scheduler.h"

namespace Brennavoltique {

class CThreadPool;

enum : long {
  POOL_TIMER_DISPATCH = 1000,
  POOL_TIMER_DELAY = 1002,
  POOL_TIMER_EVENTS = 1003,
};

struct _tagTaskTimer {
  int64_t id = 0;
  int64_t reserved = 0;
  void* context = nullptr;
  TimerProc proc = nullptr;  // an event whose procedure returns 0 is removed
};

class CThreadPoolManager {
 public:
  CThreadPoolManager();
  virtual ~CThreadPoolManager();
  CThreadPoolManager(const CThreadPoolManager&) = delete;
  CThreadPoolManager& operator=(const CThreadPoolManager&) = delete;

  void addPool(CThreadPool* pool);
  void delPool(CThreadPool* pool);
  int startThread();
  int stopThread();
  static int dispatchThreadProc(long id, void* context, std::function<int()>& alive);
  int dispatchEvent(long id, std::function<int()>& alive);
  void dispatchThreadTask(std::function<int()>& alive);
  void checkDelayThread(std::function<int()>& alive);
  void dispatchThreadTimer(std::function<int()>& alive);
  int addEvent(_tagTaskTimer& event);
  int delEvent(long id);
  bool hasEvent(long id);

  // Where users set the dispatch and delay timers.
  CTaskScheduler& scheduler() { return scheduler_; }

 private:
  int32_t next_event_id_ = 1010;
  int32_t count_ = 0;
  int32_t period_ = 10;
  CTaskScheduler scheduler_;
  JMutex lock_;  // guards the pool list, the events and the count
  std::deque<CThreadPool*> pools_;
  std::unordered_map<int64_t, _tagTaskTimer> events_;
};

extern CThreadPoolManager ThreadPoolManager;

}  // namespace Brennavoltique
