#pragma once
// One worker coroutine that runs a task sink's procedure once, with a keep-running test that turns
// 0 when stop is asked.
#include <st.h>

#include "runtime/task_sink.h"

class StThread {
 public:
  StThread() = default;
  virtual ~StThread();
  StThread(const StThread&) = delete;
  StThread& operator=(const StThread&) = delete;

  void setSink(const Brennavoltique::ITaskSink& sink);
  // 0, or -1 when the coroutine cannot be created (or already runs).
  int start();
  // Sets stop, interrupts the coroutine (ending a sleep or socket wait) and joins it. From inside
  // the worker itself it only sets stop: a coroutine cannot join itself.
  int stop();
  int isRun() { return 0; }
  bool isStop() const { return stop_; }

  static void* threadProc(void* self);
  // -1 without a procedure, else the procedure's result.
  int run();

 private:
  bool stop_ = false;
  Brennavoltique::ITaskSink sink_;
  st_thread_t thread_ = nullptr;
};

// Joins a joinable coroutine for good. st_thread_join gives up with EINTR when the joining
// coroutine is itself interrupted; the other coroutine would then run on after its owner is gone.
void join_coroutine(st_thread_t t);
