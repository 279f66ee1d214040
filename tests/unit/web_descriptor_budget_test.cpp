#include "platform/web/descriptor_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace brindle::platform::web {
namespace {

constexpr std::size_t kReserve = DescriptorBudget::kReserve;

struct ShareCase {
  std::optional<std::size_t> available;
  std::optional<std::size_t> share;
};

TEST(DescriptorBudget, LeavesTheReserveToTheRestOfTheAgentAndAtMostHalfUnderASmallLimit) {
  const ShareCase cases[] = {
      {std::nullopt, std::nullopt},  // no limit: no budget either
      {1000, 1000 - kReserve},       // a large limit keeps the whole reserve back
      {2 * kReserve, kReserve},      // half and half
      {2 * kReserve + 1, kReserve + 1},
      {2 * kReserve - 1, (2 * kReserve - 1) - (kReserve - 1)},  // under it the reserve shrinks to half
      {47, 47 - 23},                                            // a 64-descriptor limit with the agent's own taken
      {1, 1},                                                   // the last one still serves a client
      {0, 0},
  };
  for (const auto& [available, share] : cases) {
    EXPECT_EQ(DescriptorBudget::ShareOf(available), share) << available.value_or(0);
  }
}

TEST(DescriptorBudget, IsExceededOnlyWhileMoreThanItsShareIsHeld) {
  DescriptorBudget budget;
  budget.Allow(2 * kReserve + 2);  // a share of kReserve + 2
  std::vector<DescriptorBudget::Hold> holds;
  for (std::size_t i = 0; i < kReserve + 2; ++i) holds.push_back(budget.Take());
  EXPECT_FALSE(budget.Exceeded()) << "the share itself may be held";

  DescriptorBudget::Hold one_too_many = budget.Take();
  EXPECT_TRUE(budget.Exceeded());
  one_too_many.GiveBack();
  EXPECT_FALSE(budget.Exceeded());
  EXPECT_EQ(budget.Held(), kReserve + 2);
}

TEST(DescriptorBudget, WithoutALimitIsNeverExceeded) {
  DescriptorBudget budget;
  budget.Allow(std::nullopt);
  std::vector<DescriptorBudget::Hold> holds;
  for (int i = 0; i < 10'000; ++i) holds.push_back(budget.Take());
  EXPECT_FALSE(budget.Exceeded());
  EXPECT_EQ(budget.Held(), 10'000u);
}

// A connection gives its socket's descriptor back when it closes and again when it goes: the
// count must fall once.
TEST(DescriptorBudget, AHoldIsGivenBackOnceWhateverHappensToIt) {
  DescriptorBudget budget;
  budget.Allow(100);
  {
    DescriptorBudget::Hold closed = budget.Take();
    DescriptorBudget::Hold kept = budget.Take();
    EXPECT_EQ(budget.Held(), 2u);
    closed.GiveBack();
    closed.GiveBack();
    EXPECT_EQ(budget.Held(), 1u);

    DescriptorBudget::Hold moved = std::move(kept);
    EXPECT_EQ(budget.Held(), 1u) << "a move carries the hold, it takes no second one";
    DescriptorBudget::Hold replaced = budget.Take();
    replaced = std::move(moved);  // the hold replaced is given back, the one moved in stays
    EXPECT_EQ(budget.Held(), 1u);
  }
  EXPECT_EQ(budget.Held(), 0u) << "the holds that went out of scope were given back";
}

}  // namespace
}  // namespace brindle::platform::web
