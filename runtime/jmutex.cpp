/*
 * Wraps a pthread mutex with an initialised flag: until Init succeeds, Lock and Unlock return
 * kNotInitialised without touching the mutex, and the destructor destroys it only once it has been
 * initialised.
 */
#include "runtime/jmutex.h"

namespace {
constexpr int kDone = 0;
constexpr int kAlreadyInitialised = -1;
constexpr int kNotInitialised = -2;
constexpr int kCreationFailed = -3;
}  // namespace

JMutex::~JMutex() {
  if (initialised_) pthread_mutex_destroy(&mutex_);
}

int JMutex::Init(bool) {
  if (initialised_) return kAlreadyInitialised;
  if (pthread_mutex_init(&mutex_, nullptr) != 0) return kCreationFailed;
  initialised_ = true;
  return kDone;
}

int JMutex::Lock() {
  if (!initialised_) return kNotInitialised;
  pthread_mutex_lock(&mutex_);
  return kDone;
}

int JMutex::Unlock() {
  if (!initialised_) return kNotInitialised;
  pthread_mutex_unlock(&mutex_);
  return kDone;
}
