/*
 * Checks that AutoBuffer takes its own copy of a string's bytes, embedded zero and high bytes
 * included, and reports size 0 for empty input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unused/auto_buffer.h"

TEST(AutoBuffer, Copies) {
  AutoBuffer empty{std::string()};
  EXPECT_EQ(empty.size(), 0u);

  std::string text("a\0b\xff", 4);
  AutoBuffer copy(text);
  ASSERT_NE(copy.data(), nullptr);
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(std::memcmp(copy.data(), text.data(), 4), 0);
  text[0] = 'z';  // a private copy, not a view
  EXPECT_EQ(copy.data()[0], 'a');
}
