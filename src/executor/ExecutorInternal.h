// Helpers shared by the executor's source files that are not pure rules (those are in RunRules.h); not for use
// outside the executor.
#pragma once

#include <span>

#include "core/Error.h"
#include "core/Stream.h"
#include "executor/RunRules.h"

namespace brasklet::executor::internal {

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
