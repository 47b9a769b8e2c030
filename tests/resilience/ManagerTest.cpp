/*
 * Checks the manager that decides whether a project may be dispatched. Reports of finished runs
 * feed two guards, a service-wide breaker that counts rapid failures in a sliding window and a
 * backoff per project that doubles with each failure; dispatch requests are then tested against
 * both. Manual marks let one dispatch past the guards, refused webhooks can wait in a bounded
 * replay set, and a reset clears the lot and hands the waiting projects back. Most tests use a
 * harness with a hand-moved clock, a fixed random draw and a captured log, so times and log lines
 * can be compared exactly.
 */
#include "resilience/Manager.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ManualClock.h"

namespace brasklet::resilience {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using ::testing::UnorderedElementsAre;

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
Time at(std::string_view text) { return *ParseRFC3339(text); }

const Time kStart = at("2026-03-01T12:00:00Z");

// Always returns the same draw, so each backoff is exact.
class FixedRandom final : public RandomSource {
 public:
  // The draw should lie in [0, 1), the range the manager's own source is held to below. The
  // backoff factor is 0.8 + 0.4 * u, so 0.5 gives exactly 1.
  explicit FixedRandom(double u) : u_(u) {}
  double Float64() override { return u_; }

 private:
  double u_;
};

// Owns a manager together with the clock and sink it was built on. The tests keep access to both,
// so they can move time and read the log while the manager runs.
struct Harness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Manager> manager;

  explicit Harness(Config cfg = {}, double u = 0.5) {
    // The clock is always replaced, while a random source or zone set by the test is kept. UTC is
    // filled in because an empty zone means the local zone of the process, which would make the
    // JSON depend on the machine.
    cfg.Clock = clock;
    if (!cfg.Rand) cfg.Rand = std::make_shared<FixedRandom>(u);
    if (cfg.Zone.empty()) cfg.Zone = "UTC";
    manager = std::make_unique<Manager>(cfg, Logger(sink, LogLevel::Debug));
  }

  void fail(std::string_view project, const Outcome& outcome = OutcomeRapidFailure, int exitCode = 1) {
    // The outcome is given directly, so the 5 s run time does not decide whether a failure counts
    // as rapid or slow.
    manager->Report(project, SourceCron, outcome, 5s, exitCode);
  }

  std::vector<nlohmann::ordered_json> logs(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
};

TEST(ResilienceConfig, ZeroOrNegativeValuesTakeDefaultsAndOthersStay) {
  // Negative and zero both count as unset, and fields left out of the initialiser take their
  // defaults in the same way.
  Manager defaults(Config{.FailureMinRuntime = -1s, .BackoffBase = 0s, .RapidFailThreshold = -3});
  Config got = defaults.Config();
  EXPECT_EQ(got.FailureMinRuntime, 30s);
  EXPECT_EQ(got.BackoffBase, 30s);
  EXPECT_EQ(got.BackoffMax, 30min);
  EXPECT_EQ(got.RapidFailWindow, 5min);
  EXPECT_EQ(got.RapidFailThreshold, 10);
  EXPECT_EQ(got.ReplayQueueCap, 10000);
  ASSERT_NE(got.Clock, nullptr);
  ASSERT_NE(got.Rand, nullptr);
  // The default source must stay below 1, because the jitter range is half open: a draw of 1 would
  // reach the excluded upper bound.
  double u = got.Rand->Float64();
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);

  Manager configured(Config{.FailureMinRuntime = 30s,
                            .BackoffBase = 60s,
                            .BackoffMax = 1h,
                            .RapidFailWindow = 2min,
                            .RapidFailThreshold = 3,
                            .ReplayQueueCap = 7});
  got = configured.Config();
  EXPECT_EQ(got.BackoffBase, 60s);
  EXPECT_EQ(got.BackoffMax, 1h);
  EXPECT_EQ(got.RapidFailWindow, 2min);
  EXPECT_EQ(got.RapidFailThreshold, 3);
  EXPECT_EQ(got.ReplayQueueCap, 7);
}

// One sequence of rapid failures and whether it opens the breaker. The offsets must ascend, since
// the clock is set to each in turn and the last one is taken as the moment of the trip.
struct BreakerCase {
  const char* name;
  std::vector<Duration> failureOffsets;  // from the start
  bool open;
  friend void PrintTo(const BreakerCase& c, std::ostream* os) { *os << c.name; }
};

class BreakerWindow : public ::testing::TestWithParam<BreakerCase> {};

TEST_P(BreakerWindow, OpensOnlyWithThresholdRapidFailuresInsideTheWindow) {
  Harness h;
  Time last = kStart;
  for (std::size_t i = 0; i < GetParam().failureOffsets.size(); ++i) {
    last = kStart + GetParam().failureOffsets[i];
    h.clock->Set(last);
    // Different projects: the breaker counts failures across the whole service.
    h.fail("org/repo" + std::to_string(i));
  }
  // The snapshot is taken at the time of the last failure, so the window is measured back from
  // there.
  Snapshot snap = h.manager->Snapshot();
  auto trips = h.logs("circuit breaker tripped");
  if (!GetParam().open) {
    EXPECT_EQ(snap.State, StateClosed);
    EXPECT_TRUE(trips.empty());
    // The project asked about has never failed, so no backoff can refuse it and the answer depends
    // on the breaker alone.
    EXPECT_EQ(h.manager->AllowDispatch("other", SourceCron).allowed, true);
    return;
  }
  EXPECT_EQ(snap.State, StateOpen);
  EXPECT_EQ(snap.OpenReason, "10 rapid failures within 5m0s");
  // The breaker opens on the very report that completes the threshold, so both times equal that of
  // the tenth failure.
  EXPECT_EQ(snap.OpenSince, last);
  EXPECT_EQ(snap.LastTripped, last);
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0]["level"], "WARN");
  EXPECT_EQ(trips[0]["reason"], "10 rapid failures within 5m0s");
  EXPECT_EQ(trips[0]["rapidFailCount"], 10);
}

// Builds n offsets spaced by step. The last one is first + step * (n - 1), so ten steps of 34 s
// end at 306 s, not 340 s.
std::vector<Duration> every(Duration step, int n, Duration first = 0s) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(first + step * i);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakerWindow,
    ::testing::Values(BreakerCase{"TenWithinFiveMinutes", every(10s, 10), true},
                      BreakerCase{"NineWithinFiveMinutes", every(10s, 9), false},
                      // The tenth comes 306 s after the first: the first has left the window.
                      BreakerCase{"TenSpreadOverMoreThanTheWindow", every(34s, 10), false},
                      // The first is exactly one window old when the tenth arrives: it still counts.
                      BreakerCase{"OldestExactlyAtTheCutoff",
                                  {0s, 100s, 110s, 120s, 130s, 140s, 150s, 160s, 170s, 300s}, true},
                      BreakerCase{"OldestOneNanosecondPastTheCutoff",
                                  {0s, 100s, 110s, 120s, 130s, 140s, 150s, 160s, 170s, 300s + 1ns}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResilienceBreaker, SlowFailuresAndSuccessesNeverTrip) {
  Harness h(Config{.RapidFailThreshold = 2});
  // The threshold is two, so these two failures would trip the breaker if slow ones were counted.
  h.fail("a", OutcomeSlowFailure);
  h.fail("b", OutcomeSlowFailure);
  h.fail("c", OutcomeSuccess);
  EXPECT_EQ(h.manager->Snapshot().State, StateClosed);
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 0);
}

TEST(ResilienceBreaker, StaysOpenWithItsFirstReasonUntilReset) {
  Harness h(Config{.RapidFailThreshold = 2});
  h.fail("a");
  h.fail("b");
  Time opened = kStart;
  h.clock->Advance(1h);  // long past the window: the breaker never closes by itself
  // These two alone would reach the threshold again. As the breaker is already open, they must not
  // overwrite its start time or reason, nor log a second trip.
  h.fail("c");
  h.fail("d");
  h.fail("e", OutcomeSuccess);
  Snapshot snap = h.manager->Snapshot();
  EXPECT_EQ(snap.State, StateOpen);
  EXPECT_EQ(snap.OpenSince, opened);
  EXPECT_EQ(snap.OpenReason, "2 rapid failures within 5m0s");
  // The two counted here are c and d. The failures of a and b are an hour old and have left the
  // five-minute window.
  EXPECT_EQ(snap.RapidFailures5m, 2);  // the trip does not clear the window
  EXPECT_EQ(h.logs("circuit breaker tripped").size(), 1u);
  EXPECT_EQ(h.manager->AllowDispatch("fresh", SourceWebhook).reason, "breaker_open");
}

TEST(ResilienceBreaker, SnapshotDropsExpiredRapidFailures) {
  Harness h;
  h.fail("a");
  h.clock->Advance(2min);
  h.fail("b");
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 2);
  h.clock->Advance(3min);  // "a" is exactly one window old
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 2);
  // A failure leaves the window only once it is older than the window's length. No new report is
  // needed for that: the count in the snapshot follows the clock.
  h.clock->Advance(1ns);
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 1);
  // Now 7 min and 1 ns after the start, so b, reported at 2 min, is one nanosecond too old as
  // well.
  h.clock->Advance(2min);
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 0);
}

TEST(ResilienceBreaker, WindowLengthShowsInReasonAndSeconds) {
  // 90.5 s shows the two forms of the window: the reason keeps the fraction as 1m30.5s, while the
  // seconds field holds a whole number and drops the half.
  Harness h(Config{.RapidFailWindow = 90500ms, .RapidFailThreshold = 1});
  h.fail("a");
  Snapshot snap = h.manager->Snapshot();
  EXPECT_EQ(snap.OpenReason, "1 rapid failures within 1m30.5s");
  EXPECT_EQ(snap.WindowSeconds, 90);
}

// One point on the backoff curve. The wait is base * 2^(failures - 1), cut at max and then
// multiplied by 0.8 + 0.4 * u.
struct BackoffCase {
  Duration base;
  Duration max;
  int failures;
  double u;
  Duration want;
  friend void PrintTo(const BackoffCase& c, std::ostream* os) {
    *os << FormatDuration(c.base) << "/" << FormatDuration(c.max) << " x" << c.failures << " u=" << c.u;
  }
};

class Backoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(Backoff, GrowsDoublingToTheCapWithJitterAfterTheCap) {
  const auto& c = GetParam();
  Harness h(Config{.BackoffBase = c.base, .BackoffMax = c.max}, c.u);
  // The failures must be slow ones. With up to 2000 rapid failures the breaker would open at the
  // tenth, and the refusal would read breaker_open instead of project_backoff.
  for (int i = 0; i < c.failures; ++i) h.fail("p", OutcomeSlowFailure);
  DispatchDecision d = h.manager->AllowDispatch("p", SourceCron);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "project_backoff");
  // The clock has not moved since the last failure, so the time left is the whole backoff.
  EXPECT_EQ(d.retryAfter, c.want);
  EXPECT_EQ(h.manager->Snapshot().Projects.at("p").NextAllowedAt, kStart + c.want);
}

// The largest double below 1, used as the highest draw a source in [0, 1) can give.
constexpr double kAlmostOne = 1.0 - 0x1.0p-53;

// With base 30 s, the sixth failure gives 30 s * 32 = 16 min, and the seventh would give 32 min
// but is cut to 30 min. Jitter comes after the cut, so a wait may exceed max, up to just under 36
// min here. The top-end values are worked out in nanoseconds and truncated to whole ones, so the
// order of the arithmetic matters for an exact match.
INSTANTIATE_TEST_SUITE_P(
    Cases, Backoff,
    ::testing::Values(
        // u = 0.5 gives no jitter: the bare doubling.
        BackoffCase{30s, 30min, 1, 0.5, 30s}, BackoffCase{30s, 30min, 2, 0.5, 1min},
        BackoffCase{30s, 30min, 6, 0.5, 16min}, BackoffCase{30s, 30min, 7, 0.5, 30min},
        BackoffCase{60s, 1h, 6, 0.5, 32min}, BackoffCase{60s, 1h, 7, 0.5, 1h},
        // Bounds of the jitter: two failures with base 30 s lie in [48 s, 72 s).
        BackoffCase{30s, 30min, 2, 0.0, 48s},
        BackoffCase{30s, 30min, 2, kAlmostOne, Duration(static_cast<Duration::rep>(60e9 * (0.8 + 0.4 * kAlmostOne)))},
        // The 20th failure is capped, then jittered: [24 min, 36 min).
        BackoffCase{30s, 30min, 20, 0.0, 24min},
        BackoffCase{30s, 30min, 20, kAlmostOne,
                    Duration(static_cast<Duration::rep>(1800e9 * (0.8 + 0.4 * kAlmostOne)))},
        // So many failures that 2^(n-1) overflows any integer still lands on the cap.
        BackoffCase{30s, 30min, 2000, 0.5, 30min}));

TEST(ResilienceBackoff, RealRandomSourceStaysInsideTheJitterBounds) {
  Config cfg;
  // The fixed seed makes a failing run repeatable.
  cfg.Rand = std::make_shared<SeededRandom>(12345);
  Harness h(cfg);
  for (int i = 0; i < 200; ++i) {
    // Each draw needs a fresh project: a third failure on the same one would double the base wait
    // to 2 min and leave the tested range.
    std::string project = "p" + std::to_string(i);
    h.fail(project, OutcomeSlowFailure);
    h.fail(project, OutcomeSlowFailure);
    Duration d = h.manager->AllowDispatch(project, SourceCron).retryAfter;
    EXPECT_GE(d, 48s);
    EXPECT_LT(d, 72s);
  }
}

TEST(ResilienceBackoff, RefusesWithTheTimeLeftAndAllowsAtTheDeadline) {
  Harness h;
  h.fail("p", OutcomeSlowFailure);  // 30 s backoff
  h.clock->Advance(10s);
  DispatchDecision d = h.manager->AllowDispatch("p", SourceWebhook);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "project_backoff");
  EXPECT_EQ(d.retryAfter, 20s);
  EXPECT_FALSE(h.manager->AllowDispatch("p", SourceManual).allowed);  // manual does not pass a backoff
  // Now exactly 30 s after the failure. The deadline itself is already allowed, with no time left
  // to wait.
  h.clock->Advance(20s);
  d = h.manager->AllowDispatch("p", SourceCron);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.retryAfter, 0s);
  EXPECT_EQ(d.reason, "");
  // The backoff is still recorded: only a success clears it.
  EXPECT_EQ(h.manager->Snapshot().Projects.at("p").ConsecutiveFailures, 1);
}

TEST(ResilienceBackoff, SuccessClearsTheBackoffAtOnce) {
  Harness h;
  h.fail("p", OutcomeSlowFailure);
  h.fail("p", OutcomeRapidFailure, 137);
  EXPECT_FALSE(h.manager->AllowDispatch("p", SourceCron).allowed);
  // A single success sets the count back to zero rather than one step down, and the deadline
  // returns to the zero time instead of merely lying in the past.
  h.manager->Report("p", SourceCron, OutcomeSuccess, 2min, 0);
  EXPECT_TRUE(h.manager->AllowDispatch("p", SourceCron).allowed);
  ProjectSnapshot p = h.manager->Snapshot().Projects.at("p");
  EXPECT_EQ(p.ConsecutiveFailures, 0);
  EXPECT_TRUE(IsZero(p.NextAllowedAt));
  EXPECT_EQ(p.LastExitCode, 0);
}

TEST(ResilienceReport, UnknownOutcomeOnlyUpdatesExitCodeAndReportTime) {
  Harness h;
  h.fail("p", OutcomeSlowFailure, 2);
  // Taken before the odd report, so the comparison below shows that the deadline did not move with
  // the clock.
  Time nextAllowed = h.manager->Snapshot().Projects.at("p").NextAllowedAt;
  h.clock->Advance(1s);
  // An outcome is built from free text, so a value outside the known set can reach the manager. It
  // must count neither as a failure nor as a success that would clear the backoff.
  h.manager->Report("p", SourceCron, Outcome("exploded"), 1s, 9);
  ProjectSnapshot p = h.manager->Snapshot().Projects.at("p");
  EXPECT_EQ(p.ConsecutiveFailures, 1);
  EXPECT_EQ(p.NextAllowedAt, nextAllowed);
  EXPECT_EQ(p.LastExitCode, 9);
  EXPECT_EQ(p.LastReportAt, kStart + 1s);
  EXPECT_EQ(h.manager->Snapshot().RapidFailures5m, 0);
}

TEST(ResilienceGate, OpenBreakerRefusesAutomaticSourcesAndLetsManualThroughUnlessInBackoff) {
  Harness h(Config{.RapidFailThreshold = 1});
  h.fail("broken");  // opens the breaker and puts "broken" into backoff
  for (const Source& source : {SourceCron, SourceWebhook}) {
    DispatchDecision d = h.manager->AllowDispatch("healthy", source);
    EXPECT_FALSE(d.allowed) << source.str();
    EXPECT_EQ(d.reason, "breaker_open");
    // An open breaker has no planned end, as only a reset closes it, so there is no retry time to
    // offer.
    EXPECT_EQ(d.retryAfter, 0s);
  }
  EXPECT_TRUE(h.manager->AllowDispatch("healthy", SourceManual).allowed);
  // A manual source skips the breaker but not the backoff, so the reason here is the project's own
  // wait.
  DispatchDecision d = h.manager->AllowDispatch("broken", SourceManual);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "project_backoff");
  EXPECT_EQ(d.retryAfter, 30s);
}

TEST(ResilienceGate, ManualBypassPassesBreakerAndBackoffOnce) {
  Harness h(Config{.RapidFailThreshold = 1});
  h.fail("p");
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("p").has_value());
  h.manager->MarkManual("p");
  EXPECT_EQ(h.manager->Snapshot().PendingReplayCount, 1);  // marking does not touch the replay set
  EXPECT_TRUE(h.manager->Snapshot().Projects.at("p").ManualPending);

  // The mark belongs to the project, not to the source of the request: a cron dispatch may use it
  // up. Being allowed also takes the project out of the replay set.
  DispatchDecision first = h.manager->AllowDispatch("p", SourceCron);
  EXPECT_TRUE(first.allowed);
  EXPECT_EQ(first.reason, "");
  EXPECT_EQ(h.manager->Snapshot().PendingReplayCount, 0);
  EXPECT_FALSE(h.manager->Snapshot().Projects.at("p").ManualPending);

  // Both guards would refuse now, since the project is in backoff too. The breaker is checked
  // first, so its reason is the one reported.
  EXPECT_EQ(h.manager->AllowDispatch("p", SourceCron).reason, "breaker_open");
}

TEST(ResilienceGate, UnknownProjectIsCreatedAllZeroAndAppearsInSnapshot) {
  Harness h;
  // Merely asking creates the entry, with zero times and no failures, even though nothing was ever
  // reported for the project.
  EXPECT_TRUE(h.manager->AllowDispatch("new/repo", SourceWebhook).allowed);
  Snapshot snap = h.manager->Snapshot();
  ASSERT_EQ(snap.Projects.size(), 1u);
  const ProjectSnapshot& p = snap.Projects.at("new/repo");
  EXPECT_EQ(p.Project, "new/repo");
  EXPECT_EQ(p.ConsecutiveFailures, 0);
  EXPECT_TRUE(IsZero(p.NextAllowedAt));
  EXPECT_TRUE(IsZero(p.LastReportAt));
  EXPECT_FALSE(p.ManualPending);
}

TEST(ResilienceReplay, HoldsEachProjectOnceUpToTheCap) {
  Harness h(Config{.ReplayQueueCap = 2});
  EXPECT_TRUE(h.manager->EnqueueWebhookReplay("a").has_value());
  EXPECT_TRUE(h.manager->EnqueueWebhookReplay("a").has_value());
  EXPECT_TRUE(h.manager->EnqueueWebhookReplay("b").has_value());
  // The set holds a and b, as the repeated a took no second place, so c meets a full set and is
  // turned away with an error.
  Status full = h.manager->EnqueueWebhookReplay("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrReplayQueueFull()));
  EXPECT_EQ(full.error().Text(), "resilience: webhook replay queue full");
  // Wrapped by a caller, the error is still recognisable.
  EXPECT_TRUE(Is(Error::Wrap("webhook", full.error()), ErrReplayQueueFull()));
  // A project already queued is accepted even when the set is full.
  EXPECT_TRUE(h.manager->EnqueueWebhookReplay("b").has_value());
  EXPECT_EQ(h.manager->Snapshot().PendingReplayCount, 2);
}

TEST(ResilienceReplay, AllowedDispatchTakesProjectOutAndRefusalKeepsIt) {
  Harness h(Config{.RapidFailThreshold = 1, .ReplayQueueCap = 1});
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("a").has_value());
  EXPECT_TRUE(h.manager->AllowDispatch("a", SourceWebhook).allowed);
  EXPECT_EQ(h.manager->Snapshot().PendingReplayCount, 0);
  // With a cap of one, this succeeds only because the allowed dispatch above freed the single
  // place.
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("b").has_value());  // room again
  h.fail("x");                                                    // breaker opens
  // A refused project has to keep its place, or its webhook would be lost before a reset could
  // hand it back.
  EXPECT_FALSE(h.manager->AllowDispatch("b", SourceWebhook).allowed);
  EXPECT_EQ(h.manager->Snapshot().PendingReplayCount, 1);
}

TEST(ResilienceReset, ClosesBreakerReturnsReplaysAndForgetsEverything) {
  Harness h(Config{.RapidFailThreshold = 2});
  h.fail("a");
  h.fail("b");
  h.fail("c", OutcomeSlowFailure);
  // Asking about d and marking e create entries without a backoff, so the reset must not count
  // these two.
  h.manager->AllowDispatch("d", SourceCron);
  h.manager->MarkManual("e");
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("q1").has_value());
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("q2").has_value());
  h.clock->Advance(1min);

  ResetSummary summary = h.manager->Reset("alice");
  EXPECT_EQ(summary.PreviousState, StateOpen);
  EXPECT_THAT(summary.ReplayedProjects, UnorderedElementsAre("q1", "q2"));
  // Only a, b and c have failed. Their 30 s waits ran out before the clock reached one minute, yet
  // they count, because a recorded backoff stays until a success or a reset.
  EXPECT_EQ(summary.ClearedBackoffs, 3);

  Snapshot snap = h.manager->Snapshot();
  EXPECT_EQ(snap.State, StateClosed);
  EXPECT_TRUE(IsZero(snap.OpenSince));
  EXPECT_EQ(snap.OpenReason, "");
  EXPECT_EQ(snap.RapidFailures5m, 0);
  EXPECT_EQ(snap.PendingReplayCount, 0);
  EXPECT_TRUE(snap.Projects.empty());
  EXPECT_EQ(snap.LastReset, kStart + 1min);
  EXPECT_EQ(snap.LastTripped, kStart);  // kept across the reset
  // The first dispatch after the reset passes at once, as neither the breaker nor the old failures
  // are remembered.
  EXPECT_TRUE(h.manager->AllowDispatch("a", SourceCron).allowed);

  auto lines = h.logs("breaker reset");
  ASSERT_EQ(lines.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys, since ordered_json keeps them as
  // inserted. The time is copied from the line itself and so is not checked here.
  EXPECT_EQ(lines[0].dump(),
            nlohmann::ordered_json({{"time", lines[0]["time"]},
                                    {"level", "INFO"},
                                    {"msg", "breaker reset"},
                                    {"actor", "alice"},
                                    {"previousState", "open"},
                                    {"replayed", 2},
                                    {"clearedBackoffs", 3}})
                .dump());
}

TEST(ResilienceReset, ResetTwiceReportsClosedAndNothingCleared) {
  Harness h;
  h.fail("a", OutcomeSlowFailure);
  ResetSummary first = h.manager->Reset("op");
  EXPECT_EQ(first.PreviousState, StateClosed);
  EXPECT_TRUE(first.ReplayedProjects.empty());
  EXPECT_EQ(first.ClearedBackoffs, 1);
  // The first reset removed the entry for a, so the second finds nothing to count. It still
  // succeeds and writes its own log line.
  ResetSummary second = h.manager->Reset("op");
  EXPECT_EQ(second.PreviousState, StateClosed);
  EXPECT_TRUE(second.ReplayedProjects.empty());
  EXPECT_EQ(second.ClearedBackoffs, 0);
  auto lines = h.logs("breaker reset");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["replayed"], 0);
}

TEST(ResilienceSnapshot, FreshManagerJSON) {
  Harness h;
  // The exact text fixes key order as well as values. Times never set are written as the first day
  // of year 1, not as null or left out.
  EXPECT_EQ(h.manager->Snapshot().ToJSON().dump(),
            R"({"state":"closed","openSince":"0001-01-01T00:00:00Z","openReason":"","rapidFailures5m":0,)"
            R"("windowSeconds":300,"pendingReplayCount":0,"lastReset":"0001-01-01T00:00:00Z",)"
            R"("lastTripped":"0001-01-01T00:00:00Z","projects":{},"forgePauses":{}})");
}

TEST(ResilienceSnapshot, JSONWritesTimesInTheClocksZoneAndProjectsByName) {
  Harness h(Config{.RapidFailThreshold = 1, .Zone = "Europe/Berlin"});
  // The odd quarter second shows that fractions are kept with trailing zeros trimmed: .250 becomes
  // .25. Berlin is one hour ahead of UTC on this date, so noon is written as 13:00 with +01:00.
  h.clock->Set(at("2026-03-01T12:00:00.250Z"));
  h.fail("zeta", OutcomeRapidFailure, 3);
  // Marked after zeta has its entry, yet Alpha comes first in the JSON, so the order is by name
  // and not by creation. The unset times stay in UTC even with another zone chosen.
  h.manager->MarkManual("Alpha");
  ASSERT_TRUE(h.manager->EnqueueWebhookReplay("zeta").has_value());
  std::string want =
      R"({"state":"open","openSince":"2026-03-01T13:00:00.25+01:00","openReason":"1 rapid failures within 5m0s",)"
      R"("rapidFailures5m":1,"windowSeconds":300,"pendingReplayCount":1,"lastReset":"0001-01-01T00:00:00Z",)"
      R"("lastTripped":"2026-03-01T13:00:00.25+01:00","projects":{)"
      R"("Alpha":{"project":"Alpha","consecutiveFailures":0,"nextAllowedAt":"0001-01-01T00:00:00Z",)"
      R"("lastExitCode":0,"lastReportAt":"0001-01-01T00:00:00Z","manualPending":true},)"
      R"("zeta":{"project":"zeta","consecutiveFailures":1,"nextAllowedAt":"2026-03-01T13:00:30.25+01:00",)"
      R"("lastExitCode":3,"lastReportAt":"2026-03-01T13:00:00.25+01:00","manualPending":false}},)"
      R"("forgePauses":{}})";
  EXPECT_EQ(h.manager->Snapshot().ToJSON().dump(), want);

  Config utc{.RapidFailThreshold = 1};
  utc.Zone = "UTC";
  // In UTC the offset is written as Z, not as +00:00.
  Harness z(utc);
  z.fail("p");
  EXPECT_EQ(z.manager->Snapshot().ToJSON()["openSince"], "2026-03-01T12:00:00Z");
}

TEST(ResilienceSnapshot, DefaultZoneIsTheProcessLocalZone) {
  auto clock = std::make_shared<ManualClock>(kStart);
  // Built without the harness, which would fill in UTC and hide the default.
  Manager m(Config{.RapidFailThreshold = 1, .Clock = clock}, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Info));
  m.Report("p", SourceCron, OutcomeRapidFailure, 1s, 1);
  EXPECT_EQ(m.Snapshot().ToJSON()["openSince"], FormatRFC3339NanoLocal(kStart));
}

// Callers from many tasks at once; run under a thread sanitizer this checks the locking.
TEST(ResilienceConcurrency, ParallelCallersKeepConsistentState) {
  // The threshold lies far above the 402 failures reported below, so the breaker stays closed
  // throughout. The small cap makes sure the replay set fills up.
  Config cfg{.RapidFailThreshold = 1000000, .ReplayQueueCap = 50};
  cfg.Rand = std::make_shared<SeededRandom>(1);
  Harness h(cfg);
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::atomic<int> queueFull{0};
  {
    // The block matters: each jthread joins when the vector is destroyed at its end, so the checks
    // below run after all the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // The remainder keeps the names within p0 to p96, so different threads keep hitting the
          // same projects.
          std::string project = "p" + std::to_string((t * kRounds + i) % 97);
          switch (i % 6) {
            case 0: h.manager->Report(project, SourceCron, OutcomeRapidFailure, 1s, 1); break;
            case 1: h.manager->AllowDispatch(project, SourceWebhook); break;
            case 2: h.manager->MarkManual(project); break;
            case 3:
              // The thread number makes these names differ from those dispatched, so nothing is
              // ever taken out of the set. The threads offer 402 distinct names for 50 places, so
              // many must be refused.
              if (!h.manager->EnqueueWebhookReplay(project + "-" + std::to_string(t))) ++queueFull;
              break;
            case 4: h.manager->Snapshot().ToJSON(); break;
            case 5: h.clock->Advance(1ms); break;
          }
        }
      });
    }
  }
  Snapshot snap = h.manager->Snapshot();
  // Each thread reports on rounds 0, 6, up to 396, which is (400 + 5) / 6 = 67 reports, or 402 in
  // all. The clock moves less than half a second in total, so none leaves the window.
  EXPECT_EQ(snap.RapidFailures5m, kThreads * ((kRounds + 5) / 6));
  EXPECT_LE(snap.PendingReplayCount, 50);
  EXPECT_GT(queueFull.load(), 0);
  int failures = 0;
  // No success is ever reported, so the counts per project must add up to the breaker's own count.
  // A lost update in either one would show here.
  for (const auto& [name, p] : snap.Projects) failures += p.ConsecutiveFailures;
  EXPECT_EQ(failures, snap.RapidFailures5m);
}

}  // namespace
}  // namespace brasklet::resilience

namespace brasklet::resilience {
namespace {

TEST(ResilienceGate, PendingBypassesAreBoundedOldestDroppedFirst) {
  Harness h(Config{.RapidFailThreshold = 1});
  h.fail("known");  // a project with state of its own keeps its entry when its bypass is dropped
  h.manager->MarkManual("known");
  // Together with the mark on known, this makes one more than the limit, so the oldest mark, that
  // of known, is dropped by the last one.
  for (std::size_t i = 0; i < MaxManualBypasses; ++i) h.manager->MarkManual("made-up/" + std::to_string(i));
  auto snap = h.manager->Snapshot();
  EXPECT_EQ(snap.Projects.size(), MaxManualBypasses + 1);
  ASSERT_TRUE(snap.Projects.contains("known"));
  EXPECT_FALSE(snap.Projects.at("known").ManualPending);
  EXPECT_EQ(snap.Projects.at("known").ConsecutiveFailures, 1);
  EXPECT_TRUE(snap.Projects.at("made-up/0").ManualPending);

  // One more drops the oldest made-up name entirely.
  h.manager->MarkManual("made-up/new");
  // An entry made only by its mark goes away with it. One came and one went, so the size stays the
  // same.
  snap = h.manager->Snapshot();
  EXPECT_EQ(snap.Projects.size(), MaxManualBypasses + 1);
  EXPECT_FALSE(snap.Projects.contains("made-up/0"));
  EXPECT_TRUE(snap.Projects.at("made-up/new").ManualPending);

  // A bypass used by a dispatch no longer counts; marking a pending one again keeps its place.
  EXPECT_TRUE(h.manager->AllowDispatch("made-up/1", SourceCron).allowed);
  // Had this taken a second place, the next mark would go over the limit and drop made-up/2, which
  // is now the oldest one pending.
  h.manager->MarkManual("made-up/2");
  h.manager->MarkManual("another");
  snap = h.manager->Snapshot();
  EXPECT_TRUE(snap.Projects.contains("made-up/1"));  // its entry stays, without a bypass
  EXPECT_TRUE(snap.Projects.at("made-up/2").ManualPending);
  EXPECT_TRUE(snap.Projects.at("another").ManualPending);

  // A reset forgets the marks along with the projects, so a later mark starts from an empty state.
  h.manager->Reset("ops");
  h.manager->MarkManual("after-reset");
  EXPECT_EQ(h.manager->Snapshot().Projects.size(), 1u);
}

}  // namespace
}  // namespace brasklet::resilience
