// The schedule approver's hand-over past the gate: who is handed over (together, in one call), what is logged
// and recorded, what is counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>

#include "scheduler/ScheduleApprover.h"

namespace brasklet::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A gate with a fixed answer per project (allowed when not listed); it notes the sources it was asked with.
class fixedGate final : public Gate {
 public:
  // The refusals are fixed at construction; a test lists just the projects it wants refused.
  explicit fixedGate(std::map<std::string, GateDecision> refusals) : refusals_(std::move(refusals)) {}
  GateDecision AllowDispatch(std::string_view project, const resilience::Source& source) override {
    // One entry per question, in the order asked, whatever the answer turns out to be.
    sources.push_back(source.str());
    auto it = refusals_.find(std::string(project));
    // A missing entry means allowed, so org/a, org/gone and org/b need no setup.
    if (it == refusals_.end()) return {.allowed = true, .retryAfter = {}, .reason = {}};
    return it->second;
  }
  std::vector<std::string> sources;

 private:
  std::map<std::string, GateDecision> refusals_;
};

class recordingMetrics final : public DispatchMetrics {
 public:
  void RecordDispatch(std::string_view project, std::string_view result) override {
    // Stored in call order, which the test relies on to tell when skips and hand-overs are
    // recorded.
    records.emplace_back(std::string(project), std::string(result));
  }
  void SetQueueDepth(int) override { ++depthCalls; }
  std::vector<std::pair<std::string, std::string>> records;
  int depthCalls = 0;
};

TEST(ScheduleApprover, HandsOverAllowedProjectsTogetherAndSkipsRefusedOnes) {
  // The refused projects sit second and fourth in the list below, so the approved ones have to be
  // gathered from around them.
  fixedGate gate({{"org/open", {.allowed = false, .retryAfter = {}, .reason = "breaker_open"}},
                  {"org/backoff", {.allowed = false, .retryAfter = 90s, .reason = "project_backoff"}}});
  recordingMetrics metrics;
  auto sink = std::make_shared<MemoryLogSink>();
  ScheduleApprover approver = NewScheduleApprover(&gate, &metrics, Logger(sink, LogLevel::Debug));

  // Holds one inner list per callback call, so a single call with three projects can be told from
  // three calls with one each.
  std::vector<std::vector<std::string>> calls;
  auto result = approver.HandOverProjects({"org/a", "org/open", "org/gone", "org/backoff", "org/b"},
                                          resilience::SourceCron,
                                          [&](const std::vector<std::string>& approved) -> Status {
                                            // Copies the list, so it can be checked after
                                            // HandOverProjects has returned.
                                            calls.push_back(approved);
                                            // The whole batch fails with one error; the callback
                                            // does not say which project caused it.
                                            return Fail(Error("project not found"));
                                          });

  // One hand-over with every approved project in list order; a failed one still counts them all.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("org/a", "org/gone", "org/b"));
  // The count is the size of the approved list, 5 - 2 = 3, not the number of callback calls, which
  // is 1.
  EXPECT_EQ(result.dispatched, 3u);
  ASSERT_TRUE(result.firstError);
  EXPECT_EQ(result.firstError->Text(), "project not found");
  EXPECT_THAT(gate.sources, ElementsAre("cron", "cron", "cron", "cron", "cron"));
  // Not in list order: both skips come first, then the approved projects. org/a leads the list but
  // is recorded third, because "dispatched" is written only after the gate has answered for the
  // whole list.
  EXPECT_THAT(metrics.records, ElementsAre(std::pair<std::string, std::string>{"org/open", "skipped_breaker_open"},
                                           std::pair<std::string, std::string>{"org/backoff", "skipped_project_backoff"},
                                           std::pair<std::string, std::string>{"org/a", "dispatched"},
                                           std::pair<std::string, std::string>{"org/gone", "dispatched"},
                                           std::pair<std::string, std::string>{"org/b", "dispatched"}));
  EXPECT_EQ(metrics.depthCalls, 0);

  auto lines = sink->Lines();
  // One line per refusal and none for the failed hand-over; the size has to hold before the lines
  // are indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            R"("msg":"dispatch skipped","project":"org/open","reason":"breaker_open","retryAfter":0})"));
  // 90 s appears as 90000000000 nanoseconds, while the zero retryAfter above is still written out
  // as 0.
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("msg":"dispatch skipped","project":"org/backoff",)"
                                             R"("reason":"project_backoff","retryAfter":90000000000})"));
}

TEST(ScheduleApprover, WithoutGateOrMetricsEveryProjectGoes) {
  auto sink = std::make_shared<MemoryLogSink>();
  // With a null gate every project counts as approved, and with null metrics nothing is recorded.
  ScheduleApprover approver(nullptr, nullptr, Logger(sink, LogLevel::Debug));
  std::vector<std::string> handed;
  auto result = approver.HandOverProjects({"a/1", "a/2"}, resilience::SourceWebhook,
                                          [&](const std::vector<std::string>& approved) -> Status {
                                            // Assignment keeps just the latest call, so handing
                                            // over one project at a time would leave only a/2 and
                                            // fail the check below.
                                            handed = approved;
                                            return {};
                                          });
  EXPECT_THAT(handed, ElementsAre("a/1", "a/2"));
  EXPECT_EQ(result.dispatched, 2u);
  EXPECT_FALSE(result.firstError);
  EXPECT_TRUE(sink->Lines().empty());

  // Nothing approved: no hand-over at all (no empty transaction).
  int calls = 0;
  // The callback counts its calls because a zero dispatched count alone would also fit a call made
  // with an empty list.
  auto none = approver.HandOverProjects({}, resilience::SourceCron, [&](const std::vector<std::string>&) -> Status {
    ++calls;
    return {};
  });
  EXPECT_EQ(none.dispatched, 0u);
  EXPECT_FALSE(none.firstError);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace brasklet::scheduler
