// The run backend BRASKLET_BACKEND names, made for the executor.
#pragma once

#include <memory>

#include "config/Config.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "executor/RunBackend.h"

namespace brasklet::service {

// "docker": containers on the Engine DOCKER_HOST and friends name ("create docker client: <cause>" when that
// cannot be spoken to); "swarm": services on the swarm that Engine manages.
Result<std::shared_ptr<executor::RunBackend>> NewRunBackend(const config::Config& cfg, const Logger& logger);

}  // namespace brasklet::service
