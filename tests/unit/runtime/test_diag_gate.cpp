#include <gtest/gtest.h>

#include <string>

#include "runtime/diag_gate.h"

// A line a peer repeats is said the first time and then counted, each line of the code counted on
// its own; past kKinds lines the rest share the last count. end() says the counts once, with each
// line's first text, and every line is said anew after it.
TEST(DiagGate, SaysEachLineOnceThenCountsItUntilTheEnd) {
  static const char* const kLines[] = {"a %d", "b %d", "c %d", "d %d", "e %d", "f %d",
                                       "g %d", "h %d", "i %d", "j %d", "k %d", "l %d",
                                       "m %d", "n %d", "o %d", "p %d", "q %d", "r %d"};
  struct Case {
    std::string name;
    size_t kinds;   // distinct lines, taken in turn
    size_t rounds;  // times each is offered
    size_t said;
    uint64_t repeats;
  };
  const Case cases[] = {
      {"once", 1, 1, 1, 0},
      {"a flood", 1, 5000, 1, 4999},
      {"two lines counted apart", 2, 1000, 2, 1998},
      // The first 15 lines are counted apart; the last three share the 16th, said once.
      {"past the kinds", 18, 10, 16, 18 * 10 - 16},
  };
  for (const auto& c : cases) {
    DiagGate gate;
    size_t said = 0;
    for (size_t r = 0; r < c.rounds; ++r)
      for (size_t k = 0; k < c.kinds; ++k) said += gate.pass(kLines[k]) ? 1 : 0;
    EXPECT_EQ(said, c.said) << c.name;
    EXPECT_EQ(gate.repeats(), c.repeats) << c.name;
  }
}

TEST(DiagGate, EndSaysTheCountsOnceWithTheFirstTexts) {
  testing::internal::CaptureStderr();
  DiagGate gate;
  for (int i = 0; i < 5; ++i) diag_gated(&gate, "gated %d", i);
  for (int i = 0; i < 3; ++i) diag_gated(nullptr, "ungated %d", i);
  diag_gated(&gate, "other %s", "x");
  gate.end("peer(1)");
  // Nothing repeated since: no line.
  gate.end("peer(1)");
  // Said anew after the end.
  diag_gated(&gate, "gated %d", 9);
  diag_gated(&gate, "gated %d", 10);
  gate.end("rtp stream", nullptr, "_default_/live/cam1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err,
      "gated 0\nungated 0\nungated 1\nungated 2\nother x\n"
      "peer(1) repeated lines not said again: 4 \"gated 0\"\n"
      "gated 9\n"
      "rtp stream((nil)) _default_/live/cam1: repeated lines not said again: 1 \"gated 9\"\n");
}

// The first text kept for the end is bounded, whatever a peer put in the line.
TEST(DiagGate, KeptTextIsBounded) {
  testing::internal::CaptureStderr();
  DiagGate gate;
  const std::string big(5000, 'z');
  diag_gated(&gate, "big %s", big.c_str());
  diag_gated(&gate, "big %s", big.c_str());
  gate.end("peer");
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t at = err.find("peer repeated lines not said again: 1 \"");
  ASSERT_NE(at, std::string::npos);
  const std::string last = err.substr(at);
  EXPECT_EQ(last.size(), std::string("peer repeated lines not said again: 1 \"\"\n").size() +
                             DiagGate::kKeptText);
}
