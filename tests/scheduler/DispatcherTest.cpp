// The dispatcher's hand-over past the gate: who is handed over, what is logged and recorded, what is counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>

#include "scheduler/Dispatcher.h"

namespace brasklet::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A gate with a fixed answer per project (allowed when not listed); it notes the sources it was asked with.
class fixedGate final : public Gate {
 public:
  // The map is taken by value and moved in, and nothing changes it later, so a project gets the
  // same answer however often it is asked about.
  explicit fixedGate(std::map<std::string, GateDecision> refusals) : refusals_(std::move(refusals)) {}
  GateDecision AllowDispatch(std::string_view project, const resilience::Source& source) override {
    // Noted before the lookup, so a refused project leaves an entry too: five projects give five
    // sources.
    sources.push_back(source.str());
    // The map is keyed by std::string with the default comparison, so find needs a string built
    // from the view. Unlike operator[], find adds no entry for a project that is not listed.
    auto it = refusals_.find(std::string(project));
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
    // Both views are copied into strings, because the text they point to need not outlive the
    // call.
    records.emplace_back(std::string(project), std::string(result));
  }
  // The depth itself is dropped; only the number of calls matters to the test, which expects none.
  void SetQueueDepth(int) override { ++depthCalls; }
  std::vector<std::pair<std::string, std::string>> records;
  int depthCalls = 0;
};

TEST(Dispatcher, HandsOverAllowedProjectsAndSkipsRefusedOnes) {
  // One refusal has a zero retryAfter and the other 90 s, so the log checks below cover both
  // forms.
  fixedGate gate({{"org/open", {.allowed = false, .retryAfter = {}, .reason = "breaker_open"}},
                  {"org/backoff", {.allowed = false, .retryAfter = 90s, .reason = "project_backoff"}}});
  recordingMetrics metrics;
  // The sink is shared with the logger, which lets the test read the lines back after the run.
  auto sink = std::make_shared<MemoryLogSink>();
  Dispatcher dispatcher = NewDispatcher(&gate, &metrics, Logger(sink, LogLevel::Debug));

  std::vector<std::string> handed;
  auto result = dispatcher.DispatchProjects({"org/a", "org/open", "org/fails", "org/backoff", "org/fails2"},
                                            resilience::SourceCron, [&](const std::string& project) -> Status {
                                              // Stored before the failure checks, so a project
                                              // whose hand-over fails still shows up in handed.
                                              handed.push_back(project);
                                              if (project == "org/fails") return Fail(Error("first failure"));
                                              if (project == "org/fails2") return Fail(Error("second failure"));
                                              return {};
                                            });

  // Failed hand-overs count, and the loop goes on after them; the first error is the one kept.
  EXPECT_THAT(handed, ElementsAre("org/a", "org/fails", "org/fails2"));
  // Five projects less two refusals gives 3, although only org/a succeeded.
  EXPECT_EQ(result.dispatched, 3u);
  ASSERT_TRUE(result.firstError);
  EXPECT_EQ(result.firstError->Text(), "first failure");
  EXPECT_THAT(gate.sources, ElementsAre("cron", "cron", "cron", "cron", "cron"));
  // Records follow the list order, refusals in between. A refusal is recorded as "skipped_" plus
  // the gate's reason, and a failed hand-over still as "dispatched".
  EXPECT_THAT(metrics.records, ElementsAre(std::pair<std::string, std::string>{"org/a", "dispatched"},
                                           std::pair<std::string, std::string>{"org/open", "skipped_breaker_open"},
                                           std::pair<std::string, std::string>{"org/fails", "dispatched"},
                                           std::pair<std::string, std::string>{"org/backoff", "skipped_project_backoff"},
                                           std::pair<std::string, std::string>{"org/fails2", "dispatched"}));
  EXPECT_EQ(metrics.depthCalls, 0);

  auto lines = sink->Lines();
  // Must stop the test on a mismatch, since lines[0] and lines[1] are read next. The two failed
  // hand-overs add no line here, even at Debug level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            R"("msg":"dispatch skipped","project":"org/open","reason":"breaker_open","retryAfter":0})"));
  // The duration is logged in nanoseconds: 90 s * 1,000,000,000 = 90000000000. The closing brace
  // in the expected text pins retryAfter as the last field.
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("msg":"dispatch skipped","project":"org/backoff",)"
                                             R"("reason":"project_backoff","retryAfter":90000000000})"));
}

TEST(Dispatcher, WithoutGateOrMetricsEveryProjectGoes) {
  auto sink = std::make_shared<MemoryLogSink>();
  // Both pointers are null here, so the run must get through without asking a gate or recording a
  // result.
  Dispatcher dispatcher(nullptr, nullptr, Logger(sink, LogLevel::Debug));
  std::vector<std::string> handed;
  auto result = dispatcher.DispatchProjects({"a/1", "a/2"}, resilience::SourceWebhook, [&](const std::string& p) -> Status {
    handed.push_back(p);
    return {};
  });
  EXPECT_THAT(handed, ElementsAre("a/1", "a/2"));
  EXPECT_EQ(result.dispatched, 2u);
  EXPECT_FALSE(result.firstError);
  EXPECT_TRUE(sink->Lines().empty());

  // An empty list gives a zero count and no error.
  auto none = dispatcher.DispatchProjects({}, resilience::SourceCron, [](const std::string&) -> Status { return {}; });
  EXPECT_EQ(none.dispatched, 0u);
  EXPECT_FALSE(none.firstError);
}

}  // namespace
}  // namespace brasklet::scheduler
