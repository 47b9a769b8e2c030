#include "cmd/brasklet/Service.h"

#include "cmd/brasklet/Application.h"

namespace brasklet::service {

LogLevel parseLogLevel(std::string_view text) {
  if (text == "debug") return LogLevel::Debug;
  if (text == "warn" || text == "warning") return LogLevel::Warn;
  if (text == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// Whatever way run() is left, the application object's destructor closes what start-up opened, in reverse.
Status run(const std::function<void(int)>& exitFn) {
  Application app(exitFn);
  if (auto started = app.Start(); !started) return started;
  app.WaitForSignal();
  app.Stop();
  return {};
}

}  // namespace brasklet::service
