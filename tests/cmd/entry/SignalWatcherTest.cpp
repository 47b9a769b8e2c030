// The signal watcher with real signals sent to this process: the first one counts, a start-up handler runs
// at once, and a start-up that outlives its grace period ends the process through the exit function.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cmd/brasklet/SignalWatcher.h"

namespace brasklet::service {
namespace {

using namespace std::chrono_literals;

// Waits until the watcher has taken `signal`: it is no longer pending for the process (the mask keeps it from
// every thread but the watcher's).
bool taken(int signal) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, signal)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SignalWatcher, TheFirstSignalCountsAndLaterOnesChangeNothing) {
  SignalWatcher watcher([](int status) { ADD_FAILURE() << "exit " << status; });
  EXPECT_EQ(watcher.Received(), 0);
  watcher.StartupEnded();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(watcher.Wait(), SIGINT);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(taken(SIGTERM));
  EXPECT_EQ(watcher.Received(), SIGINT);
  EXPECT_EQ(watcher.Wait(), SIGINT);
}

TEST(SignalWatcher, AStartUpHandlerSetAfterTheSignalRunsAtOnce) {
  SignalWatcher watcher([](int status) { ADD_FAILURE() << "exit " << status; });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(watcher.Wait(), SIGTERM);
  int handled = 0;
  watcher.SetStartupHandler([&handled](int signal) { handled = signal; });
  EXPECT_EQ(handled, SIGTERM);
  watcher.StartupEnded();
}

// A start-up that ends within the grace period after a signal goes on to an orderly shutdown; one that does
// not ends the process with status 1 and says why on standard error.
TEST(SignalWatcher, AStartUpThatOutlivesTheGracePeriodEndsTheProcess) {
  for (bool endsInTime : {true, false}) {
    SCOPED_TRACE(endsInTime);
    std::promise<int> exited;
    auto exitStatus = exited.get_future();
    std::atomic<int> handled = 0;
    ::testing::internal::CaptureStderr();
    {
      SignalWatcher watcher([&exited](int status) { exited.set_value(status); }, 300ms);
      watcher.SetStartupHandler([&handled](int signal) { handled = signal; });
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      ASSERT_EQ(watcher.Wait(), SIGTERM);
      if (endsInTime) {
        watcher.StartupEnded();
        // Past the grace period: no exit may follow.
        EXPECT_EQ(exitStatus.wait_for(600ms), std::future_status::timeout);
      } else {
        ASSERT_EQ(exitStatus.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(exitStatus.get(), 1);
      }
    }
    EXPECT_EQ(handled, SIGTERM) << "the start-up handler ran";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              endsInTime ? "" : "fatal: start-up did not end within 300ms of signal 15\n");
  }
}

}  // namespace
}  // namespace brasklet::service
