/*
 * Checks the shared loss ledger: the first kNamed notes are joined with "; ", later ones only
 * counted as "and N more", and clear() empties it.
 */
#include <gtest/gtest.h>

#include <string>

#include "stream_model/loss_ledger.h"

TEST(LossLedger, NamesTheFirstLossesAndCountsTheRest) {
  loss_ledger::clear();
  EXPECT_EQ(loss_ledger::summary(), "");
  loss_ledger::note("a hls: 1 segment not written");
  loss_ledger::note("b dash: 2 segments not written");
  EXPECT_EQ(loss_ledger::summary(), "a hls: 1 segment not written; b dash: 2 segments not written");
  // Notes kNamed + 1 more, kNamed + 3 in all; s7 being named while s8 is not means kNamed is 8.
  for (size_t i = 2; i < loss_ledger::kNamed + 3; ++i) loss_ledger::note("s" + std::to_string(i));
  const std::string text = loss_ledger::summary();
  EXPECT_NE(text.find("; s7"), std::string::npos);
  EXPECT_EQ(text.find("s8"), std::string::npos);
  EXPECT_NE(text.find("; and 3 more"), std::string::npos);
  EXPECT_EQ(loss_ledger::count(), loss_ledger::kNamed + 3);
  loss_ledger::clear();
  EXPECT_EQ(loss_ledger::count(), 0u);
}
