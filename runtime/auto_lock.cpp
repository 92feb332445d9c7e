#include "runtime/auto_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/diag.h"

namespace {

// A coroutine woken by st_thread_interrupt while it waits gives up the wait with EINTR, and
// without the mutex: running the section anyway would race the holder and its unlock would then
// fail. The interrupt is only a request to look at the owner's state again, so the wait goes on;
// the caller sees its closed flag once inside. Anything else (the mutex taken twice by the same
// coroutine, a mutex that is gone) is a bug in the caller: state guarded by the lock can no longer
// be trusted, so the process stops with a line saying why.
void take(st_mutex_t mutex) {
  for (;;) {
    if (st_mutex_lock(mutex) == 0) return;
    if (errno == EINTR) continue;
    const int err = errno;
    diag("CAutoLock: lock of mutex %p failed(%s)%s", static_cast<void*>(mutex), strerror(err),
         err == EDEADLK ? ": already held by this coroutine" : "");
    abort();
  }
}

void give(st_mutex_t mutex) {
  if (st_mutex_unlock(mutex) == 0) return;
  diag("CAutoLock: unlock of mutex %p failed(%s)", static_cast<void*>(mutex), strerror(errno));
  abort();
}

}  // namespace

CAutoLock::CAutoLock(st_mutex_t& mutex) : released_(false), mutex_(mutex) { take(mutex_); }

CAutoLock::~CAutoLock() {
  if (!released_) give(mutex_);
}

void CAutoLock::unLock() {
  if (released_) return;
  released_ = true;
  give(mutex_);
}
