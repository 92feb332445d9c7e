/*
 * Checks the string helpers against fixed expectations: splitting and replacing with limits,
 * prefix and suffix tests, in-place lower-casing, cut decimal text, bounded formatting, a refused
 * allocation and a sleep under State Threads. Most cases sit in tables walked by one loop.
 */
#include <gtest/gtest.h>

#include <st.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/str_utils.h"

namespace {

// Returns the pieces instead of filling an out-vector, so a whole case is one comparison.
std::vector<std::string> split(const std::string& text, const std::string& sep, int limit = 0) {
  std::vector<std::string> out;
  split_string(text, sep, out, limit);
  return out;
}

}  // namespace

TEST(StrUtils, SplitString) {
  struct Case {
    std::string text, sep;
    int limit;
    std::vector<std::string> want;
  };
  // Empty pieces are kept except a trailing one; a positive limit caps the cuts, so 1 leaves "b,c"
  // whole, and a negative limit cuts everywhere.
  const Case cases[] = {
      {"a,,b", ",", 0, {"a", "", "b"}},
      {",a", ",", 0, {"", "a"}},
      {"a,", ",", 0, {"a"}},
      {"a,b,c", ",", 1, {"a", "b,c"}},
      {"a,b,c", ",", -3, {"a", "b", "c"}},
      {"a::b::", "::", 0, {"a", "b"}},
      {"", ",", 0, {}},
      {"abc", ",", 0, {"abc"}},
      // An empty separator must neither loop for ever nor cut anything.
      {"abc", "", 0, {"abc"}},
      {"", "", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.sep, c.limit), c.want) << c.text;

  // split_string appends to the vector's existing contents instead of clearing it.
  std::vector<std::string> out = {"kept"};
  split_string("x y", " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StrUtils, ReplaceAll) {
  struct Case {
    std::string text, from, to;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", std::string::npos, "aaaaaa"},  // inserted text is not searched again
      {"a-b-c", "-", "", std::string::npos, "abc"},    {"a-b-c", "-", "+", 2, "a+b-c"},
      {"abc", "", "x", std::string::npos, "abc"},  // empty pattern: unchanged, no endless loop
      {"abc", "z", "x", std::string::npos, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to, c.limit), c.want);
}

TEST(StrUtils, AffixesAndCase) {
  EXPECT_TRUE(starts_with("rtmp://x", "rtmp://"));
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_FALSE(starts_with("xabc", "abc"));
  EXPECT_TRUE(ends_with("live.m3u8", ".m3u8"));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_FALSE(ends_with("bc", "abc"));
  EXPECT_FALSE(ends_with("abxb", "ab"));
  EXPECT_TRUE(ends_with("abcab", "ab"));

  // to_lower rewrites the string passed in and also returns it.
  std::string s = "MiXed-1";
  EXPECT_EQ(to_lower(s), "mixed-1");
  EXPECT_EQ(s, "mixed-1");
}

TEST(StrUtils, NumberText) {
  EXPECT_EQ(double_to_string(2, 1.0), "1.00");
  EXPECT_EQ(double_to_string(2, -2.5), "-2.50");
  EXPECT_EQ(double_to_string(2, 3.999), "3.99");  // cut, not rounded
  EXPECT_EQ(double_to_string(8, 1.5), "1.500000");
}

TEST(StrUtils, FormatAndAllocation) {
  std::string big(2000, 'x');
  // Formatted text is cut to its first 1019 characters.
  EXPECT_EQ(format_string("%s", big.c_str()), big.substr(0, 1019));
  EXPECT_EQ(format_string("%d-%s", 7, "a"), "7-a");

  // A negative count gives nullptr instead of an allocation.
  EXPECT_EQ(safe_new<char>(-1), nullptr);
}

TEST(StrUtils, SleepSuspendsForTheMilliseconds) {
  // The static runs st_init once per process, however often this test runs.
  static bool st_ready = st_init() == 0;
  ASSERT_TRUE(st_ready);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sleep_ms(20), 0);
  EXPECT_EQ(sleep_ms(-5), 0);  // a negative time does not wrap into a huge sleep
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // One millisecond of slack for clock granularity; the upper bound shows the negative sleep did
  // not hang.
  EXPECT_GE(ms, 19);
  EXPECT_LT(ms, 2000);
}
