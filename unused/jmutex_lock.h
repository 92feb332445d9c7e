#pragma once
// The scoped guard of a JMutex, for the worker threads (the server's coroutines take their
// mutexes through CAutoLock).
#include "runtime/jmutex.h"

// Holds a JMutex locked for the lifetime of the scope, also when it is left by an exception.
class AutoLock {
 public:
  explicit AutoLock(JMutex& m);
  virtual ~AutoLock();
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  JMutex& mutex_;
};
