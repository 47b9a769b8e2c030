// The process's own metrics, read from /proc at every scrape: the standard "process_" set that Prometheus
// users expect of any service, plus a few run-time statistics of this process.
//
// Names exported:
//   process_cpu_seconds_total        counter  user + system CPU time
//   process_resident_memory_bytes    gauge
//   process_virtual_memory_bytes     gauge
//   process_open_fds                 gauge
//   process_max_fds                  gauge    soft limit of open files
//   process_start_time_seconds       gauge    since the Unix epoch
//   brasklet_runtime_threads         gauge    operating-system threads of the process
//   brasklet_runtime_heap_inuse_bytes gauge   heap bytes handed out by malloc and not yet freed
//
// Used by the metrics recorder only. Stateless apart from constants read once at construction; Collect is
// safe to call from several threads at once.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

#include "core/Error.h"

namespace brasklet::metrics {

class ProcessCollector {
 public:
  ProcessCollector();

  // Fails when /proc cannot be read; a scrape then answers with an error instead of half the numbers.
  Result<std::vector<prometheus::MetricFamily>> Collect() const;

 private:
  long clockTicks_;
  long pageSize_;
};

}  // namespace brasklet::metrics
