/*
 * Runs submitted tasks on a fixed set of threads, holding submitters back while every slot is
 * taken. Submit queues and counts a task, and a worker runs it and then lowers the count.
 * Submitters and workers wait on one condition variable, so each notify wakes all.
 */
#include "executor/HandlerPool.h"

#include <algorithm>

namespace brasklet::executor {

HandlerPool::HandlerPool(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  workers_.reserve(capacity_);
  for (std::size_t i = 0; i < capacity_; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

HandlerPool::~HandlerPool() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  // Waits for tasks already running, while the members the workers use still exist.
  workers_.clear();  // joins
}

bool HandlerPool::Submit(const Context& ctx, Task task) {
  auto wakeOnDone = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Queued tasks count too: with capacity 2, one running and one queued block a third.
  cv_.wait(lock, [&] { return inFlight_ < capacity_ || ctx.Done(); });
  if (ctx.Done()) return false;
  queue_.push_back(std::move(task));
  ++inFlight_;
  peak_ = std::max(peak_, inFlight_);
  cv_.notify_all();
  return true;
}

std::size_t HandlerPool::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

std::size_t HandlerPool::PeakInFlight() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void HandlerPool::work(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      // Once the pool is stopping, queued tasks are dropped rather than run after their caller has gone.
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so other workers and submitters can proceed meanwhile.
    task();
    std::lock_guard lock(mu_);
    --inFlight_;
    cv_.notify_all();
  }
}

}  // namespace brasklet::executor
