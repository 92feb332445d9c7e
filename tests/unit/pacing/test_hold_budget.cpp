// A budget of what connections hold while their peers make them wait: past its limit claims are
// ended by its rule (oldest or greediest first) until the rest fits, an ended claim stops counting
// at once, and a flood gets one log line, not one per connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pacing/hold_budget.h"

// A named namespace: the test files of a folder are compiled together.
namespace hold_budget_test {

st_utime_t g_now = 0;
st_utime_t fake_clock() { return g_now; }
size_t g_limit = 0;
size_t limit() { return g_limit; }

class HoldBudgetTest : public testing::Test {
 protected:
  void SetUp() override {
    HoldBudget::set_clock(fake_clock);
    g_now = 100 * 1000 * 1000;
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    HoldBudget::set_clock(nullptr);
  }
};

struct Conn {
  std::string name;
  std::vector<std::string>* ended;
  std::unique_ptr<HoldBudget::Claim> claim;
  Conn(HoldBudget& b, const std::string& n, std::vector<std::string>* log)
      : name(n), ended(log), claim(new HoldBudget::Claim(b, [this] { ended->push_back(name); })) {}
};

// Each step: a connection (by index) begins to hold an amount at a later time; `ended` is who
// the budget has ended so far, in order.
struct Step {
  size_t conn;
  size_t amount;
  std::vector<std::string> ended;
};

struct RuleCase {
  const char* what;
  HoldBudget::Rule rule;
  size_t limit;
  std::vector<Step> steps;
  size_t live_after;
};

TEST_F(HoldBudgetTest, EachRuleEndsItsVictimsUntilTheRestFits) {
  using R = HoldBudget::Rule;
  const std::vector<RuleCase> cases = {
      // Handshakes: one each, and a newcomer past the limit pushes the oldest out.
      {"oldest, one each",
       R::Oldest,
       3,
       {{0, 1, {}}, {1, 1, {}}, {2, 1, {}}, {3, 1, {"c0"}}, {4, 1, {"c0", "c1"}}},
       3},
      // A claim that let go and held again is young again: the one that held all along goes.
      {"oldest, a claim that let go is young again",
       R::Oldest,
       2,
       {{0, 1, {}}, {1, 1, {}}, {0, 0, {}}, {0, 1, {}}, {2, 1, {"c1"}}},
       2},
      // By amount: the one that holds the most goes, as many as it takes.
      {"greediest",
       R::Greediest,
       100,
       {{0, 30, {}}, {1, 50, {}}, {2, 10, {}}, {3, 40, {"c1"}}, {4, 60, {"c1", "c4"}}},
       80},
      // Within the limit nothing happens, however old.
      {"within the limit", R::Oldest, 10, {{0, 5, {}}, {1, 5, {}}, {0, 4, {}}}, 9},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_limit = c.limit;
    HoldBudget budget("test", "units", c.rule, limit);
    std::vector<std::string> ended;
    std::vector<std::unique_ptr<Conn>> conns;
    for (size_t i = 0; i < 5; ++i)
      conns.emplace_back(new Conn(budget, "c" + std::to_string(i), &ended));
    for (const Step& s : c.steps) {
      g_now += 1000;
      conns[s.conn]->claim->hold(s.amount);
      EXPECT_EQ(s.ended, ended);
    }
    EXPECT_EQ(c.live_after, budget.live_total());
    EXPECT_EQ(ended.size(), budget.drops());
    conns.clear();
    EXPECT_EQ(0u, budget.total());
    EXPECT_EQ(0u, budget.live_total());
  }
}

// Connections a, b and c under the oldest-first rule, each beginning to hold one unit a tick after
// the one before (a is the oldest), against whatever g_limit says at the time.
struct ThreeHoldOne {
  HoldBudget budget{"test", "units", HoldBudget::Rule::Oldest, limit};
  std::vector<std::string> ended;
  Conn a{budget, "a", &ended}, b{budget, "b", &ended}, c{budget, "c", &ended};
  ThreeHoldOne() {
    a.claim->hold(1);
    g_now += 1;
    b.claim->hold(1);
    g_now += 1;
    c.claim->hold(1);
  }
};

// An ended connection may take a moment to go: what it holds meanwhile no longer counts against
// the others, and it is never ended twice.
TEST_F(HoldBudgetTest, AnEndedClaimNoLongerCounts) {
  g_limit = 2;
  ThreeHoldOne t;
  EXPECT_EQ(std::vector<std::string>({"a"}), t.ended);
  t.a.claim->hold(5);  // still going away: counts in the total only
  EXPECT_EQ(7u, t.budget.total());
  EXPECT_EQ(2u, t.budget.live_total());
  t.budget.sweep();
  EXPECT_EQ(std::vector<std::string>({"a"}), t.ended);
}

// A limit lowered while nothing grows is still applied, by the periodic sweep.
TEST_F(HoldBudgetTest, TheSweepAppliesALowerLimit) {
  g_limit = 10;
  ThreeHoldOne t;
  g_limit = 1;
  t.budget.sweep();
  EXPECT_EQ(std::vector<std::string>({"a", "b"}), t.ended);
}

// Thousands of peers that never finish: one line when the budget first acts, then at most one
// per period, saying how many went since the last.
TEST_F(HoldBudgetTest, AFloodIsLoggedOncePerPeriod) {
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  g_limit = 10;
  HoldBudget budget("tls handshakes", "in progress", HoldBudget::Rule::Oldest, limit);
  std::vector<std::string> ended;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.emplace_back(new Conn(budget, "c", &ended));
    g_now += 1000;  // 1000 a second
    conns.back()->claim->hold(1);
  }
  g_now += HoldBudget::kLogPeriodUs;
  conns.emplace_back(new Conn(budget, "c", &ended));
  conns.back()->claim->hold(1);
  const std::string log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(991u, ended.size());
  EXPECT_EQ(
      "tls handshakes budget(10 in progress) passed: 1 closed, the oldest first\n"
      "tls handshakes budget(10 in progress) passed: 990 closed, the oldest first\n",
      log);
}

}  // namespace hold_budget_test
