// WorkerPool: the threads that run blocking request handlers, in front of them a bounded queue.
//
// Threads start on demand up to `max`. A burst of requests (every keep-alive connection of a UI asking at
// once) can start many; those beyond `keep` end after `idleTimeout` without work, so the process settles back
// to a few threads once the burst is over. When every thread is busy at most `maxQueued` tasks wait; Submit
// refuses the next one at once (the server answers it 503) instead of letting a flood of slow requests queue
// up without end. Safe from many threads; Stop joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/Duration.h"

namespace brasklet::http {

class WorkerPool {
 public:
  WorkerPool(int max, int keep, Duration idleTimeout, std::size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for a worker; false (the task dropped) when the pool is stopped or its queue is full.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Lets running tasks finish, drops queued ones and joins every thread.
  void Stop();
  std::size_t Threads() const;
  // Tasks waiting for a worker now.
  std::size_t Queued() const;

 private:
  void work(std::stop_token stop);
  bool retire();

  const int max_;
  const int keep_;
  const Duration idleTimeout_;
  const std::size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::list<std::jthread> threads_;          // guarded by mu_
  std::vector<std::jthread> retired_;        // guarded by mu_
};

}  // namespace brasklet::http
