// SignalWatcher: takes SIGTERM and SIGINT for the whole process on a thread of its own, from the first moment
// of start-up to the end of shutdown.
//
// The application object makes it first, before any other thread exists: the constructor blocks both signals
// in the calling thread, every thread started afterwards inherits that mask, so only the watcher's thread
// receives them. The mask is never lifted: a signal that comes after the watcher has gone stays pending
// instead of ending the process halfway through its way out. The first signal counts; later ones are taken
// and change nothing (a shutdown under way is not interrupted).
//
// During start-up a signal must not wait for start-up to finish (the Engine check may hang on an Engine that
// never answers): the start-up handler runs at once on the watcher's thread, and when start-up has still not
// ended a grace period later the process ends with status 1 through the exit function.
//
// Every member is safe to call from any thread; mu_ guards the received signal, the start-up handler and
// whether start-up has ended. The start-up handler runs under mu_, so it must not call back into the watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/Duration.h"

namespace brasklet::service {

class SignalWatcher {
 public:
  static constexpr Duration kStartupGrace = std::chrono::seconds(10);

  // `exitFn` ends the process with the status it is given; `startupGrace` is how long start-up may go on
  // after a signal.
  explicit SignalWatcher(std::function<void(int)> exitFn, Duration startupGrace = kStartupGrace);
  // Stops and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Runs `handler` with the signal number once a signal arrives during start-up (at once if one has already
  // arrived); it runs on the watcher's thread, or on the caller's.
  void SetStartupHandler(std::function<void(int)> handler);
  // Start-up is over, one way or the other: no start-up handler runs any more, and no forced exit.
  void StartupEnded();
  // The number of the signal received, 0 when none has been.
  int Received() const;
  // Blocks until a signal arrives and returns its number.
  int Wait();

 private:
  void watch(std::stop_token stop);

  std::function<void(int)> exitFn_;
  Duration startupGrace_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int signal_ = 0;                           // guarded by mu_
  bool startupEnded_ = false;                // guarded by mu_
  std::function<void(int)> startupHandler_;  // guarded by mu_
  std::jthread thread_;  // last: started once the members above exist and the mask is set
};

}  // namespace brasklet::service
