// SwarmRunBook: what one swarm backend remembers about its runs between Engine calls, in two holders with a
// lock each, so that neither is shared with anything else in the process.
//
// SwarmExitWatch: the runs that are out (made by Create, or found unfinished by List and Inspect, and not yet
// reported ended) and the count of task polls. The backend's exit streams wait on it for a run to be out and
// settle each poll's result against it, so that every run's end is reported once. Guarded by its mu_; never
// held across an Engine call. Every member is safe to call from any thread.
//
// SwarmEndedRuns: the runs this backend ended by removing their services (Stop, Kill), each with the log it
// wrote so far, kept until Remove. Guarded by its own mu_; safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Context.h"
#include "executor/RunBackend.h"

namespace brasklet::executor {

class SwarmExitWatch {
 public:
  // What one poll settled: the runs seen ended, and the runs no longer listed (ended by removal, or removed
  // behind the backend's back). Both are out no more.
  struct Settled {
    std::vector<RunExit> ended;
    std::vector<std::string> unlisted;
  };

  // Puts the run out; false when it already was.
  bool Add(const std::string& id);
  void Forget(const std::string& id);
  // Wakes the waiters, who look again at what they wait for.
  void Notify();
  // Wakes every waiter for good: Wait then fails. True the first time.
  bool Close();
  bool Closed() const;

  // Waits until a run is out. Fails with the token's error when `ctx` ends, and with "swarm task poll ended"
  // when the watch or the stream (`streamClosed`, set before a Notify) is closed.
  Status Wait(const Context& ctx, const std::atomic<bool>& streamClosed);
  // Counts a poll and takes out the runs it saw ended or did not list.
  Settled Settle(std::vector<RunInfo> listed);
  std::uint64_t Polls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> out_;  // guarded by mu_
  std::uint64_t polls_ = 0;    // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

class SwarmEndedRuns {
 public:
  struct Ended {
    RunInfo info;
    std::string log;
  };

  void Put(const std::string& id, Ended run);
  // False when the run was not there.
  bool Erase(const std::string& id);
  std::optional<Ended> Find(const std::string& id) const;
  std::vector<RunInfo> Matching(const std::vector<std::string>& selectors) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ended> runs_;  // guarded by mu_
};

}  // namespace brasklet::executor
