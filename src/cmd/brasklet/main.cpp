// The brasklet service entry: reads the configuration, sets up logging, builds every component in a fixed
// order, waits for SIGTERM or SIGINT and shuts the components down in a fixed order. It owns the exit status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "cmd/brasklet/Service.h"
#include "core/Allocator.h"
#include "core/Panic.h"

int main() {
  brasklet::TuneAllocator();
  brasklet::InstallFatalSignalHandlers();
  auto result = brasklet::service::run([](int status) { brasklet::ExitProcess(status); });
  if (!result) {
    std::string line = fmt::format("fatal: {}\n", result.error().Text());
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;
}
