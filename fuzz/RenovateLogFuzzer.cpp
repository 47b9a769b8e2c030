// The Renovate log parser on arbitrary container output. Besides memory and undefined-behaviour faults it
// checks what the stored summary relies on: the bounds of the lists, counters that agree with the details,
// text that is valid for the JSON writer, a summary that reads back from its stored JSON unchanged, and a
// result that does not depend on where the text ends in memory or on carriage returns before line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "records/Records.h"
#include "parser/RenovateLogParser.h"

namespace {

using brasklet::fuzz::Require;
namespace records = brasklet::records;

void checkBounds(const brasklet::parser::LogParseResult& result) {
  Require(result.PRActivity.has_value() == result.LogIssues.has_value(), "activity and issues come together");
  if (!result.PRActivity) return;
  const records::PRActivity& activity = *result.PRActivity;
  Require(activity.PRs.size() <= 100, "at most 100 details");
  Require(activity.Truncated == false || activity.PRs.size() == 100, "truncated only when full");
  const long counted = long{activity.Automerged} + activity.Created + activity.Updated + activity.NeedsApproval +
                       activity.Unchanged;
  long withAction = 0;
  for (const auto& detail : activity.PRs) {
    Require(!detail.Branch.empty(), "details name a branch");
    if (!detail.Action.empty()) ++withAction;
    Require(!(detail.Action.empty() && detail.Number > 0), "a numbered detail has an action");
  }
  if (!activity.Truncated) Require(counted == withAction, "counters add up to the details with an action");
  else Require(counted >= withAction, "counters cover the kept details");

  const records::LogIssues& issues = *result.LogIssues;
  Require(issues.Issues.size() <= 20, "at most 20 issues");
  Require(result.HasIssues == (issues.WarnCount + issues.ErrorCount > 0), "HasIssues matches the counts");
  for (const auto& issue : issues.Issues) {
    Require(!issue.Message.empty(), "issues have a message");
    Require(issue.Message.size() <= 256 + std::string_view("…").size(), "issue messages are cut at 256 bytes");
    Require(issue.Level >= 40, "issues are warnings or errors");
  }
}

// The summary is stored as JSON and read back for every job list.
void checkStoredForm(const brasklet::parser::LogParseResult& result) {
  std::string text;
  try {
    text = brasklet::parser::ToJSON(result).dump();
  } catch (const std::exception& e) {
    brasklet::fuzz::Broken("the summary writes as JSON", e.what());
  }
  if (!result.PRActivity) return;
  auto activity = records::ParsePRActivity(records::ToJSON(*result.PRActivity).dump());
  Require(activity.has_value() && *activity == *result.PRActivity, "stored activity reads back unchanged");
  auto issues = records::ParseLogIssues(records::ToJSON(*result.LogIssues).dump());
  Require(issues.has_value() && *issues == *result.LogIssues, "stored issues read back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = brasklet::parser::ParseRenovateLogs(text);
  checkBounds(result);
  checkStoredForm(result);

  // Lines far from the end are read in place, the last ones from a padded copy: both roads agree. A line of
  // blanks decodes as nothing, so appending it changes nothing but the road.
  std::string padded(text);
  padded += '\n';
  padded.append(96, ' ');
  Require(brasklet::parser::ParseRenovateLogs(padded) == result, "result independent of the text's end");

  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    crlf.reserve(size + size / 8);
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    Require(brasklet::parser::ParseRenovateLogs(crlf) == result, "CRLF lines read as LF lines");
  }
  return 0;
}
