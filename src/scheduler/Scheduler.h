// The cron scheduler: runs functions on cron expressions (see CronExpression.h for the syntax).
//
// The service entry registers its discovery-and-dispatch cycle here; the HTTP API asks
// GetNextRunOnSchedule for each job's next run. Start launches one owned thread that sleeps until the next
// firing; each firing then runs on a thread of its own, so a firing never waits for an earlier one and
// firings of one entry may overlap. An exception escaping a function is not caught and ends the process.
//
// Time: firings follow the wall clock (the Clock given at construction). The loop wakes at least every
// `wakeInterval` to look at the clock again, so a clock that is stepped or a machine that was suspended is
// noticed promptly. A firing that comes due while the loop is awake runs once, even a little late; a firing
// whose time lies more than `missedGrace` behind the clock when the loop looks (the process was suspended,
// the clock jumped forward) is skipped with a warning, and the schedule goes on from the present. So no
// burst of missed firings is ever run, and firings that fall while the process is not running are not made
// up. A clock stepped backwards repeats nothing: the next firing stays the one already due.
//
// Stop ends the loop (no firing starts after it) and waits up to `stopTimeout` for running firings; it does
// not interrupt them. The destructor stops the loop and joins every firing thread, waiting for firings still
// running; the owner ends them first (the service cancels its root token before it lets go of the scheduler).
//
// Thread safety: AddFunc, Start, Stop and GetNextRunOnSchedule are safe from any thread (not from inside a
// firing for Stop: it would wait for itself). mu_ guards the entries, the firing threads and the counters;
// it is never held while a function runs or while Stop waits.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "scheduler/CronExpression.h"

namespace brasklet::scheduler {

struct SchedulerOptions {
  // Every "now" of the scheduler. Null: the system clock. Must outlive the scheduler.
  const Clock* clock = nullptr;
  // How long Stop waits for running firings.
  Duration stopTimeout = std::chrono::seconds(60);
  // The longest the loop sleeps before it reads the clock again.
  Duration wakeInterval = std::chrono::seconds(1);
  // How far behind the clock a due firing may be and still run.
  Duration missedGrace = std::chrono::minutes(1);
};

class Scheduler {
 public:
  static std::unique_ptr<Scheduler> New(Logger logger, SchedulerOptions options = {});
  Scheduler(Logger logger, SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Logs "adding cron schedule" and registers `fn` on the expression (full form: descriptors, @every, zone
  // prefix); returns the parser's error. May be called before or after Start. `name` serves the log only.
  Status AddFunc(std::string_view spec, std::string_view name, std::function<void()> fn);
  // Starts the loop thread; once only (later calls, and calls after Stop, do nothing).
  void Start();
  // Logs "stopping cron scheduler", ends the loop, waits up to the stop timeout for running firings, and logs
  // "scheduler stopped gracefully" or the timeout warning.
  void Stop();

  // The next run of a five-field expression after the clock's present; the zero time when it does not parse.
  static Time GetNextRunOnSchedule(std::string_view spec, const Clock& clock = SystemClock::Instance()) {
    return scheduler::GetNextRunOnSchedule(spec, clock);
  }

 private:
  struct Entry {
    CronExpression expression;
    std::string name;
    std::function<void()> fn;
    Time next;
  };
  struct Firing {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  void run();
  // Starts the entry's function on a thread of its own. Requires mu_.
  void launchLocked(const Entry& entry);
  // Joins the firing threads that have finished. Requires mu_ (joining a finished thread does not block).
  void reapLocked();

  Logger logger_;
  const Clock* clock_;
  SchedulerOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;      // the loop: stop, or a new entry
  std::condition_variable firingDone_;  // Stop: a firing returned
  std::vector<Entry> entries_;        // guarded by mu_
  std::list<Firing> firings_;         // guarded by mu_; list nodes stay put while their threads run
  int running_ = 0;                   // firings not yet returned; guarded by mu_
  bool started_ = false;              // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool entriesChanged_ = false;       // guarded by mu_
  std::jthread loop_;                 // started and joined by Start/Stop/destructor, never by the loop
};

}  // namespace brasklet::scheduler
