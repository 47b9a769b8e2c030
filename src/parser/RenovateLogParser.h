// Renovate log parser: turns the JSON log of one Renovate run into the summary stored with the project.
//
// Exit handling calls ParseRenovateLogs once per exited project container with the container's whole standard
// output; the brasklet-logsummary tool calls it on saved logs. It is a pure function: no I/O, no logging, no
// state kept between calls, and it never fails — lines it cannot read are skipped. It reads the text in one pass
// without copying it (apart from the last few lines, which simdjson needs padded) and keeps only small, bounded
// summaries, so its memory stays flat however long the log is. Safe to call from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/Records.h"

namespace brasklet::parser {

struct LogParseResult {
  // At least one decoded line had a level of 40 (warning) or more.
  bool HasIssues = false;
  // From the last decodable "Repository finished" line; absent when there was none.
  std::optional<std::string> RenovateResultStatus;
  // Present when at least one line decoded.
  std::optional<::brasklet::api::PRActivity> PRActivity;
  // Present when at least one line decoded.
  std::optional<::brasklet::api::LogIssues> LogIssues;
  friend bool operator==(const LogParseResult&, const LogParseResult&) = default;
};

LogParseResult ParseRenovateLogs(std::string_view text);

// {"hasIssues": ..., "renovateResultStatus": ..., "prActivity": {...}, "logIssues": {...}}; the last three are
// left out when absent.
api::Json ToJSON(const LogParseResult& result);

}  // namespace brasklet::parser
