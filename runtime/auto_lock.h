#pragma once
// The scoped guard through which every coroutine mutex of the server is taken.
//
// It holds a reference to the caller's mutex variable and reads it at every lock and unlock, so it
// always works on the mutex the variable names at that moment. A wait ended by st_thread_interrupt
// (EINTR) is resumed: the section never runs without the mutex. Any other failure, above all a
// second lock of a mutex this coroutine already holds, is a bug and stops the process with a line.
#include <st.h>

class CAutoLock {
 public:
  explicit CAutoLock(st_mutex_t& mutex);
  virtual ~CAutoLock();
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

  // Early release; a second call does nothing.
  void unLock();

 private:
  bool released_;
  st_mutex_t& mutex_;
};
