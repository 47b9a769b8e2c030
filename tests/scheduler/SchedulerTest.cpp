/*
 * Runs the scheduler on its own threads while the test moves a manual clock from minute to minute
 * and watches which callbacks fire. Callbacks count their firings or block at a gate, so a test
 * can hold one open while it moves the clock again or stops the scheduler. What should happen is
 * polled for with a generous limit; what should not happen is checked after a short real sleep.
 * Log messages collected in memory confirm the paths that leave no other trace, such as a skipped
 * firing or a stop that timed out. The last test uses the system clock instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "core/Time.h"
#include "scheduler/Scheduler.h"
#include "support/ManualClock.h"

namespace brasklet::scheduler {
namespace {

using namespace std::chrono_literals;

Time at(const char* rfc3339) { return ParseRFC3339(rfc3339).value_or(kZeroTime); }

// Polls until `done` holds; generous, since the machine may be busy.
bool eventually(const std::function<bool()>& done, Duration limit = 20s) {
  // Measured on the steady clock, as the manual clock stands still unless a test sets it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, so a condition that came true during the final sleep or on a stalled machine
  // still counts.
  return done();
}

// A gate that firings wait at until the test opens it.
class Gate {
 public:
  // Waiting releases the mutex, so `Open` and `Waiting` can get in while firings are held. The
  // gate never closes again: a firing that arrives after `Open` passes straight through.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    {
      // The flag changes under the mutex so that a firing between its check of `open_` and its
      // sleep cannot miss the notification.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Tells a test that a firing has really started and is being held, which a log line or a sleep
  // could not prove.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // The short wake interval lets the scheduler notice a moved clock within milliseconds. It holds
  // a pointer to `clock_`, so it must be destroyed before the fixture; the tests keep it in a
  // local variable for that.
  std::unique_ptr<Scheduler> make(Duration stopTimeout = 60s) {
    SchedulerOptions options;
    options.clock = &clock_;
    options.stopTimeout = stopTimeout;
    options.wakeInterval = 2ms;
    return Scheduler::New(Logger(sink_, LogLevel::Debug), options);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Joins level and message, as in "INFO stopping cron scheduler", the form that `logged`
    // compares exactly.
    for (const auto& r : sink_->Records()) out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    return out;
  }
  bool logged(const std::string& levelAndMessage) const {
    for (const auto& m : messages()) {
      if (m == levelAndMessage) return true;
    }
    return false;
  }

  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  // Ten seconds before noon, so that starting fires nothing and the first minute due is 12:00.
  testing::ManualClock clock_{at("2026-01-05T11:59:50Z")};
};

TEST_F(SchedulerTest, FiresOncePerScheduledMinute) {
  auto s = make();
  std::atomic<int> fired{0};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "tick", [&] { ++fired; }).has_value());
  s->Start();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 0);

  // Slightly past the minute: a firing is due once its time has been reached, not only when the
  // clock reads it exactly.
  clock_.Set(at("2026-01-05T12:00:00.3Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  // The clock still stands in the same minute, so many more wake-ups must add no second firing.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 1);

  clock_.Set(at("2026-01-05T12:01:00Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));
  s->Stop();

  auto records = sink_->Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "adding cron schedule");
  EXPECT_EQ(records[0]["name"], "tick");
  EXPECT_EQ(records[0]["schedule"], "CRON_TZ=UTC * * * * *");
  EXPECT_EQ(records[1]["msg"], "starting cron scheduler");
  EXPECT_TRUE(logged("INFO stopping cron scheduler"));
  EXPECT_TRUE(logged("INFO scheduler stopped gracefully"));
}

TEST_F(SchedulerTest, FiringsOverlapEachOnItsOwnThread) {
  auto s = make();
  Gate gate;
  // Firings append to `threads` from different threads, so each access takes this mutex.
  std::mutex mu;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "slow", [&] {
    {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    }
    gate.Wait();
  }).has_value());
  s->Start();
  clock_.Set(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  clock_.Set(at("2026-01-05T12:01:00Z"));
  // The second firing starts while the first still runs.
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 2; }));
  gate.Open();
  s->Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], threads[1]);
}

// The callback sleeps after the gate opens, so `finished` is set only if Stop waits for the
// callback to return and not merely for the gate.
TEST_F(SchedulerTest, StopWaitsForARunningFiring) {
  auto s = make();
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "cycle", [&] {
    gate.Wait();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }).has_value());
  s->Start();
  clock_.Set(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  // Stop blocks the test's own thread, so another one has to open the gate.
  std::jthread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  s->Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(logged("INFO scheduler stopped gracefully"));
  EXPECT_FALSE(logged("WARN scheduler stop timed out after 60s, forcing shutdown"));
}

TEST_F(SchedulerTest, StopGivesUpAfterItsTimeoutAndTheDestructorJoins) {
  auto s = make(1s);
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "stuck", [&] {
    gate.Wait();
    finished = true;
  }).has_value());
  s->Start();
  clock_.Set(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));

  // The timeout is real time: the manual clock does not move here, yet Stop must return after a
  // second with the gate still shut.
  auto started = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(finished.load());
  EXPECT_TRUE(logged("INFO stopping cron scheduler"));
  EXPECT_TRUE(logged("WARN scheduler stop timed out after 1s, forcing shutdown"));
  EXPECT_FALSE(logged("INFO scheduler stopped gracefully"));

  // The firing's thread is still owned: destroying the scheduler waits for it instead of leaving it behind.
  std::jthread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  // Must happen while `gate` and `finished` still exist, since the held firing uses both.
  s.reset();
  EXPECT_TRUE(finished.load());
}

TEST_F(SchedulerTest, NothingFiresAfterStop) {
  auto s = make();
  std::atomic<int> fired{0};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "tick", [&] { ++fired; }).has_value());
  s->Start();
  s->Stop();
  clock_.Set(at("2026-01-05T12:00:00Z"));
  std::this_thread::sleep_for(50ms);
  clock_.Set(at("2026-01-05T12:01:00Z"));
  std::this_thread::sleep_for(50ms);
  s->Start();  // a stopped scheduler stays stopped
  clock_.Set(at("2026-01-05T12:02:00Z"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
}

// A firing that is far too late is dropped, while one that is a little late still runs. At
// 15:00:30 the minute due since 12:01 is hours old and is skipped; at 15:01:40 the 15:01 firing is
// 40 seconds late and runs.
TEST_F(SchedulerTest, ClockJumpsFireNoBurst) {
  auto s = make();
  std::atomic<int> fired{0};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC * * * * *", "tick", [&] { ++fired; }).has_value());
  s->Start();
  clock_.Set(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));

  // Three hours pass at once (a suspended machine): the 180 missed minutes are not made up.
  clock_.Set(at("2026-01-05T15:00:30Z"));
  ASSERT_TRUE(eventually([&] { return logged("WARN skipping missed cron firing"); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 1);

  // A small step past the next minute still fires it, once.
  clock_.Set(at("2026-01-05T15:01:40Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));

  // Stepped back: the minutes already fired are not fired again.
  clock_.Set(at("2026-01-05T14:30:00Z"));
  std::this_thread::sleep_for(30ms);
  // Back inside the minute 15:01, which has already fired, so the count stays at 2 until 15:02.
  clock_.Set(at("2026-01-05T15:01:50Z"));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 2);
  clock_.Set(at("2026-01-05T15:02:00Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 3; }));
  s->Stop();
  EXPECT_EQ(fired.load(), 3);
}

TEST_F(SchedulerTest, EntriesAddedAfterStartAndBadExpressions) {
  auto s = make();
  s->Start();
  const std::pair<const char*, const char*> refused[] = {
      {"0 0 3 * * *", "expected exactly 5 fields, found 6: 0 0 3 * * *"},
      {"0 0 30 2 *", "schedule never fires: day of month \"30\" does not occur in month \"2\""},
  };
  for (const auto& [spec, error] : refused) {
    auto bad = s->AddFunc(spec, "discovery+dispatch", [] {});
    ASSERT_FALSE(bad.has_value()) << spec;
    EXPECT_EQ(bad.error().Text(), error);
  }
  // Only refused expressions have been added so far, so the message is logged even when AddFunc
  // goes on to return an error.
  EXPECT_TRUE(logged("INFO adding cron schedule"));

  std::atomic<int> fired{0};
  ASSERT_TRUE(s->AddFunc("CRON_TZ=UTC @hourly", "late", [&] { ++fired; }).has_value());
  clock_.Set(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  s->Stop();
}

TEST(SchedulerRealClock, EverySecondOnTheSystemClock) {
  auto sink = std::make_shared<MemoryLogSink>();
  auto s = Scheduler::New(Logger(sink, LogLevel::Info));
  std::atomic<int> fired{0};
  ASSERT_TRUE(s->AddFunc("@every 1s", "fast", [&] { ++fired; }).has_value());
  s->Start();
  EXPECT_TRUE(eventually([&] { return fired.load() >= 2; }));
  s->Stop();
  int after = fired.load();
  // Longer than the one-second period, so a schedule that outlived Stop would show up in the
  // count.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(fired.load(), after);
}

}  // namespace
}  // namespace brasklet::scheduler
