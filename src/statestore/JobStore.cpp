/*
 * Derives the cheaper job reads from one call of ListRenovateJobsFull each. The full list is
 * loaded first and then reduced: to visitor calls, to jobs without projects, or to one route per
 * job. A failed load is passed on before anything is handed out, so a visitor sees either no call
 * or the whole list.
 */
#include "statestore/JobStore.h"

namespace brasklet::statestore {

Status JobStore::VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
  // it.
  auto encode = [](const auto& record) {
    return records::ToJSON(record).dump(-1, ' ', false, records::Json::error_handler_t::replace);
  };
  for (auto& job : *jobs) {
    // The projects are moved out first, so BeginJob and EndJob both get the job with an empty
    // project list.
    std::vector<records::ProjectStatus> projects = std::move(job.Status.Projects);
    job.Status.Projects.clear();
    visitor.BeginJob(job);
    for (const auto& p : projects) {
      const std::string lastRun = records::TimeText(p.LastRun);
      // The parsed project record is not read for a last success, so each row gets the text of the
      // zero time.
      const std::string lastSuccess = records::TimeText(kZeroTime);
      // These strings are declared before `row` and so outlive it while the visitor runs.
      std::optional<std::string> activity, issues;
      if (p.PRActivity) activity = encode(*p.PRActivity);
      if (p.LogIssues) issues = encode(*p.LogIssues);
      RawProjectView row{.Name = p.Name,
                         .Status = p.Status.str(),
                         .LastRun = lastRun,
                         .LastSuccess = lastSuccess,
                         .Priority = p.Priority};
      if (p.RenovateResultStatus) row.RenovateResultStatus = *p.RenovateResultStatus;
      if (p.Duration) row.Duration = *p.Duration;
      if (activity) row.PRActivityJSON = *activity;
      if (issues) row.LogIssuesJSON = *issues;
      visitor.Project(row);
    }
    visitor.EndJob(job);
  }
  return {};
}

Result<std::vector<records::RenovateJob>> JobStore::ListRenovateJobSpecs(const Context& ctx) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  for (auto& job : *jobs) job.Status.Projects.clear();
  return jobs;
}

Result<std::vector<WebhookJobRoute>> JobStore::ListWebhookRoutes(const Context& ctx, std::string_view project) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  std::vector<WebhookJobRoute> routes;
  routes.reserve(jobs->size());
  // A job without the project still gets a route, with HasProject unset: for two jobs of which one
  // holds it, two routes come back.
  for (const auto& job : *jobs) {
    WebhookJobRoute route{.Name = job.Name};
    if (const auto& webhook = job.Spec.Webhook) {
      route.WebhookEnabled = webhook->Enabled;
      route.AuthenticationEnabled = webhook->Authentication && webhook->Authentication->Enabled;
    }
    for (const auto& p : job.Status.Projects) {
      if (p.Name == project) {
        route.HasProject = true;
        break;
      }
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace brasklet::statestore
