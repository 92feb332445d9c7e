/*
 * Asks the system for the number of online processors and falls back to 1 when it fails.
 */
#include "unused/host_info.h"

#include <unistd.h>

int cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
