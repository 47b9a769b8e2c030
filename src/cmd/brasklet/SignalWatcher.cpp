/*
 * Receives SIGTERM and SIGINT synchronously on one thread and publishes the first under mu_, where
 * Received reads it and Wait blocks for it. Before StartupEnded, that signal also runs the
 * start-up handler and starts a countdown to a forced exit. StartupEnded and the destructor both
 * wake the countdown.
 */
#include "cmd/brasklet/SignalWatcher.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace brasklet::service {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> exitFn, Duration startupGrace)
    : exitFn_(std::move(exitFn)), startupGrace_(startupGrace) {
  // Before the thread starts: every thread inherits the mask of the one that starts it, so from here on only
  // the watcher's sigtimedwait ever receives SIGTERM and SIGINT.
  sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  cv_.notify_all();
}

void SignalWatcher::SetStartupHandler(std::function<void(int)> handler) {
  std::unique_lock lock(mu_);
  startupHandler_ = std::move(handler);
  // A signal taken before any handler was set has only been recorded by watch, so it is delivered
  // here, with mu_ held.
  if (signal_ != 0) startupHandler_(signal_);
}

void SignalWatcher::StartupEnded() {
  std::lock_guard lock(mu_);
  startupHandler_ = nullptr;
  startupEnded_ = true;
  cv_.notify_all();
}

int SignalWatcher::Received() const {
  std::lock_guard lock(mu_);
  return signal_;
}

int SignalWatcher::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return signal_ != 0; });
  return signal_;
}

void SignalWatcher::watch(std::stop_token stop) {
  const sigset_t set = terminationSignals();
  const timespec poll{0, 200'000'000};
  while (!stop.stop_requested()) {
    // Gives up after 200 ms with -1, so the loop rechecks the stop token even when no signal
    // comes.
    int signal = sigtimedwait(&set, nullptr, &poll);
    if (signal <= 0) continue;
    std::unique_lock lock(mu_);
    if (signal_ != 0) continue;
    signal_ = signal;
    cv_.notify_all();
    if (!startupHandler_ || startupEnded_) continue;
    startupHandler_(signal);
    // Waiting releases mu_, so StartupEnded can take it and end the wait early. A stop request
    // ends it too; the second test keeps that from passing for an expired grace period.
    if (!cv_.wait_for(lock, stop, startupGrace_, [this] { return startupEnded_; }) && !stop.stop_requested()) {
      std::string line = fmt::format("fatal: start-up did not end within {} of signal {}\n",
                                     FormatDuration(startupGrace_), signal);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      exitFn_(1);
    }
  }
}

}  // namespace brasklet::service
