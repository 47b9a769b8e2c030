// A clock that moves only when the test moves it; safe to read from many threads.
#pragma once

#include <mutex>

#include "core/Time.h"

namespace brasklet::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace brasklet::testing
