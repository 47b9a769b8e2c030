#include "http/WorkerPool.h"

#include <algorithm>

namespace brasklet::http {

WorkerPool::WorkerPool(int max, int keep, Duration idleTimeout, std::size_t maxQueued)
    : max_(max < 1 ? 1 : max), keep_(std::clamp(keep, 0, max_)), idleTimeout_(idleTimeout), maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ended.swap(retired_);
    const bool allBusy = queue_.size() >= idle_ && threads_.size() >= static_cast<std::size_t>(max_);
    if (allBusy && queue_.size() - idle_ >= maxQueued_) return false;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < static_cast<std::size_t>(max_)) {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  cv_.notify_one();
  // Threads that retired have left work() already; joining them here (ended's destructor) only collects them.
  return true;
}

void WorkerPool::Stop() {
  std::list<std::jthread> threads;
  std::vector<std::jthread> ended;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended.swap(retired_);
    dropped.swap(queue_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, stop, idleTimeout_, [this] { return !queue_.empty(); });
    --idle_;
    if (stop.stop_requested()) return;
    if (!woken) {
      if (threads_.size() > static_cast<std::size_t>(keep_) && retire()) return;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

// Moves the calling thread's handle to retired_, to be joined by the next Submit or Stop. Called with mu_ held;
// false when the handle is not (or no longer) in threads_ (Stop took it).
bool WorkerPool::retire() {
  const auto self = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() != self) continue;
    retired_.push_back(std::move(*it));
    threads_.erase(it);
    return true;
  }
  return false;
}

}  // namespace brasklet::http
