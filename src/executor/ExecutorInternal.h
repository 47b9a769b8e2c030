// Helpers shared by the executor's source files; not for use outside the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "statestore/RenovateJobManager.h"

namespace brasklet::executor::internal {

inline std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

inline std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

// Rounds to the nearest second, halves away from zero.
inline Duration roundToSecond(Duration d) {
  constexpr Duration half = std::chrono::milliseconds(500);
  if (d < Duration::zero()) return -std::chrono::duration_cast<std::chrono::seconds>(-d + half);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

inline statestore::RenovateStatusUpdate runningUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Running;
  return update;
}

inline long long wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Reads a pull's progress to its end.
inline Status drain(ReadCloser& stream) {
  char buf[16 * 1024];
  for (;;) {
    auto n = stream.Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
  }
}

// A reservation cancelled before its container started: not a failure of the dispatch.
inline const Error& errDispatchCancelled() {
  static const Error err = Error::Sentinel("run cancelled before its container started");
  return err;
}

}  // namespace brasklet::executor::internal
