// ScopeGuard: runs one function when it goes away, on every way out of the scope (or object) that holds it.
//
// The application object holds its guards as members between the components they close, so where a guard is
// declared decides when it runs. A guard may be made unarmed and armed later, once the step it undoes has
// happened; an unarmed or dismissed guard does nothing. Not safe for concurrent use: it belongs to its owner.
#pragma once

#include <functional>
#include <utility>

namespace brasklet::service {

class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (fn_) fn_();
  }

  // Sets the function to run; replaces one set before.
  void Arm(std::function<void()> fn) { fn_ = std::move(fn); }
  // Nothing runs any more: the work it guarded ended the orderly way.
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace brasklet::service
