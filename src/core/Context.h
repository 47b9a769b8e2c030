// Context: the cancellation token with an optional deadline, handed to every blocking operation.
//
// A Context is a cheap handle to shared state. It ends once: when its cancel function runs, when its deadline
// passes, or when its parent ends; from then on Done() is true and Err() tells why ("context canceled" or
// "context deadline exceeded", both fixed errors comparable with Is). Blocking code either waits on the context
// (WaitFor, SleepFor) or registers an OnDone callback that interrupts its I/O (a libcurl multi wake-up, a
// condition variable notify). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/Duration.h"
#include "core/Error.h"

namespace brasklet {

class Context;

// Ends the context it was made with (and its children). Idempotent; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct Impl;
  explicit CancelFunc(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // "context canceled" and "context deadline exceeded".
  static const Error& ErrCanceled();
  static const Error& ErrDeadlineExceeded();

  // The root of every context tree: never ends, has no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  bool Done() const;
  // Why the context ended; empty while it has not.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when the context ended.
  bool WaitFor(Duration timeout) const;
  // Sleeps for `d`; false when the context ended first (the sleep is cut short).
  bool SleepFor(Duration d) const { return !WaitFor(d); }

  // A registration of OnDone; unregisters when destroyed. Destruction waits for a callback that is running
  // on another thread at that moment, so the callback may safely use what the registration's owner holds.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct State;
    Registration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends, on the thread that ends it (at once, on this thread, when it
  // already has). Keep `fn` short: it runs while cancellation spreads.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brasklet
