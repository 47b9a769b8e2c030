// Discoverer: runs discovery containers (Renovate in autodiscover mode, run once, printing the repositories the
// forge token can see) through the executor's discovery container step, and decodes what they print.
//
// The agent owns one and calls DispatchDiscovery for the cron cycle's synchronous discoveries and
// DispatchDiscoveryAsync for the ones the HTTP API starts. Holds the table of background discoveries
// (`discoveryID`: job name -> the container of its discovery, empty while it is only accepted) and their
// threads, guarded by mu_, which is never held across an Engine or store call. Every member is safe to call
// from any thread. Every discovery is bounded by the executor's job timeout ("discovery timed out after
// <duration>", its container removed). A background discovery ends when it is done, when the executor stops
// (its step's token is bound to the stop signal) or at Stop, which joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "executor/DiscoveryRunner.h"

namespace brasklet::discovery {

class Discoverer {
 public:
  using Callback = std::function<void(const Result<std::vector<std::string>>&)>;

  // `executor` must outlive the discoverer.
  Discoverer(executor::DiscoveryRunner& executor, Logger logger);
  // Stops (see Stop).
  ~Discoverer();

  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // Runs a discovery container on the caller's thread and returns the repository names in their order.
  // Ends early (removing the container) when `ctx` ends or the executor stops.
  Result<std::vector<std::string>> DispatchDiscovery(const Context& ctx, const records::RenovateJob& job);
  // Accepts a background discovery of the job and returns at once, or refuses with
  // executor::ErrDiscoveryRunning while one of the job is under way. The run does not depend on `ctx` (callers
  // are requests that end at once); Stop and the executor's Stop end it. `callback`, when given, receives the
  // outcome on the discovery's own thread. `afterward`, when given, runs on that thread once the job's entry is
  // gone (a discovery of the job may then be accepted again), unless the discoverer is stopping.
  Status DispatchDiscoveryAsync(const Context& ctx, const records::RenovateJob& job, Callback callback,
                                std::function<void()> afterward = {});
  // The container of the job's background discovery and true once it has started; empty and false while
  // there is none or it is only accepted (pulling, creating).
  std::pair<std::string, bool> GetRunningDiscoveryContainerID(std::string_view jobName);

  // Ends every background discovery and joins its thread (each calls its callback first). Idempotent.
  void Stop();

 private:
  Result<std::vector<std::string>> run(const Context& ctx, const records::RenovateJob& job, bool background);

  executor::DiscoveryRunner& executor_;
  Logger logger_;

  // Ended by Stop; every background discovery's token ends with it.
  std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::string> discoveryID_;  // guarded by mu_
  int inFlight_ = 0;                                          // guarded by mu_: background discoveries under way
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Last, so that the threads are joined before any member they use goes away.
  std::list<task> tasks_;  // guarded by mu_
};

}  // namespace brasklet::discovery
