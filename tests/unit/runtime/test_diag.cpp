#include <gtest/gtest.h>

#include <string>

#include "runtime/diag.h"

TEST(Diag, LoggableStreamDropsQuery) {
  EXPECT_EQ(loggable_stream("cam1?key=secret&x=1"), "cam1");
  EXPECT_EQ(loggable_stream("cam1"), "cam1");
  EXPECT_EQ(loggable_stream("?only"), "");
}

TEST(Diag, PathComponentsFromTheNetwork) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"cam1", true},
      {"127.0.0.1-1935", true},
      {"2026-12-12", true},
      {"a.b_c-d", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"a\\b", false},
      {"%2e%2e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_path_component(c.in), c.ok) << c.in;
}

TEST(Diag, RelativePaths) {
  EXPECT_TRUE(is_safe_relative_path("/live/cam1/live.m3u8"));
  EXPECT_TRUE(is_safe_relative_path("a//b"));
  EXPECT_FALSE(is_safe_relative_path("/live/../etc/passwd"));
  EXPECT_FALSE(is_safe_relative_path("/"));
  EXPECT_FALSE(is_safe_relative_path(""));
}
