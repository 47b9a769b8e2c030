/*
 * Reads a job's project rows into ProjectRow values, which their callers then turn into either
 * record type. One SELECT serves both uses, with a status filter or a name order appended. Columns
 * are fetched by position, so the SELECT list and the indexes in the loop must change together.
 */
#include "statestore/ProjectRows.h"

namespace brasklet::statestore {
namespace {

constexpr std::string_view kProjectColumns =
    "SELECT full_name, status, priority, last_run, duration, renovate_result_status, pr_activity, log_issues, "
    "last_success, scheduled_at FROM projects WHERE job_name = ?";

}  // namespace

Result<std::vector<ProjectRow>> LoadProjects(SqliteConnection& conn, std::string_view jobName,
                                             const records::RenovateProjectStatus* state) {
  std::string sql(kProjectColumns);
  // A job's whole list is in name order, as the job list's visit hands it out.
  sql += state != nullptr ? " AND status = ?" : " ORDER BY full_name";
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  // Values bind in placeholder order: job_name comes from the base text, status from the appended
  // filter.
  Status bound = state != nullptr ? stmt->Bind({jobName, std::string_view(state->str())}) : stmt->Bind({jobName});
  if (!bound) return Fail(bound.error());

  std::vector<ProjectRow> rows;
  for (;;) {
    auto more = stmt->Step();
    // An error midway discards the rows read so far; a partial list is never returned.
    if (!more) return Fail(more.error());
    if (!*more) break;
    ProjectRow row;
    row.Name = stmt->Text(0);
    row.Status = stmt->Text(1);
    row.Priority = static_cast<std::int32_t>(stmt->Int(2));
    // Values that do not parse are dropped silently: a damaged column must not hide the project.
    if (!stmt->IsNull(3)) {
      if (auto t = ParseRFC3339(stmt->Bytes(3))) row.LastRun = *t;
    }
    row.Duration = stmt->NullableTextColumn(4);
    row.RenovateResultStatus = stmt->NullableTextColumn(5);
    if (!stmt->IsNull(6)) {
      if (auto a = records::ParsePRActivity(stmt->Bytes(6))) row.PRActivity = std::move(*a);
    }
    if (!stmt->IsNull(7)) {
      if (auto l = records::ParseLogIssues(stmt->Bytes(7))) row.LogIssues = std::move(*l);
    }
    if (!stmt->IsNull(8)) {
      if (auto t = ParseRFC3339(stmt->Bytes(8))) row.LastSuccess = *t;
    }
    if (!stmt->IsNull(9)) row.ScheduledAt = ParseRFC3339(stmt->Bytes(9));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brasklet::statestore
