// The server-wide output budget: past it, connections that hold much and read nothing are ended,
// greediest first, until the rest fits; readers never are, and ended connections stop counting
// against the others.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pacing/output_budget.h"
#include "config/rtmp_config.h"

namespace {

st_utime_t g_now = 0;
st_utime_t fake_clock() { return g_now; }

class OutputBudget : public testing::Test {
 protected:
  void SetUp() override {
    budget_ = RTMPConfig::mMaxOutputBytes;
    RTMPConfig::mMaxOutputBytes = 1000;
    OutputAccount::set_clock(fake_clock);
    g_now = 100 * 1000 * 1000;
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    RTMPConfig::mMaxOutputBytes = budget_;
    OutputAccount::set_clock(nullptr);
  }
  uint64_t budget_ = 0;
};

struct Conn {
  std::string name;
  std::vector<std::string>* ended;
  std::unique_ptr<OutputAccount> account;
  Conn(const std::string& n, std::vector<std::string>* log)
      : name(n), ended(log), account(new OutputAccount([this] { ended->push_back(name); })) {}
};

TEST_F(OutputBudget, NonReadersGoGreediestFirstReadersNever) {
  std::vector<std::string> ended;
  Conn reader("reader", &ended), small("small", &ended), greedy("greedy", &ended),
      mid("mid", &ended);
  reader.account->hold(400);
  small.account->hold(100);
  greedy.account->hold(300);
  mid.account->hold(150);
  EXPECT_EQ(950u, OutputAccount::total());
  EXPECT_TRUE(ended.empty()) << "within the budget nothing happens";

  // Time passes; only the reader's peer takes bytes.
  g_now += OutputAccount::kReadGraceUs + 1;
  reader.account->took();
  reader.account->hold(600);  // 1150 in all: the greediest non-reader goes, that is enough
  EXPECT_EQ(std::vector<std::string>({"greedy"}), ended);
  EXPECT_TRUE(greedy.account->dropped());
  EXPECT_EQ(850u, OutputAccount::live_total());
  greedy.account->hold(5000);  // an ended connection's bytes no longer count against the others
  EXPECT_EQ(std::vector<std::string>({"greedy"}), ended);

  reader.account->hold(950);  // 1200 live: mid, then small (the reader is never ended)
  EXPECT_EQ(std::vector<std::string>({"greedy", "mid", "small"}), ended);
  EXPECT_FALSE(reader.account->dropped());
  reader.account->hold(2000);  // only a reader is left over the budget: it stays
  EXPECT_EQ(3u, ended.size());

  greedy.account.reset();
  mid.account.reset();
  small.account.reset();
  reader.account.reset();
  EXPECT_EQ(0u, OutputAccount::total());
  EXPECT_EQ(0u, OutputAccount::live_total());
}

TEST_F(OutputBudget, APeerThatJustBeganToWaitIsNotIdle) {
  std::vector<std::string> ended;
  Conn fresh("fresh", &ended);
  g_now += 10 * OutputAccount::kReadGraceUs;  // held nothing all that time: nothing to take
  fresh.account->hold(5000);
  EXPECT_TRUE(ended.empty());
  g_now += OutputAccount::kReadGraceUs + 1;
  fresh.account->hold(5001);
  EXPECT_EQ(std::vector<std::string>({"fresh"}), ended);
}

// Connections that filled up together and then stopped reading: nobody's queue grows any more, so
// only the periodic sweep sees them pass their grace. It ends them greediest first until the rest
// fits, and leaves a reader alone however much it holds.
TEST_F(OutputBudget, TheSweepEndsThoseThatStoppedReadingAfterTheirLastGrowth) {
  std::vector<std::string> ended;
  Conn reader("reader", &ended), a("a", &ended), b("b", &ended), c("c", &ended);
  reader.account->hold(500);
  a.account->hold(300);
  b.account->hold(400);
  c.account->hold(350);  // 1550 in all, but everyone began to wait just now
  EXPECT_TRUE(ended.empty());
  OutputAccount::sweep();
  EXPECT_TRUE(ended.empty()) << "within the grace nobody is idle";

  g_now += OutputAccount::kReadGraceUs + 1;
  reader.account->took();
  OutputAccount::sweep();
  EXPECT_EQ(std::vector<std::string>({"b", "c"}), ended);  // 1550 -> 1150 -> 800
  EXPECT_FALSE(reader.account->dropped());
  OutputAccount::sweep();  // within the budget now: a second sweep does nothing
  EXPECT_EQ(2u, ended.size());
}

}  // namespace
