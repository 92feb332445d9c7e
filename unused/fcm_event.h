#pragma once
// A counting wake-up event for operating-system threads: Wakeup adds one pending wake-up and a
// waiter consumes it. Timed waits use the wall clock, as the condition variable's default clock.
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

namespace Brennavoltique {

// The absolute wall-clock instant ms milliseconds after now (seconds and microseconds as
// gettimeofday gives them). Shared by every timed wait of the thread framework.
timespec wall_deadline(const timeval& now, int ms);

class CFcmEvent {
 public:
  CFcmEvent();
  virtual ~CFcmEvent();  // does not close: the owner calls close
  CFcmEvent(const CFcmEvent&) = delete;
  CFcmEvent& operator=(const CFcmEvent&) = delete;

  long open();
  long close();
  void Wakeup();
  // ms <= 0 waits for one wake-up without time-out and consumes it. ms > 0 returns at once when
  // a wake-up is pending, else waits until one arrives or the deadline passes; either way it
  // consumes every pending wake-up. 0 woken, -1 timed out or not open.
  int waitForEvent(int ms);

 private:
  int pending_ = 0;
  bool open_ = false;
  pthread_cond_t cond_;
  pthread_mutex_t lock_;
};

}  // namespace Brennavoltique
