// The upkeep loops' ticks on a real database file and a clock that stands still years before the machine's:
// the age limit and the stale limit are measured from the clock they are given, what they find reaches the
// log and the metrics, and a tick cut short by shutdown is no failure. The image update poller's tick runs on
// a registry and a local host that answer on cue, since no real registry changes its digest mid-test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/brasklet/UpkeepLoops.h"
#include "imageupdate/Poller.h"
#include "metrics/Recorder.h"
#include "statestore/StoreTestSupport.h"

namespace brasklet::service {
namespace {

using brasklet::testing::ManualClock;
using statestore::testing::UnixSeconds;

const statestore::RenovateJobIdentifier kJob{"default"};
// 2020-06-01T00:00:00Z: every run below is months old by the machine's clock.
const Time kNow = UnixSeconds(1590969600);

class UpkeepLoops : public statestore::testing::StoreTest {
 protected:
  void SetUp() override {
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    auto job = store->GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    ASSERT_TRUE(store->ReconcileProjects(ctx, *job, {"org/a", "org/b", "org/c"}));
  }

  // One final status of `project` that finished at `finished`, with its run in the history.
  void finish(const std::string& project, const records::RenovateProjectStatus& status, Time finished) {
    statestore::RenovateStatusUpdate u;
    u.Status = status;
    u.Duration = "1m0s";
    records::RunHistoryEntry run;
    run.ContainerID = "c0ffee";
    run.StartedAt = finished - std::chrono::minutes(1);
    run.FinishedAt = finished;
    run.DurationMs = 60000;
    run.ExitCode = status == records::ProjectState::Completed ? 0 : 1;
    run.Status = status;
    u.History = run;
    ASSERT_TRUE(store->UpdateProjectStatus(ctx, project, kJob, u));
  }

  Logger logger() const { return Logger(sink, LogLevel::Debug); }

  ManualClock clock{kNow};
  std::unique_ptr<statestore::SQLiteStore> store;
};

// The value of the sample written exactly as `series`, or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// A registry and a local host whose digests (or failure) the test sets between ticks.
class ScriptedImages final : public imageupdate::HeadManifester,
                             public imageupdate::TagLister,
                             public imageupdate::LocalDigester {
 public:
  Result<std::string> HeadManifest(const Context&, const imageupdate::Reference&) override {
    if (registryDown) return Fail(Error("registry down"));
    return registryDigest;
  }
  Result<imageupdate::TagList> ListTags(const Context&, const imageupdate::Reference&) override {
    return imageupdate::TagList{};
  }
  Result<std::string> LocalDigest(const Context&) override {
    if (hostDown) return Fail(Error("engine down"));
    return localDigest;
  }

  std::string registryDigest = "sha256:" + std::string(64, 'b');
  std::string localDigest = "sha256:" + std::string(64, 'a');
  bool registryDown = false;
  bool hostDown = false;
};

// Every tick leaves the gauge at what the poller now knows, a failed poll included, and returns the poll's
// own outcome.
TEST(ImageUpdatePolling, EveryTickCopiesThePollersStateIntoTheGauge) {
  const std::string ref = "registry.example/team/renovate:latest";
  const std::string series = "brasklet_image_update_available{ref=\"" + ref + "\"}";
  ScriptedImages images;
  auto sink = std::make_shared<MemoryLogSink>();
  imageupdate::Poller poller({.Enabled = true, .ConfiguredRef = ref}, &images, &images, &images,
                             Logger(sink, LogLevel::Debug));
  auto recorder = metrics::Recorder::New(metrics::ModeAll);
  ASSERT_TRUE(recorder);
  ImageUpdatePolling polling(poller, **recorder, std::chrono::minutes(15), Logger(sink, LogLevel::Debug));

  struct Step {
    const char* name;
    std::function<void()> arrange;
    bool succeeds;
    std::optional<double> gauge;  // none: whatever the poller kept from before
  };
  for (const Step& step : std::vector<Step>{
           {"the registry has a newer digest", [] {}, true, 1},
           {"the host caught up", [&images] { images.localDigest = images.registryDigest; }, true, 0},
           // The poll fails for the local digest but learns the registry's new one: the gauge follows.
           {"the registry moved on while the host is unreadable",
            [&images] {
              images.registryDigest[7] = 'c';
              images.hostDown = true;
            },
            false, 1},
           {"the registry is down", [&images] { images.registryDown = true; }, false, std::nullopt},
       }) {
    SCOPED_TRACE(step.name);
    step.arrange();
    Status ticked = polling.Tick(Context::Background());
    EXPECT_EQ(bool(ticked), step.succeeds);
    auto text = (*recorder)->Render();
    ASSERT_TRUE(text);
    EXPECT_EQ(sample(*text, series), poller.Snapshot().UpdateAvailable ? 1 : 0) << *text;
    if (step.gauge) {
      EXPECT_EQ(sample(*text, series), *step.gauge);
    }
  }
}

TEST_F(UpkeepLoops, HistoryPruningDropsRunsPastTheAgeOfItsClockAndLogsOnlyWhatItDropped) {
  finish("org/a", records::ProjectState::Completed, kNow - std::chrono::days(100));
  finish("org/b", records::ProjectState::Failed, kNow - std::chrono::days(95));
  finish("org/c", records::ProjectState::Completed, kNow - std::chrono::days(1));

  struct Step {
    std::chrono::days maxAge;
    const char* runsLeft;
    std::size_t logLines;
  };
  // A year keeps everything; 90 days drops two; the same sweep again finds nothing more and logs nothing.
  for (const Step& step : {Step{std::chrono::days(365), "3", 0}, Step{std::chrono::days(90), "1", 1},
                           Step{std::chrono::days(90), "1", 1}}) {
    SCOPED_TRACE(step.maxAge.count());
    HistoryPruning pruning(*store, step.maxAge, clock, logger());
    ASSERT_TRUE(pruning.Tick(ctx));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM execution_history"), step.runsLeft);
    EXPECT_EQ(LogsWithMessage("pruned run history").size(), step.logLines);
  }
  auto lines = LogsWithMessage("pruned run history");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["runs"], 2);
  // Durations are written as nanoseconds.
  EXPECT_EQ(lines[0]["maxAge"], std::chrono::nanoseconds(std::chrono::days(90)).count());
}

TEST_F(UpkeepLoops, HistoryPruningFailsWithItsCauseUnlessShutdownCutItShort) {
  Exec("DROP TABLE execution_history");
  HistoryPruning pruning(*store, std::chrono::days(90), clock, logger());

  auto failed = pruning.Tick(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("prune run history: ", 0), 0u) << failed.error().Text();

  auto [stopping, cancel] = Context::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(pruning.Tick(stopping));
  EXPECT_TRUE(LogsWithMessage("pruned run history").empty());
}

TEST_F(UpkeepLoops, StaleProjectCountSetsTheGaugesFromItsClock) {
  finish("org/a", records::ProjectState::Completed, kNow - std::chrono::days(1));
  finish("org/b", records::ProjectState::Completed, kNow - std::chrono::days(10));
  finish("org/c", records::ProjectState::Failed, kNow - std::chrono::days(1));
  auto recorder = metrics::Recorder::New(metrics::ModeAll);
  ASSERT_TRUE(recorder);

  StaleProjectCount count(*store, **recorder, std::chrono::days(7), clock, logger());
  ASSERT_TRUE(count.Tick(ctx));
  auto text = (*recorder)->Render();
  ASSERT_TRUE(text);
  // org/b's last success is older than a week; org/c never had one. By the machine's clock org/a would be
  // stale too.
  EXPECT_EQ(sample(*text, "renovate_projects_stale{job=\"default\"}"), 1) << *text;
  EXPECT_EQ(sample(*text, "renovate_projects_never_succeeded{job=\"default\"}"), 1) << *text;
}

}  // namespace
}  // namespace brasklet::service
