// The budget for unfinished request heads, without sockets: which heads are shed, when,
// and what is logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/head_budget.h"
#include "tests/support/log_capture.h"

namespace {

using platform::http::HeadBudget;
using velmora::testing::LogCapture;

// One call in a case: it sets the chosen head's held size to bytes rather than adding to it, so in
// the first case 40, 30 and then 70 for head 0 end at 70 + 30 = 100.
struct Step {
  int head;  // which of the case's heads grows
  std::size_t bytes;
};

struct BudgetCase {
  std::string name;
  std::size_t limit;
  std::vector<Step> steps;
  std::vector<bool> shed;  // per head, after the last step
  // Sum held after the last step, which must also be at or below limit.
  std::size_t total;
};

class HeadBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(HeadBudgetTest, ShedsTheLargestUntilTheTotalFits) {
  LogCapture log;
  const BudgetCase& c = GetParam();
  HeadBudget budget(c.limit);
  std::vector<int> shedCalls(c.shed.size());
  // Each callback counts only its own head's calls; a shed head must end at exactly one call, and
  // a kept head at none.
  std::vector<std::unique_ptr<HeadBudget::Head>> heads;
  for (std::size_t i = 0; i < c.shed.size(); ++i) {
    heads.push_back(std::make_unique<HeadBudget::Head>(budget, "peer" + std::to_string(i),
                                                       [&shedCalls, i] { ++shedCalls[i]; }));
  }
  for (const Step& step : c.steps) heads[step.head]->Hold(step.bytes);

  for (std::size_t i = 0; i < c.shed.size(); ++i) {
    EXPECT_EQ(heads[i]->Shed(), c.shed[i]) << "head " << i;
    EXPECT_EQ(shedCalls[i], c.shed[i] ? 1 : 0) << "head " << i;
  }
  EXPECT_EQ(budget.Total(), c.total);
  EXPECT_LE(budget.Total(), c.limit);
  EXPECT_EQ(budget.ShedCount(),
            static_cast<std::uint64_t>(std::count(c.shed.begin(), c.shed.end(), true)));
  // Every head leaves the total as it goes, shed or not.
  heads.clear();
  EXPECT_EQ(budget.Total(), 0u);
}

// In TheLargestGoesNotTheNewest, 45 + 50 + 5 = 100 fits, then head 3 takes 40 for a total of 140,
// so head 1 at 50 goes and 90 is left. In AShedHeadHoldsNoMore, 11 alone passes 10, so head 0 goes
// at once, its later 5 is not counted, and head 1's 3 is the total.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadBudgetTest,
    ::testing::Values(
        BudgetCase{
            "BelowTheLimitNothingChanges", 100, {{0, 40}, {1, 30}, {0, 70}}, {false, false}, 100},
        BudgetCase{
            "TheGrowingHeadGoesWhenLargest", 100, {{0, 30}, {1, 50}, {1, 80}}, {false, true}, 30},
        BudgetCase{"AShortNewcomerIsKeptAndTheLargestGoes",
                   100,
                   {{0, 60}, {1, 40}, {2, 1}},
                   {true, false, false},
                   41},
        BudgetCase{"AHeadGrowingPastTheOthersGoes",
                   100,
                   {{0, 30}, {1, 30}, {2, 30}, {3, 95}},
                   {false, false, false, true},
                   90},
        BudgetCase{"TheLargestGoesNotTheNewest",
                   100,
                   {{0, 45}, {1, 50}, {2, 5}, {3, 40}},
                   {false, true, false, false},
                   90},
        BudgetCase{"AShedHeadHoldsNoMore", 10, {{0, 11}, {0, 5}, {1, 3}}, {true, false}, 3}),
    [](const auto& info) { return info.param.name; });

TEST(HeadBudgetLogTest, NamesTheShedPeerAtMostOncePerSecond) {
  LogCapture log;
  HeadBudget budget(10);
  HeadBudget::Clock::time_point now{};
  budget.SetClock([&now] { return now; });
  std::vector<std::unique_ptr<HeadBudget::Head>> heads;
  // A lone head of 11 against a limit of 10 is always the largest, so it is shed at once.
  auto shedOne = [&](const std::string& peer) {
    heads.push_back(std::make_unique<HeadBudget::Head>(budget, peer, [] {}));
    heads.back()->Hold(11);
    ASSERT_TRUE(heads.back()->Shed());
  };

  // The injected clock only moves when now does. The second is counted from the last logged line:
  // 1002 comes 500 ms after 1001 and 1003 comes 999 ms after it, so neither is logged, while 1004
  // comes exactly 1000 ms after 1001 and is logged.
  now += std::chrono::seconds(100);
  shedOne("127.0.0.1:1001");
  now += std::chrono::milliseconds(500);
  shedOne("127.0.0.1:1002");
  now += std::chrono::milliseconds(499);
  shedOne("127.0.0.1:1003");
  now += std::chrono::milliseconds(1);
  shedOne("[::1]:1004");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "http: request heads over budget; closed 127.0.0.1:1001",
                             "http: request heads over budget; closed [::1]:1004",
                         }));
}

}  // namespace
