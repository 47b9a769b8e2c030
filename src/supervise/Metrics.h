// The metrics sink of supervised loops: declared here, implemented by the metrics recorder. Shared by all
// loops, so implementations must be safe for concurrent calls.
#pragma once

#include <string_view>

namespace brasklet::supervise {

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void IncError(std::string_view loop, std::string_view kind) = 0;
  virtual void IncTick(std::string_view loop) = 0;
};

}  // namespace brasklet::supervise
