#pragma once
// Shared helpers of the hub tests.
#include <gtest/gtest.h>
#include <st.h>

namespace hubtest {

// The coroutine library, set up once per process (the hub's locks need it).
inline void ensure_st() {
  static bool done = [] { return st_init() == 0; }();
  ASSERT_TRUE(done);
}

}  // namespace hubtest
