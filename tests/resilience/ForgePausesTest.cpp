/*
 * Checks how rate-limit reports turn into per-job pauses: how long a pause lasts, which reports
 * lengthen, double or clear it, and what gets logged. All tests but the last use one fixture that
 * sends reports dated relative to a hand-moved clock, then reads back the pause end, the snapshot
 * and the captured log. The start time of a reported run matters as much as its result, since runs
 * that began before a pause are judged differently from runs that began after it. The last test
 * takes the same path through the manager and its JSON.
 */
#include "resilience/ForgePauses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "resilience/Manager.h"
#include "support/ManualClock.h"

namespace brasklet::resilience {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

Time at(std::string_view text) { return *ParseRFC3339(text); }

const Time kStart = at("2026-03-01T12:00:00Z");
constexpr std::string_view kAbort = "Rate limit exceeded - aborting";

struct Pauses {
  // Clock and sink must stay above pauses: members initialise in declaration order, and pauses is
  // built from both.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  ForgePauses pauses{clock, Logger(sink, LogLevel::Debug)};

  // A run of `job` that started `ago` before now and met the rate limit.
  void limited(std::string_view job, Duration ago = 1min, std::optional<Time> resetAt = std::nullopt) {
    // The outcome is success even here. The rate-limit flag decides, so a run that ended well can
    // still pause its job.
    pauses.Report(job, clock->Now() - ago, OutcomeSuccess, true, resetAt, kAbort);
  }
  void succeeded(std::string_view job, Duration ago = 1min) {
    pauses.Report(job, clock->Now() - ago, OutcomeSuccess, false, std::nullopt, "");
  }
  std::vector<nlohmann::ordered_json> logs(std::string_view msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
};

TEST(ForgePauses, ARateLimitedRunPausesItsJobForTenMinutes) {
  Pauses p;
  p.limited("forge-a");
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), kStart + 10min);
  EXPECT_EQ(p.pauses.PausedUntil("forge-b"), std::nullopt) << "other jobs go on";
  auto started = p.logs("forge paused");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["job"], "forge-a");
  EXPECT_EQ(started[0]["until"], "2026-03-01T12:10:00Z");
  EXPECT_EQ(started[0]["pauseFor"], std::chrono::nanoseconds(10min).count());
  EXPECT_EQ(started[0]["strikes"], 1);
  EXPECT_EQ(started[0]["resetFromLog"], false);
  EXPECT_EQ(started[0]["reason"], kAbort);

  // The pause covers its start but not its end: one nanosecond before minute 10 the job is held,
  // at minute 10 it is free.
  p.clock->Advance(10min - 1ns);
  EXPECT_TRUE(p.pauses.PausedUntil("forge-a").has_value());
  EXPECT_TRUE(p.logs("forge pause ended").empty());
  p.clock->Advance(1ns);
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), std::nullopt);
  auto ended = p.logs("forge pause ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["job"], "forge-a");
  EXPECT_EQ(ended[0]["reason"], "expired");
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), std::nullopt);
  EXPECT_EQ(p.logs("forge pause ended").size(), 1u) << "the end is logged once";
}

TEST(ForgePauses, EachRecurrenceDoublesThePauseUpToTwoHours) {
  Pauses p;
  const std::vector<Duration> lengths = {10min, 20min, 40min, 80min, 2h, 2h};
  for (Duration length : lengths) {
    // From the second round on, the clock stands one minute past the end of the previous pause, so
    // a run started 30 s ago began after it and counts as a new strike.
    p.limited("forge-a", 30s);
    const Time now = p.clock->Now();
    EXPECT_EQ(p.pauses.PausedUntil("forge-a"), now + length);
    p.clock->Advance(length + 1min);
  }
  EXPECT_EQ(p.logs("forge paused").back()["strikes"], 6);
}

TEST(ForgePauses, RunsUnderWayWhenThePauseBeganNeitherDoubleNorClearIt) {
  Pauses p;
  p.limited("forge-a");
  p.clock->Advance(2min);
  // Both started before the pause did.
  p.limited("forge-a", 3min);
  // With the clock at minute 2, this run began one minute before the pause. Its success says
  // nothing about the limit met later, so it must not lift the pause.
  p.succeeded("forge-a", 3min);
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), kStart + 10min);
  EXPECT_EQ(p.logs("forge paused").size(), 1u);
}

TEST(ForgePauses, ASuccessfulRunAfterThePauseClearsIt) {
  Pauses p;
  p.limited("forge-a");
  p.clock->Advance(15min);
  p.limited("forge-a", 1min);  // the limit held: 20 minutes
  // The second pause runs from minute 15 to minute 35, so at minute 40 it has expired. Expiry ends
  // the pause but keeps the strikes.
  p.clock->Advance(25min);
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), std::nullopt);
  p.pauses.Report("forge-a", p.clock->Now() - 1min, OutcomeRapidFailure, false, std::nullopt, "");
  EXPECT_EQ(p.pauses.Snapshot().at("forge-a").Strikes, 2) << "a failure for another reason is no success";
  p.succeeded("forge-a");
  EXPECT_TRUE(p.pauses.Snapshot().empty());
  p.limited("forge-a");
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), p.clock->Now() + 10min) << "strikes start again";
}

TEST(ForgePauses, ASuccessDuringAPauseEndsItAtOnce) {
  Pauses p;
  p.limited("forge-a");
  p.clock->Advance(1min);
  p.succeeded("forge-a", 30s);  // a run started after the pause began (a dispatch that bypassed it)
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), std::nullopt);
  auto ended = p.logs("forge pause ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["reason"], "success");
}

TEST(ForgePauses, TheResetTimeOfTheLogDecidesWithinTwoHours) {
  struct Case {
    std::string name;
    std::optional<Time> resetAt;
    Time until;
    bool fromLog;
  };
  // A reset in the future replaces the ten-minute default, whether shorter or longer, but is cut
  // at two hours: 24 h becomes 2 h and still counts as taken from the log.
  const std::vector<Case> cases = {
      {"reset in three minutes", kStart + 3min, kStart + 3min, true},
      {"reset in ninety minutes", kStart + 90min, kStart + 90min, true},
      {"reset a day away is held to two hours", kStart + 24h, kStart + 2h, true},
      {"reset already past falls back to ten minutes", kStart - 1s, kStart + 10min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pauses p;
    p.limited("forge-a", 1min, c.resetAt);
    EXPECT_EQ(p.pauses.PausedUntil("forge-a"), c.until);
    EXPECT_EQ(p.pauses.Snapshot().at("forge-a").ResetFromLog, c.fromLog);
  }
}

TEST(ForgePauses, ALaterResetOfARunUnderWayLengthensThePause) {
  Pauses p;
  p.limited("forge-a");
  // This run began before the pause, so it opens no new one, yet its reset time moves the end from
  // minute 10 to minute 30.
  p.limited("forge-a", 2min, kStart + 30min);
  EXPECT_EQ(p.pauses.PausedUntil("forge-a"), kStart + 30min);
  EXPECT_EQ(p.logs("forge paused").size(), 1u);
}

TEST(ForgePauses, TheBreakerStateShowsThePauses) {
  auto clock = std::make_shared<ManualClock>(kStart);
  Config cfg;
  cfg.Clock = clock;
  cfg.Zone = "UTC";
  Manager manager(cfg, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Info));
  manager.Forges().Report("forge-a", kStart - 1min, OutcomeSuccess, true, kStart + 5min, kAbort);
  manager.Reset("op");
  EXPECT_EQ(manager.Snapshot().ToJSON()["forgePauses"].dump(),
            R"({"forge-a":{"job":"forge-a","paused":true,"since":"2026-03-01T12:00:00Z",)"
            R"("until":"2026-03-01T12:05:00Z","strikes":1,"resetFromLog":true,)"
            R"("reason":"Rate limit exceeded - aborting"}})")
      << "a breaker reset leaves the forge's own limit alone";
  // The clock now stands exactly on the end, so paused turns false while the entry itself stays
  // listed.
  clock->Advance(5min);
  EXPECT_EQ(manager.Snapshot().ToJSON()["forgePauses"]["forge-a"]["paused"], false);
}

}  // namespace
}  // namespace brasklet::resilience
