// The guards the application object keeps between its members: each runs at its own place in the reverse
// order, however early or late it was armed, and only once it was armed and not dismissed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/brasklet/ScopeGuard.h"

namespace brasklet::service {
namespace {

// Four steps of a start-up, each arming its guard once done; a failure at step `failAt` leaves the rest
// unarmed, and success dismisses the third (as the ready line dismisses the halt on failure).
struct Steps {
  explicit Steps(std::vector<std::string>& out) : ran(out) {}
  std::vector<std::string>& ran;
  ScopeGuard first, second, third, fourth;

  bool Start(int failAt) {
    ScopeGuard* guards[] = {&first, &second, &third, &fourth};
    for (int step = 0; step < 4; ++step) {
      if (step == failAt) return false;
      guards[step]->Arm([this, step] { ran.push_back("undo " + std::to_string(step + 1)); });
    }
    third.Dismiss();
    return true;
  }
};

TEST(ScopeGuard, UndoesTheStepsReachedInReverseAtEveryWayOut) {
  struct Case {
    int failAt;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {1, {"undo 1"}},
           {2, {"undo 2", "undo 1"}},
           {3, {"undo 3", "undo 2", "undo 1"}},
           {-1, {"undo 4", "undo 2", "undo 1"}},
       }) {
    SCOPED_TRACE(c.failAt);
    std::vector<std::string> ran;
    {
      Steps steps(ran);
      EXPECT_EQ(steps.Start(c.failAt), c.failAt < 0);
      EXPECT_TRUE(ran.empty()) << "a guard ran before its owner went away";
    }
    EXPECT_EQ(ran, c.want);
  }
}

TEST(ScopeGuard, ArmedAgainRunsOnlyTheLastFunctionOnce) {
  int first = 0, second = 0;
  {
    ScopeGuard guard([&first] { ++first; });
    guard.Arm([&second] { ++second; });
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace brasklet::service
