// The executor's reports reach the resilience manager and the metrics recorder through the adapters the
// service entry joins to the executor's reporting interfaces: each call arrives unchanged at a real manager
// and a real recorder, seen where their users see it (the breaker snapshot, the metrics text).
#include "cmd/brasklet/ExecutorReporting.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Logger.h"

namespace brasklet::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ResilienceReporterAdapter, ReportsReachTheManager) {
  resilience::Manager manager(resilience::Config{.RapidFailThreshold = 2, .Zone = "UTC"},
                              Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
  ResilienceReporterAdapter adapter(manager);
  executor::ResilienceReporter& reporter = adapter;

  reporter.Report("org/a", resilience::SourceCron, resilience::OutcomeSlowFailure, 2min, 3);
  auto snapshot = manager.Snapshot();
  EXPECT_EQ(snapshot.State, resilience::StateClosed);
  ASSERT_TRUE(snapshot.Projects.contains("org/a"));
  EXPECT_EQ(snapshot.Projects.at("org/a").ConsecutiveFailures, 1);
  EXPECT_EQ(snapshot.Projects.at("org/a").LastExitCode, 3);

  reporter.Report("__discovery__", resilience::SourceCron, resilience::OutcomeRapidFailure, 2s, 1);
  reporter.Report("__discovery__", resilience::SourceCron, resilience::OutcomeRapidFailure, 2s, 1);
  EXPECT_EQ(manager.Snapshot().State, resilience::StateOpen);
}

TEST(ContainerMetricsAdapter, DurationsReachTheRecorder) {
  auto recorder = metrics::Recorder::New(metrics::ModeAll);
  ASSERT_TRUE(recorder) << recorder.error().Text();
  ContainerMetricsAdapter adapter(**recorder);
  executor::MetricsRecorder& metrics = adapter;

  metrics.ObserveContainerDuration("org/a", "success", 90s);
  metrics.ObserveContainerDuration("org/a", "success", 30s);
  auto text = (*recorder)->Render();
  ASSERT_TRUE(text) << text.error().Text();
  const std::string labels = R"({job="renovate",outcome="success",project="org/a",type="executor"})";
  EXPECT_THAT(*text, HasSubstr("renovate_container_duration_seconds_count" + labels + " 2\n"));
  EXPECT_THAT(*text, HasSubstr("renovate_container_duration_seconds_sum" + labels + " 120\n"));
}

}  // namespace
}  // namespace brasklet::service
