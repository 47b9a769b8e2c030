// The one test clock: it stands where the test puts it and moves only when the test moves it, so time-driven
// behaviour (schedules, cool-downs, staleness, retention) is shown without sleeping. Built on another clock it
// instead reads that clock plus everything the test advanced it by, for tests whose real waits must still pass
// (a live Engine) while the component under test is made to see a later hour. Now, Set and Advance are safe to
// call from any thread; mu_ guards the reading and the offset.
#pragma once

#include <chrono>
#include <mutex>

#include "core/Duration.h"
#include "core/Time.h"

namespace brasklet::testing {

class ManualClock final : public Clock {
 public:
  // Stands at start.
  explicit ManualClock(Time start) : now_(start) {}

  // Stands at the current wall-clock time cut to whole seconds, so times written with second precision read
  // back equal.
  ManualClock() : now_(std::chrono::time_point_cast<std::chrono::seconds>(SystemClock::Instance().Now())) {}

  // Follows base, shifted by what Advance adds. base must outlive the clock.
  static ManualClock Following(const Clock& base) { return ManualClock(&base); }

  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time Now() const override {
    std::lock_guard lock(mu_);
    return base_ != nullptr ? base_->Now() + (now_ - Time()) : now_;
  }

  void Advance(Duration by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

  // Puts a standing clock at t; a following clock then reads t once and moves on with its base.
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = base_ != nullptr ? Time() + (t - base_->Now()) : t;
  }

 private:
  explicit ManualClock(const Clock* base) : base_(base), now_() {}

  const Clock* base_ = nullptr;
  mutable std::mutex mu_;
  Time now_;  // the reading, or for a following clock the offset from its base (as a time since the epoch)
};

}  // namespace brasklet::testing
