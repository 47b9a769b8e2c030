// ProjectRow: one project row as the jobs, the projects and the job list read it, before it becomes either
// record type. Shared by SQLiteJobStore (a job's projects) and SQLiteProjectStore (the project reads); pure
// reads on a connection the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statestore/SqliteConnection.h"
#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

// One project row as read from the eight project columns, before it becomes either record type.
struct ProjectRow {
  std::string Name;
  std::string Status;
  std::int32_t Priority = 0;
  Time LastRun = kZeroTime;
  Time LastSuccess = kZeroTime;
  std::optional<Time> ScheduledAt;
  std::optional<std::string> Duration;
  std::optional<std::string> RenovateResultStatus;
  std::optional<records::PRActivity> PRActivity;
  std::optional<records::LogIssues> LogIssues;

  records::ProjectStatus ToProjectStatus() && {
    records::ProjectStatus p;
    p.Name = std::move(Name);
    p.LastRun = LastRun;
    p.Duration = std::move(Duration);
    p.Status = records::RenovateProjectStatus(std::move(Status));
    p.Priority = Priority;
    p.RenovateResultStatus = std::move(RenovateResultStatus);
    p.PRActivity = std::move(PRActivity);
    p.LogIssues = std::move(LogIssues);
    return p;
  }

  RenovateProjectStatus ToRow() && {
    RenovateProjectStatus p;
    p.Name = std::move(Name);
    p.Status = records::RenovateProjectStatus(std::move(Status));
    p.LastRun = LastRun;
    p.LastSuccess = LastSuccess;
    p.Priority = Priority;
    p.ScheduledAt = ScheduledAt;
    p.RenovateResultStatus = std::move(RenovateResultStatus);
    p.Duration = std::move(Duration);
    p.PRActivity = std::move(PRActivity);
    p.LogIssues = std::move(LogIssues);
    return p;
  }
};

// A job's project rows, all of them in name order, or only those of `state` when it is given.
Result<std::vector<ProjectRow>> LoadProjects(SqliteConnection& conn, std::string_view jobName,
                                             const records::RenovateProjectStatus* state);

}  // namespace brasklet::statestore
