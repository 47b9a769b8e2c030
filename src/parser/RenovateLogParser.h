// Renovate log parser: turns the JSON log of one Renovate run into the summary stored with the project.
//
// Exit handling feeds each exited project container's whole standard output through a LogStreamParser as it
// reads it; the brasklet-logsummary tool calls ParseRenovateLogs on saved logs. It is a pure function: no I/O, no logging, no
// state kept between calls, and it never fails — lines it cannot read are skipped. It reads the text in one pass
// without copying it (apart from the last few lines, which simdjson needs padded) and keeps only small, bounded
// summaries, so its memory stays flat however long the log is. Safe to call from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Time.h"
#include "records/Records.h"

namespace brasklet::parser {

// The run ended because the forge answered with its rate limit. Renovate says so in one of its own texts:
// "Rate limit exceeded - aborting" (GitHub's rate limits, primary, secondary and abuse detection, which its
// GitHub client turns into the error "rate-limit-exceeded"), a "Repository finished" line whose result is
// "rate-limit-exceeded", a "Host error" of a forge host type whose response was 429 Too Many Requests (GitLab),
// or a "Repository has unknown error" whose response was 429 (Gitea and Forgejo, whose client has no rate-limit
// case of its own).
struct RateLimitHit {
  // When the forge said its limit resets: from the response headers that Renovate logs with the error
  // ("x-ratelimit-reset" or "ratelimit-reset" in seconds since 1970, or "retry-after" in seconds after the
  // line's time or as an HTTP date); absent when no line gave one. The latest one given wins.
  std::optional<Time> ResetAt;
  // The Renovate message that told of the rate limit (the first one).
  std::string Message;
  friend bool operator==(const RateLimitHit&, const RateLimitHit&) = default;
};

struct LogParseResult {
  // At least one decoded line had a level of 40 (warning) or more.
  bool HasIssues = false;
  // From the last decodable "Repository finished" line; absent when there was none.
  std::optional<std::string> RenovateResultStatus;
  // The version of Renovate the run reports at its start ("renovateVersion" of "Renovate started", or of the
  // first "Repository started" in older versions); absent when the log names none.
  std::optional<std::string> RenovateVersion;
  // The dependencies found ("Dependency extraction complete"; the largest count when there are several).
  std::optional<int> Dependencies;
  // Present when at least one line decoded.
  std::optional<::brasklet::records::PRActivity> PRActivity;
  // Present when at least one line decoded.
  std::optional<::brasklet::records::LogIssues> LogIssues;
  // Present when the run was stopped by the forge's rate limit.
  std::optional<RateLimitHit> RateLimit;
  friend bool operator==(const LogParseResult&, const LogParseResult&) = default;
};

LogParseResult ParseRenovateLogs(std::string_view text);

// The same parse over a log that arrives in pieces (exit handling feeds a container's output as it reads it):
// Finish gives what ParseRenovateLogs gives for the whole text, while only the line being read is held. One
// object parses one log, on one thread.
class LogStreamParser {
 public:
  LogStreamParser();
  ~LogStreamParser();
  LogStreamParser(const LogStreamParser&) = delete;
  LogStreamParser& operator=(const LogStreamParser&) = delete;

  void Write(std::string_view data);
  LogParseResult Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// {"hasIssues": ..., "renovateResultStatus": ..., "renovateVersion": ..., "dependencies": N, "prActivity": {...},
// "logIssues": {...}, "rateLimit": {...}}; all but the first are left out when absent.
records::Json ToJSON(const LogParseResult& result);

}  // namespace brasklet::parser
