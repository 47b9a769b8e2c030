// The service's entry: start the application object, wait for a termination signal, stop it. Called by main.
#pragma once

#include <functional>
#include <string_view>

#include "core/Error.h"
#include "core/Logger.h"

namespace brasklet::service {

inline constexpr std::string_view kVersion = BRASKLET_VERSION;

// Maps the configured level word to a level, case-sensitively; anything unknown is info.
LogLevel parseLogLevel(std::string_view text);

// Starts every component, waits for a termination signal, shuts down. `exitFn` is called only when the
// configuration is invalid. Returns the error of a failing start-up step.
Status run(const std::function<void(int)>& exitFn);

}  // namespace brasklet::service
