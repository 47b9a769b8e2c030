// The service's upkeep loops: the run history's age limit, the stale project gauges and the image update
// poller's tick. Each is one supervised loop (supervise::Loop) that the application object runs on a thread
// of its own until the root token ends; the object owns the threads and joins them before anything a loop
// calls goes away.
//
// A loop object is made for its thread and used by that thread alone. The store, the recorder and the poller
// it is given must outlive it; they are safe for concurrent calls themselves.
#pragma once

#include <chrono>
#include <string>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "imageupdate/Poller.h"
#include "metrics/Recorder.h"
#include "statestore/HistoryStore.h"

namespace brasklet::service {

// Runs that finished longer than `maxAge` ago leave the run history: once at start, then once an hour.
class HistoryPruning {
 public:
  static constexpr Duration kInterval = std::chrono::hours(1);

  HistoryPruning(statestore::HistoryStore& store, Duration maxAge, const Clock& clock, Logger logger);

  // One sweep. A sweep cut short by shutdown is no failure: the next start sweeps again.
  Status Tick(const Context& ctx);
  // A sweep at once (its failure logged as a warning), then the hourly loop "history-sweeper" until `ctx`
  // ends, counting ticks and errors in `metrics`.
  void Run(const Context& ctx, supervise::Metrics* metrics);

 private:
  statestore::HistoryStore& store_;
  Duration maxAge_;
  const Clock& clock_;
  Logger logger_;
};

// The stale project gauges, counted afresh from the projects' last successes: once at start, then once a
// minute.
class StaleProjectCount {
 public:
  static constexpr Duration kInterval = std::chrono::minutes(1);

  StaleProjectCount(statestore::HistoryStore& store, metrics::Recorder& recorder, Duration staleAfter,
                    const Clock& clock, Logger logger);

  // One count, written to the recorder. A count cut short by shutdown is no failure and leaves the gauges.
  Status Tick(const Context& ctx);
  // A count at once (its failure logged as a warning), then the loop "stale-projects" until `ctx` ends.
  void Run(const Context& ctx);

 private:
  statestore::HistoryStore& store_;
  metrics::Recorder& recorder_;
  Duration staleAfter_;
  const Clock& clock_;
  Logger logger_;
};

// The database's space: the size of its file with the write-ahead log, and the free and whole space of the
// file system that holds it, once at start and then once a minute.
class DatabaseSpace {
 public:
  static constexpr Duration kInterval = std::chrono::minutes(1);

  DatabaseSpace(std::string path, metrics::Recorder& recorder, Logger logger);

  // One measurement, written to the recorder; fails when the file system cannot be asked.
  Status Tick(const Context& ctx);
  // The loop "database-space" until `ctx` ends; its first tick comes at once.
  void Run(const Context& ctx);

 private:
  std::string path_;
  metrics::Recorder& recorder_;
  Logger logger_;
};

// The image update poller on its interval: every tick polls the registry, then sets the "update available"
// gauge from the poller's state, whether the poll succeeded or not.
class ImageUpdatePolling {
 public:
  ImageUpdatePolling(imageupdate::Poller& poller, metrics::Recorder& recorder, Duration interval, Logger logger);

  // One poll; its error is the poll's.
  Status Tick(const Context& ctx);
  // The loop "image-update-poller" until `ctx` ends; its first tick comes at once.
  void Run(const Context& ctx);

 private:
  imageupdate::Poller& poller_;
  metrics::Recorder& recorder_;
  Duration interval_;
  Logger logger_;
};

}  // namespace brasklet::service
