#include <gtest/gtest.h>

#include "runtime/jmutex.h"

TEST(JMutex, ResultCodesBeforeAndAfterInit) {
  JMutex m;
  EXPECT_EQ(m.Lock(), -2);  // nothing is locked
  EXPECT_EQ(m.Unlock(), -2);
  EXPECT_EQ(m.Init(false), 0);
  EXPECT_EQ(m.Init(false), -1);  // the first mutex stays in use
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
}
