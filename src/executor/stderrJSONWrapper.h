// Turns the standard error of a live container log into JSON lines, so that a live-log reader sees one
// JSON object per line whichever stream a line came from.
//
// Each complete line is trimmed; blank lines are dropped, lines that are JSON already pass through, and any
// other line becomes {"level":60,"msg":"[stderr] <line>","time":"<now, UTC>"}. A piece without a line end
// waits for the next Write, up to kMaxPending bytes: a longer piece is written as one line then, so a
// container that writes without line ends cannot grow the buffer without bound. Owned and used by one
// live-log feeder thread only; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Time.h"

namespace brasklet::executor {

// Where the wrapper's JSON lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class stderrJSONWrapper {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;

  explicit stderrJSONWrapper(Writer& w, const Clock& clock = SystemClock::Instance()) : w_(w), clock_(clock) {}

  // Returns data.size() on success; the writer's error otherwise.
  Result<std::size_t> Write(std::string_view data);

  // The JSON line (with its line end) written for a standard error line that is not JSON.
  static std::string wrapLine(std::string_view trimmed, Time now);

 private:
  Status writeLine(std::string_view line);

  Writer& w_;
  const Clock& clock_;
  std::string buf_;
};

}  // namespace brasklet::executor
