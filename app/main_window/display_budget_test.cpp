// The terminal's drawing budget per event-loop turn.

#include "display_budget.h"

#include <gtest/gtest.h>

namespace {

// After 600 and 400 the budget is spent, so all 5000 are left out. The 13 are within AlwaysShown
// and are drawn anyway, so EndTurn reports the 200 cut from the second chunk plus 5000, and the
// next turn starts with the full 1000.
TEST(DisplayBudget, DrawsUpToItsBudgetPerTurnAndAlwaysDrawsSmallChunks) {
    TDisplayBudget budget(1000);
    EXPECT_FALSE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(600), 600);
    EXPECT_TRUE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(600), 400);
    EXPECT_EQ(budget.Take(5000), 0);
    EXPECT_EQ(budget.Take(13), 13) << "a reply frame is drawn even past the budget";
    EXPECT_EQ(budget.EndTurn(), 200 + 5000);
    EXPECT_FALSE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(1000), 1000);
    EXPECT_EQ(budget.EndTurn(), 0);
}

} // namespace
