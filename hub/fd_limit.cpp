/*
 * Raises the soft limit on open descriptors to the hard limit and returns the limit then in force.
 * It prints a line when that limit is below the connection capacity, or when the limit cannot be
 * read.
 */
#include "hub/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "runtime/diag.h"

uint64_t raise_fd_limit(uint64_t capacity) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    diag("descriptor limit unknown: %s", strerror(errno));
    return 0;
  }
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // An unlimited soft limit becomes UINT64_MAX, so it never triggers the warning below.
  const uint64_t limit =
      rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
  if (limit < capacity) {
    diag(
        "descriptor limit %llu is lower than the capacity of %llu connections: raise the hard "
        "limit "
        "(ulimit -Hn)",
        static_cast<unsigned long long>(limit), static_cast<unsigned long long>(capacity));
  }
  return limit;
}
