/*
 * Runs the supervision loop, the guard and the error classifier against captured logs, recorded
 * metrics and an exit function that only stores its status. A test hands Loop or RunGuarded a body
 * that returns, fails or throws, then reads the outcome from the harness: the log lines, the tick
 * and error counts, and whether a halt was requested. Most bodies run on the test's own thread, so
 * results can be read once the call returns; the first Loop test uses a second thread and must
 * join it before looking for the stop line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "supervise/Supervise.h"

namespace brasklet::supervise {
namespace {

using namespace std::chrono_literals;

// Keeps errors as "loop/kind" in order of arrival. The list is locked and the tick count atomic
// because a loop may report from a thread other than the test's.
class RecordingMetrics : public Metrics {
 public:
  void IncError(std::string_view loop, std::string_view kind) override {
    std::lock_guard lock(mu_);
    errors.push_back(std::string(loop) + "/" + std::string(kind));
  }
  void IncTick(std::string_view) override { ticks++; }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors;
  }
  std::atomic<int> ticks{0};

 private:
  std::mutex mu_;
  std::vector<std::string> errors;
};

// An exitStatus of -1 means the exit function was not called. Unlike a real process exit, exitFn
// returns to its caller, so the code under test has to stop by itself afterwards. It captures
// this, so the harness must stay in place while a loop can still call it.
struct Harness {
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  Logger log{sink, LogLevel::Debug};
  RecordingMetrics metrics;
  std::atomic<int> exitStatus{-1};
  ExitFunc exitFn = [this](int status) { exitStatus = status; };

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(r["msg"].get<std::string>());
    return out;
  }
  // Gives the first record with this message, or a JSON null when there is none. Indexing that
  // null yields another null, so a comparison on a missing line fails as an ordinary expectation.
  nlohmann::ordered_json Find(std::string_view msg) {
    for (const auto& r : sink->Records()) {
      if (r["msg"] == msg) return r;
    }
    return nullptr;
  }
};

TEST(Loop, FirstTickRunsAtOnceThenOnTheInterval) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::jthread runner([&, c = ctx] {
    Loop(c, h.log, "refresher", 1h, [&](const Context&) -> Status {
      calls++;
      return {};
    }, {WithMetrics(&h.metrics), WithPerTickBody(), withExitFunc(h.exitFn)});
  });
  // Waits at most 500 * 10 ms = 5 s for the first tick. With an interval of one hour, a loop that
  // waited before its first tick would still show zero calls.
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);  // long before the hour has passed
  // Cancelling must wake the loop from its one-hour wait, or the join would block for that long.
  // The stop line is looked up only after the join because the loop writes it on its way out.
  cancel();
  runner.join();
  auto stop = h.Find("supervise loop stopped");
  ASSERT_FALSE(stop.is_null());
  EXPECT_EQ(stop["loop"], "refresher");
  EXPECT_EQ(stop["ticks"], 1);
  EXPECT_EQ(stop["errors"], 0);
  // The interval is logged in nanoseconds: 3600 s * 1,000,000,000.
  EXPECT_EQ(h.Find("supervise loop started")["interval"], 3600000000000LL);
  EXPECT_EQ(h.exitStatus.load(), -1);
}

// Ticks 1 and 4 succeed, 2 and 3 fail, and 5 cancels the context, which is the only way this loop
// ends. A failed tick still counts as a tick and does not stop the loop, hence 5 ticks and 2
// errors. The kinds come from the wrapped cancellation and from the "401" in the text.
TEST(Loop, PerTickBodyKeepsTickingAndCountsErrorsByKind) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  Loop(ctx, h.log, "poller", 5ms, [&, c = cancel](const Context&) -> Status {
    int n = ++calls;
    if (n == 2) return Fail(Error::Wrap("fetch", Context::ErrCanceled()));
    if (n == 3) return Fail(Error("registry said 401"));
    if (n == 5) c();
    return {};
  }, {WithMetrics(&h.metrics), WithPerTickBody(), withExitFunc(h.exitFn)});
  auto stop = h.Find("supervise loop stopped");
  EXPECT_EQ(stop["ticks"], 5);
  EXPECT_EQ(stop["errors"], 2);
  EXPECT_EQ(h.metrics.ticks.load(), 5);
  EXPECT_EQ(h.metrics.Errors(), (std::vector<std::string>{"poller/context", "poller/auth"}));
  auto warn = h.Find("supervise tick error");
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(warn["kind"], "context");
  EXPECT_EQ(warn["err"], "fetch: context canceled");
  EXPECT_EQ(h.exitStatus.load(), -1);
}

// With a zero interval the body's return is the normal end, although the context is not cancelled
// and WithPerTickBody is not given. The exact message list also rules out the line about an
// unexpected return.
TEST(Loop, IntervalZeroRunsExactlyOnce) {
  Harness h;
  int calls = 0;
  Loop(Context::Background(), h.log, "once", 0s, [&](const Context&) -> Status {
    calls++;
    return {};
  }, {withExitFunc(h.exitFn)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.Messages(), (std::vector<std::string>{"supervise loop started", "supervise loop stopped"}));
}

// The context is already done before Loop starts, yet the body runs once: cancellation is not
// checked ahead of the first tick.
TEST(Loop, CancelledTokenStillRunsTheFirstTick) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int calls = 0;
  // Long-running body returning after the token is done: a normal tick, not a fault.
  Loop(ctx, h.log, "late", 1h, [&](const Context&) -> Status {
    calls++;
    return {};
  }, {withExitFunc(h.exitFn)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.Find("supervise loop stopped")["ticks"], 1);
  EXPECT_EQ(h.exitStatus.load(), -1);
}

// Without WithPerTickBody, a loop with a positive interval expects its body to run until the
// context is done. Returning earlier requests exit status 1, and there is neither a second call
// nor a normal stop line.
TEST(Loop, LongRunningBodyReturningEarlyHaltsTheProcess) {
  Harness h;
  int calls = 0;
  Loop(Context::Background(), h.log, "dispatch", 1ms, [&](const Context&) -> Status {
    calls++;
    return {};
  }, {withExitFunc(h.exitFn)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.exitStatus.load(), 1);
  auto line = h.Find("supervise loop body returned unexpectedly");
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["loop"], "dispatch");
  EXPECT_TRUE(h.Find("supervise loop stopped").is_null());
}

// An exception is not treated like a returned error: even with WithPerTickBody there is no next
// tick. Its what() text becomes the "panic" field, and the logged stack is limited to 4096 bytes.
TEST(Loop, PanicIsLoggedWithStackAndHalts) {
  Harness h;
  int calls = 0;
  Loop(Context::Background(), h.log, "boom", 1ms, [&](const Context&) -> Status {
    calls++;
    throw std::runtime_error("index out of range");
  }, {WithMetrics(&h.metrics), WithPerTickBody(), withExitFunc(h.exitFn)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.exitStatus.load(), 1);
  auto line = h.Find("supervise loop panic");
  EXPECT_EQ(line["panic"], "index out of range");
  auto stack = line["stack"].get<std::string>();
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), 4096u);
  EXPECT_EQ(h.metrics.ticks.load(), 0);  // a panicking tick is neither a tick nor an error
  EXPECT_TRUE(h.Find("supervise loop stopped").is_null());
}

// The cases share one context, so the cancelled one has to come last. A throw and an early return
// each request exit status 1; after cancellation a plain return is an orderly shutdown.
TEST(Guard, PanicUnexpectedReturnAndQuietShutdown) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  RunGuarded(guardWithExit(ctx, h.log, "dispatchLoop", h.exitFn), [] { throw std::logic_error("bad state"); });
  // Reading with exchange puts -1 back, so the next case is judged by its own exit call and not by
  // this one.
  EXPECT_EQ(h.exitStatus.exchange(-1), 1);
  auto panic = h.Find("guarded goroutine panic");
  EXPECT_EQ(panic["name"], "dispatchLoop");
  EXPECT_EQ(panic["panic"], "bad state");
  EXPECT_TRUE(panic.contains("stack"));
  EXPECT_FALSE(panic.contains("loop"));

  RunGuarded(guardWithExit(ctx, h.log, "listenEvents", h.exitFn), [] {});
  EXPECT_EQ(h.exitStatus.exchange(-1), 1);
  EXPECT_EQ(h.Find("guarded goroutine exited unexpectedly")["name"], "listenEvents");

  // Removes the lines of the two earlier cases; otherwise the empty log expected below could not
  // show that a shutdown is quiet.
  h.sink->Clear();
  cancel();
  RunGuarded(guardWithExit(ctx, h.log, "reconcileLoop", h.exitFn), [] {});
  EXPECT_EQ(h.exitStatus.load(), -1);
  EXPECT_TRUE(h.sink->Lines().empty());
}

// The rows also fix the order of the checks. Typed errors are recognised through wrapping, and a
// classify callback decides before the text does: "timeout" is no known kind and gives "other"
// despite the "401". In the text, auth words win over parse words and ignore case, while parse
// words are case-sensitive, so "Parsing" is "other" and "parsing" is "parse".
TEST(ClassifyError, Table) {
  struct Case {
    std::optional<Error> err;
    const char* want;
  } cases[] = {
      {std::nullopt, "other"},
      {Error::Wrap("dial", Error("connection refused", ErrorKind::Network)), "network"},
      {Error("Get \"https://x\": EOF", ErrorKind::UrlRequest), "network"},
      {Error::Wrap("poll", Context::ErrCanceled()), "context"},
      {Error::Wrap("poll", Context::ErrDeadlineExceeded()), "context"},
      {Error("HTTP 401 from registry"), "auth"},
      {Error("Forbidden"), "auth"},
      {Error("Authentication Required"), "auth"},
      {Error("403 and invalid character 'x'"), "auth"},
      {Error("Parsing manifest failed"), "other"},
      {Error("parsing manifest failed"), "parse"},
      {Error("unexpected end of JSON input"), "parse"},
      {Error("json: cannot unmarshal string"), "parse"},
      {Error("disk full"), "other"},
      {Error("401 everywhere").WithClassify([] { return "timeout"; }), "other"},
      {Error::Wrap("outer", Error("x").WithClassify([] { return "parse"; })), "parse"},
      {Error("x").WithClassify([] { return "network"; }), "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyError(c.err), c.want) << (c.err ? c.err->Text() : "null");
}

}  // namespace
}  // namespace brasklet::supervise
