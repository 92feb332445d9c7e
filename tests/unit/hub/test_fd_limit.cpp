// Start-up descriptor limit: the soft limit goes up to the hard one, and a hard limit below the
// capacity is said in one line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "hub/fd_limit.h"

namespace {

TEST(FdLimit, RaisesTheSoftLimitAndSaysWhenItIsBelowTheCapacity) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_NE(rl.rlim_max, RLIM_INFINITY);
  const uint64_t hard = rl.rlim_max;
  struct Case {
    uint64_t capacity;
    bool says;
  } cases[] = {{hard, false}, {hard / 2, false}, {hard + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    rlimit low = rl;
    low.rlim_cur = hard < 64 ? hard : 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    testing::internal::CaptureStderr();
    const uint64_t got = raise_fd_limit(c.capacity);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, hard);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, rl.rlim_max);
    if (c.says) {
      EXPECT_EQ(log, "descriptor limit " + std::to_string(hard) +
                         " is lower than the capacity of " + std::to_string(c.capacity) +
                         " connections: raise the hard limit (ulimit -Hn)\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
