// A fixed set of worker threads that run submitted tasks, with at most `capacity` tasks in flight: Submit
// blocks while that many are queued or running, so the submitter reads no further input meanwhile (the event
// listener's back-pressure on container exits; the dispatch loop never has more tasks than free slots).
//
// The pool owns its threads and joins them on destruction; items still queued then are dropped (they are
// only submitted while the service runs). Submit may be called from any thread; mu_ guards the queue and
// the in-flight count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Context.h"

namespace brasklet::executor {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  explicit HandlerPool(std::size_t capacity);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Waits for a free place, then queues the task; false when `ctx` ended first.
  bool Submit(const Context& ctx, Task task);
  std::size_t Capacity() const { return capacity_; }
  // Items queued or running now.
  std::size_t InFlight() const;
  // The most items that were in flight at once.
  std::size_t PeakInFlight() const;

 private:
  void work(std::stop_token stop);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;         // guarded by mu_
  std::size_t inFlight_ = 0;       // guarded by mu_
  std::size_t peak_ = 0;           // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace brasklet::executor
