// The run backends the executor's backend table runs against, one row each. A row makes a fresh backend for
// each executor of a test (Stop closes it) and says how runs are set up on it; a row whose backend cannot run
// here (no swarm on this Engine) gives the reason instead and its tests are skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Error.h"
#include "executor/Executor.h"
#include "executor/RunBackend.h"

namespace brasklet::executor::testing {

struct BackendRow {
  std::string name;
  // Empty when the backend can run here; otherwise why not.
  std::function<std::string()> unavailable;
  std::function<Result<std::shared_ptr<RunBackend>>()> make;
  // The settings of the row's runs (the network, for one).
  std::function<void(Settings&)> adjust;
};

std::vector<BackendRow> BackendRows();

}  // namespace brasklet::executor::testing
