// Helpers shared by the executor's source files that are not pure rules (those are in RunRules.h); not for use
// outside the executor.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "executor/Pipe.h"
#include "executor/RunRules.h"
#include "executor/stderrJSONWrapper.h"
#include "parser/RenovateLogParser.h"
#include "statestore/RenovateJobManager.h"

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

// The reading end of a live log: owns the feeder thread and ends it when closed.
class liveLogReader final : public ReadCloser {
 public:
  liveLogReader(std::shared_ptr<Pipe> pipe, CancelFunc cancel) : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}
  ~liveLogReader() override { Close(); }

  void SetFeeder(std::jthread feeder) { feeder_ = std::move(feeder); }
  Result<std::size_t> Read(std::span<char> buf) override { return pipe_->Read(buf); }
  void Close() override {
    pipe_->CloseRead();
    cancel_();
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  CancelFunc cancel_;
  std::jthread feeder_;
};

class pipeWriter final : public Writer {
 public:
  explicit pipeWriter(Pipe& pipe) : pipe_(pipe) {}
  Status Write(std::string_view data) override { return pipe_.Write(data); }

 private:
  Pipe& pipe_;
};

// A finished run's summary in its status update and in the history row the update carries (emplaced first).
inline void addSummary(statestore::RenovateStatusUpdate& update, const std::optional<parser::LogParseResult>& parsed) {
  if (!parsed) return;
  update.RenovateResultStatus = parsed->RenovateResultStatus;
  update.PRActivity = parsed->PRActivity;
  update.LogIssues = parsed->LogIssues;
  if (!update.History) return;
  records::RunHistoryEntry& run = *update.History;
  records::SetSummaryCounts(run, parsed->PRActivity, parsed->LogIssues);
  run.RenovateVersion = parsed->RenovateVersion;
  run.Dependencies = parsed->Dependencies;
  run.RenovateResultStatus = parsed->RenovateResultStatus;
}

}  // namespace brasklet::executor::internal
