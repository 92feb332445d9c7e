#pragma once
// An operating-system mutex for the worker threads and the process-wide TLS contexts. It is not a
// coroutine lock: a coroutine holding one must release it before anything that can suspend it,
// because a second Lock from the same thread blocks every coroutine for ever.
#include <pthread.h>

class JMutex {
 public:
  // Constant-initialised, so a static JMutex is ready before any static constructor runs.
  constexpr JMutex() {}
  virtual ~JMutex();
  JMutex(const JMutex&) = delete;
  JMutex& operator=(const JMutex&) = delete;

  // 0 done, -1 already initialised (the existing mutex stays in use), -3 creation failed.
  // The flag is accepted for callers that pass it and has no effect.
  int Init(bool unused = false);
  // -2 when never initialised: nothing is locked and the caller goes on unprotected.
  int Lock();
  int Unlock();

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  bool initialised_ = false;
};
