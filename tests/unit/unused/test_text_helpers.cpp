/*
 * Checks the string helpers: text before or after a separator, finding a trailing suffix with its
 * position, upper-casing in place, bounded integer parsing with a fallback, printf-style
 * formatting into a new string, and bounded C-string copy and duplication.
 */
#include <gtest/gtest.h>

#include <string>

#include "unused/text_helpers.h"

TEST(TextHelpers, SubstringsAndSuffixes) {
  EXPECT_EQ(substr_after("key=value", "="), "value");
  EXPECT_EQ(substr_after("a==b", "=="), "=b");
  EXPECT_EQ(substr_after("abc", "="), "");
  EXPECT_EQ(substr_before("key=value", "="), "key");
  EXPECT_EQ(substr_before("abc", "="), "");

  size_t pos = 0;
  // A match gives the suffix's start, 5 - 2 = 3 in "abcab"; a miss still sets pos, to 0 where "ab"
  // occurs in "abxb" but not at the end, or to npos where it never occurs.
  EXPECT_TRUE(ends_with_pos("abcab", "ab", pos));
  EXPECT_EQ(pos, 3u);
  EXPECT_FALSE(ends_with_pos("abxb", "ab", pos));
  EXPECT_EQ(pos, 0u);
  EXPECT_FALSE(ends_with_pos("xyz", "ab", pos));
  EXPECT_EQ(pos, std::string::npos);

  std::string s = "MiXed-1";
  EXPECT_EQ(to_upper(s), "MIXED-1");
  EXPECT_EQ(s, "MIXED-1");
  EXPECT_EQ(string_copy(s), s);
}

TEST(TextHelpers, NumberText) {
  struct Case {
    std::string text;
    size_t max_len;
    int fallback, base, want;
  };
  // A leading number is taken ("12x" gives 12); empty text or text longer than max_len gives the
  // fallback; values past the int range clamp to its limits.
  const Case cases[] = {
      {"12x", 10, -1, 10, 12},
      {"zz", 10, -1, 16, 0},
      {"1f", 10, -1, 16, 31},
      {"", 10, -7, 10, -7},
      {"12345", 4, -7, 10, -7},
      {"12", 10, -7, 8, -7},
      {"99999999999", 20, 0, 10, 2147483647},  // clamped, not undefined
      {"-99999999999", 20, 0, 10, -2147483647 - 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string_to_int(c.text, c.max_len, c.fallback, c.base), c.want) << c.text;

  EXPECT_EQ(int64_to_string(-9007199254740993LL), "-9007199254740993");
}

TEST(TextHelpers, FormatAndCopies) {
  std::string big(2000, 'x');
  EXPECT_EQ(format_string_alloc("%s", big.c_str()), big);

  // dst is filled to all 8 bytes, so a write past 3 characters plus terminator would show.
  char dst[8] = "untouch";
  EXPECT_EQ(copy_cstring_bounded(dst, "", 3), 0);
  EXPECT_STREQ(dst, "untouch");
  copy_cstring_bounded(dst, "abcdef", 3);
  EXPECT_STREQ(dst, "abc");

  // Null and empty input both give nullptr; anything returned is freed with delete[].
  EXPECT_EQ(dup_cstring(nullptr), nullptr);
  EXPECT_EQ(dup_cstring(""), nullptr);
  char* d = dup_cstring("hello");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "hello");
  delete[] d;
}
