// The pure rules of an image trial: the regression verdict and the choice of repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rollout/TrialRules.h"

namespace brasklet::rollout {
namespace {

using ::testing::ElementsAre;

// The exit code follows the status: "completed" gives 0, any other status gives 1. The defaults of
// no errors and a "done" result keep a case that names only status and duration from differing in
// anything else.
RunFacts facts(std::string status, std::int64_t durationMs, int errors = 0, std::optional<std::string> result = "done") {
  // Worked out before the return statement moves `status` away, as a moved-from string can no
  // longer be relied on to compare.
  const std::int64_t exitCode = status == "completed" ? 0 : 1;
  return RunFacts{.status = std::move(status),
                  .exitCode = exitCode,
                  .durationMs = durationMs,
                  .errors = errors,
                  .result = std::move(result)};
}

TEST(CompareTrial, EachRegressionAndWhatIsNone) {
  struct Case {
    const char* name;
    RunFacts last;
    RunFacts trial;
    bool regression;
    const char* reason;
  };
  // In each row the last run comes first and the trial second. The run time rows sit at the two
  // limits: 1'200'001 ms is one millisecond over twice 600'000, while 79'000 ms is nearly four
  // times 20'000 but only 59 seconds longer, so it does not count.
  const std::vector<Case> cases = {
      {"same", facts("completed", 10'000), facts("completed", 12'000), false, ""},
      {"failed where it succeeded", facts("completed", 10'000), facts("failed", 10'000), true,
       "failed with exit code 1 where the last run succeeded"},
      {"failed where it failed too", facts("failed", 10'000), facts("failed", 10'000), false, ""},
      {"more errors", facts("completed", 10'000, 1), facts("completed", 10'000, 3), true, "3 errors, the last run 1"},
      {"fewer errors", facts("completed", 10'000, 3), facts("completed", 10'000, 1), false, ""},
      {"another result", facts("completed", 10'000, 0, "done"), facts("completed", 10'000, 0, "disabled-by-config"),
       true, "Renovate result \"disabled-by-config\", the last run \"done\""},
      {"no result in the trial", facts("completed", 10'000, 0, "done"), facts("completed", 10'000, 0, std::nullopt),
       false, ""},
      {"the trial's log reports neither result nor status", facts("completed", 10'000, 0, "done"),
       facts("completed", 10'000, 0, "Unknown"), false, ""},
      {"the last run's log reports neither", facts("completed", 10'000, 0, "Unknown"),
       facts("completed", 10'000, 0, "done"), false, ""},
      {"over twice and over a minute longer", facts("completed", 600'000), facts("completed", 1'200'001), true,
       "run time 20m0.001s, the last run 10m0s"},
      {"twice exactly", facts("completed", 600'000), facts("completed", 1'200'000), false, ""},
      {"over twice but under a minute longer", facts("completed", 20'000), facts("completed", 79'000), false, ""},
      {"two reasons", facts("completed", 10'000), facts("failed", 10'000, 1), true,
       "failed with exit code 1 where the last run succeeded; 1 errors, the last run 0"},
  };
  for (const auto& c : cases) {
    const Verdict verdict = CompareTrial(c.last, c.trial);
    EXPECT_EQ(verdict.regression, c.regression) << c.name;
    // Compared whole, so the wording, the order of joined reasons and the empty text of a
    // non-regression are all fixed.
    EXPECT_EQ(verdict.reason, c.reason) << c.name;
  }
}

// Sets only what these tests tell runs apart by; `std::nullopt` stands for an unknown dependency
// count.
statestore::LastRealRun last(std::string job, std::string project, std::optional<int> dependencies) {
  statestore::LastRealRun run;
  run.Job = std::move(job);
  run.Project = std::move(project);
  run.Run.Dependencies = dependencies;
  return run;
}

std::vector<std::string> names(const std::vector<statestore::LastRealRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.Job + "/" + r.Project);
  return out;
}

// With five places, the first round takes the largest of each job: a/big (40), b/one (5), c/y (3).
// The second gives a/mid (10) and c/x (1), since b has none left. c/x goes before a/small (2)
// because job a has already had two turns.
TEST(ChooseTrialRepositories, SpreadsAcrossJobsMostDependenciesFirst) {
  const std::vector<statestore::LastRealRun> eligible = {
      last("a", "small", 2), last("a", "big", 40), last("a", "mid", 10), last("a", "unknown", std::nullopt),
      last("b", "one", 5),   last("c", "x", 1),    last("c", "y", 3),
  };
  EXPECT_THAT(names(ChooseTrialRepositories(eligible, 5)), ElementsAre("a/big", "b/one", "c/y", "a/mid", "c/x"));
  EXPECT_THAT(names(ChooseTrialRepositories(eligible, 2)), ElementsAre("a/big", "b/one"));
  // A limit above the seven eligible runs returns them all, including the one with no dependency
  // count.
  EXPECT_EQ(ChooseTrialRepositories(eligible, 20).size(), eligible.size());
  EXPECT_TRUE(ChooseTrialRepositories({}, 5).empty());
}

}  // namespace
}  // namespace brasklet::rollout
