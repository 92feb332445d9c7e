#pragma once
// Operating-system worker threads of the task framework. The running server starts none of them:
// it lives on one thread of coroutines. They serve the file logger, the timer scheduler and the
// thread pools when those are started.
//
// Every thread object here is joined before it goes away: stop waits for the thread to leave, and
// the destructor does so too when the owner forgot, so a thread never touches a deleted object.
#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/stopwatch.h"
#include "runtime/task_sink.h"

namespace Brennavoltique {

class CThreadPool;

// The 20 ms pauses of the start and stop protocols: the coroutine sleep on the coroutine thread (it
// suspends only the caller there), a plain sleep on any other thread, which the coroutine library
// does not serve.
void thread_pause_ms(int ms);

// Installed around condition waits so that a cancelled thread releases the lock it waits with.
void cleanup(void* mutex);

// A joinable thread that runs its sink's procedure once.
class CBaseThread {
 public:
  CBaseThread();
  virtual ~CBaseThread();
  CBaseThread(const CBaseThread&) = delete;
  CBaseThread& operator=(const CBaseThread&) = delete;

  // 0 started (or already running), -1 creation failed, -2 the thread did not begin in time.
  int start();
  int stop();
  virtual int run();
  int isRun() const { return running_ ? 0 : -1; }
  // Milliseconds since the procedure last asked whether it may go on.
  int isBlock();
  void setName(const std::string& name) { name_ = name; }
  void setSink(const ITaskSink& sink);
  void printStack();

 private:
  static void* ThreadProc(void* self);
  int keepRunning();

  std::string name_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> begun_{false};
  std::mutex sink_lock_;  // guards the sink and the alive mark
  ITaskSink sink_;
  TimeDuration alive_;
  pthread_t handle_{};
  bool has_handle_ = false;
};

// A thread that sleeps until woken (time-out 0 or less) or for the time-out between passes, and
// runs its sink's procedure after each wake. A non-zero result of the procedure ends it.
class CTaskThread {
 public:
  CTaskThread();
  virtual ~CTaskThread();
  CTaskThread(const CTaskThread&) = delete;
  CTaskThread& operator=(const CTaskThread&) = delete;

  int start();
  int stop();
  int wakeup();
  virtual int run();
  int isRun() const { return running_ ? 0 : -1; }
  // Milliseconds since the run mark.
  int isBlock();
  void setSink(const ITaskSink& sink);
  void setTimeOut(int ms) { timeout_ = ms; }
  void getTimeOut(int& out) const { out = timeout_; }
  void getRunTime(int& out);
  // The owner marks the start of each pass (the scheduler does, from the thread itself).
  void setRunMark(const TimeDuration& now);
  // 0 woken, 1 time-out. ms <= 0 waits for one wake-up and consumes it; ms > 0 returns at once
  // when a wake-up is pending and consumes every pending one when woken.
  int waitForEvent(int ms);
  void printStack();

 private:
  static void* ThreadProc(void* self);

  std::atomic<int> timeout_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> begun_{false};
  ITaskSink sink_;
  TimeDuration run_mark_{false};
  int wake_count_ = 0;
  pthread_t handle_{};
  bool has_handle_ = false;
  pthread_cond_t cond_;
  pthread_mutex_t lock_;  // guards the wake count and the run mark
};

// One worker of a thread pool: sleeps until woken, runs the pool's tasks until there are none, then
// parks itself on the pool's idle list.
class CThread {
 public:
  explicit CThread(CThreadPool* pool);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  int start();
  int stop();
  int wakeup();
  int isRun() const { return running_ ? 0 : -1; }
  bool isWait() const { return waiting_; }
  void updateState(long id, TimeDuration& now);
  // True when the current task began at least 3000 ms before now.
  bool isBlock(TimeDuration& now);
  bool isMaxIdleTime(unsigned ms);
  void resetIdleTime();
  int getRunTime() const { return 0; }
  std::string getName() const;
  void setTask(void* task);
  void* getTask();
  void printStack();

  // The stack-trace lines the pool hands to each task run; only this worker's thread uses them.
  std::deque<std::string>& stackLines() { return stack_; }
  // Marks the worker as leaving: it refuses to park again and leaves its loop at the next look.
  void requestStop() { stop_ = true; }
  bool stopRequested() const { return stop_; }

  static constexpr int kBlockMs = 3000;

 private:
  static void* ThreadProc(void* self);
  bool work();
  void dump() {}

  TimeDuration state_mark_{false};
  std::deque<std::string> stack_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> begun_{false};
  TimeDuration idle_mark_;
  std::atomic<unsigned long> thread_id_{0};
  void* task_ = nullptr;
  int wake_count_ = 0;
  pthread_t handle_{};
  bool has_handle_ = false;
  pthread_cond_t cond_;
  pthread_mutex_t lock_;  // guards the wake count, the task and both marks
  CThreadPool* pool_;
};

}  // namespace Brennavoltique
