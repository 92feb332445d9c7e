#include "unused/fcm_event.h"

#include <cerrno>

namespace Brennavoltique {

timespec wall_deadline(const timeval& now, int ms) {
  long long s = now.tv_sec;
  long long u = now.tv_usec;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(s + ms / 1000 + (u / 1000 + ms % 1000) / 1000);
  ts.tv_nsec = static_cast<long>(((u + static_cast<long long>(ms % 1000) * 1000) % 1000000) * 1000);
  return ts;
}

CFcmEvent::CFcmEvent() = default;

CFcmEvent::~CFcmEvent() = default;

long CFcmEvent::open() {
  pending_ = 0;
  open_ = true;
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&lock_, nullptr);
  return 0;
}

long CFcmEvent::close() {
  if (open_) {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&lock_);
  }
  open_ = false;
  return 0;
}

void CFcmEvent::Wakeup() {
  if (!open_) return;
  pthread_mutex_lock(&lock_);
  // Signal on every wake-up, not only on the step from 0 to 1: with two waiters and two quick
  // wake-ups, signalling once would leave the second waiter asleep beside a pending wake-up.
  ++pending_;
  pthread_cond_signal(&cond_);
  pthread_mutex_unlock(&lock_);
}

int CFcmEvent::waitForEvent(int ms) {
  if (!open_) return -1;
  pthread_mutex_lock(&lock_);
  if (ms <= 0) {
    while (pending_ == 0) pthread_cond_wait(&cond_, &lock_);
    --pending_;
    pthread_mutex_unlock(&lock_);
    return 0;
  }
  timeval now;
  gettimeofday(&now, nullptr);
  const timespec deadline = wall_deadline(now, ms);
  // A wake-up that came before the wait counts: checking pending first keeps it from being lost
  // until the deadline, and the loop rides out spurious returns of the condition wait.
  int rc = 0;
  while (pending_ == 0 && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&cond_, &lock_, &deadline);
  const bool woken = pending_ > 0;
  pending_ = 0;
  pthread_mutex_unlock(&lock_);
  return woken ? 0 : -1;
}

}  // namespace Brennavoltique
