/*
 * Fills in the pull-request and issue counts of a run's history entry, cuts a log down to its last
 * lines, and turns history records into JSON. The functions share no state and work only on their
 * arguments. An entry gets its counts and log snippet before it is written out, since the JSON
 * step copies the fields as they stand.
 */
#include "records/History.h"

namespace brasklet::records {

void SetSummaryCounts(RunHistoryEntry& entry, const std::optional<PRActivity>& prs,
                      const std::optional<LogIssues>& issues) {
  // An absent summary leaves the entry's counts untouched, so a fresh entry keeps its zeros.
  if (prs) {
    entry.PRCreated = prs->Created;
    entry.PRUpdated = prs->Updated;
    entry.PRMerged = prs->Automerged;
    entry.PRNeedsApproval = prs->NeedsApproval;
    entry.PRUnchanged = prs->Unchanged;
  }
  if (issues) {
    entry.Warnings = issues->WarnCount;
    entry.Errors = issues->ErrorCount;
  }
}

std::string LogTail(std::string_view log, std::size_t limit) {
  // Past this return the log is longer than the limit, so the index of the byte before the tail
  // cannot wrap below zero.
  if (log.size() <= limit) return std::string(log);
  std::string_view tail = log.substr(log.size() - limit);
  // The byte before the tail is a line end: the tail starts a line already.
  if (log[log.size() - limit - 1] == '\n') return std::string(tail);
  // With "abcd\nef\ngh" and limit 4 the tail is "f\ngh"; the broken first line is dropped, giving
  // "gh".
  auto end = tail.find('\n');
  // A line end as the very last byte leaves only the last line: keep its end rather than nothing.
  if (end == std::string_view::npos || end + 1 == tail.size()) return std::string(tail);
  return std::string(tail.substr(end + 1));
}

Json ToJSON(const RunHistoryEntry& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["containerId"] = v.ContainerID;
  j["startedAt"] = TimeText(v.StartedAt);
  j["finishedAt"] = TimeText(v.FinishedAt);
  // Absent values become null rather than 0, and the key stays present.
  j["durationMs"] = v.DurationMs ? Json(*v.DurationMs) : Json(nullptr);
  j["exitCode"] = v.ExitCode ? Json(*v.ExitCode) : Json(nullptr);
  j["status"] = v.Status.str();
  j["outcome"] = v.Outcome ? Json(*v.Outcome) : Json(nullptr);
  j["prs"] = Json{{"created", v.PRCreated},
                  {"updated", v.PRUpdated},
                  {"merged", v.PRMerged},
                  {"needsApproval", v.PRNeedsApproval},
                  {"unchanged", v.PRUnchanged}};
  j["warnings"] = v.Warnings;
  j["errors"] = v.Errors;
  j["logSize"] = v.LogSize;
  j["logSnippet"] = v.LogSnippet;
  j["image"] = v.Image;
  j["renovateVersion"] = v.RenovateVersion ? Json(*v.RenovateVersion) : Json(nullptr);
  j["dependencies"] = v.Dependencies ? Json(*v.Dependencies) : Json(nullptr);
  j["renovateResultStatus"] = v.RenovateResultStatus ? Json(*v.RenovateResultStatus) : Json(nullptr);
  j["trial"] = v.Trial;
  return j;
}

Json ToJSON(const DailyRuns& v) {
  Json j = Json::object();
  j["date"] = v.Date;
  j["completed"] = v.Completed;
  j["failed"] = v.Failed;
  j["cancelled"] = v.Cancelled;
  j["outOfMemory"] = v.OutOfMemory;
  j["total"] = v.Total;
  j["medianDurationMs"] = v.MedianDurationMs ? Json(*v.MedianDurationMs) : Json(nullptr);
  return j;
}

Json ToJSON(const ProjectLastSuccess& v) {
  // A braced list of string-keyed pairs becomes a JSON object, not an array.
  return Json{{"name", v.Name}, {"lastSuccess", TimeText(v.LastSuccess)}};
}

}  // namespace brasklet::records
