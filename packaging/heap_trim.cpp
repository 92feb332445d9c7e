/*
 * Trims the heap with malloc_trim, at most once per period on the caller's clock.
 */
#include "packaging/heap_trim.h"

#include <malloc.h>

bool HeapTrim::now() { return malloc_trim(0) != 0; }

bool HeapTrim::due(int64_t now_us, void (*before)()) {
  if (last_us_ < 0) {
    last_us_ = now_us;
    return false;
  }
  if (now_us - last_us_ < period_us_) return false;
  last_us_ = now_us;
  if (before != nullptr) before();
  now();
  return true;
}
