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

// A line a peer repeats is printed the first time and then once every kEvery times, each line of
// the code counted on its own; past kKinds lines the rest share one count. Without a gate every
// line prints.
TEST(Diag, GateLetsRepeatedLinesThroughOnceInAWhile) {
  static const char* const kLines[] = {"a %d", "b %d", "c %d", "d %d", "e %d", "f %d",
                                       "g %d", "h %d", "i %d", "j %d", "k %d", "l %d",
                                       "m %d", "n %d", "o %d", "p %d", "q %d", "r %d"};
  struct Case {
    std::string name;
    size_t kinds;   // distinct lines, taken in turn
    size_t rounds;  // times each is offered
    size_t printed;
  };
  const unsigned every = DiagGate::kEvery;
  const Case cases[] = {
      {"once", 1, 1, 1},
      {"up to the first repeat", 1, every - 1, 1},
      {"at each multiple", 1, 2 * every + 5, 3},
      {"two lines counted apart", 2, every, 4},
      // The first 15 lines are counted apart; the last three share the 16th count, which passes
      // at its first and at each multiple of kEvery offers.
      {"past the kinds", 18, every, 15 * 2 + 1 + 3},
  };
  for (const auto& c : cases) {
    DiagGate gate;
    size_t printed = 0;
    for (size_t r = 0; r < c.rounds; ++r)
      for (size_t k = 0; k < c.kinds; ++k) printed += gate.pass(kLines[k]) ? 1 : 0;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
  testing::internal::CaptureStderr();
  DiagGate gate;
  for (int i = 0; i < 5; ++i) diag_gated(&gate, "gated %d", i);
  for (int i = 0; i < 3; ++i) diag_gated(nullptr, "ungated %d", i);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "gated 0\nungated 0\nungated 1\nungated 2\n");
}
