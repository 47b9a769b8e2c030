/*
 * Shared error values, the default webhook routing lookup and the JSON form of the store's own
 * status records. The lookup condenses the full job list into one small route per job, and the
 * encoders leave out members that carry no information.
 */
#include "statestore/RenovateJobManager.h"

namespace brasklet::statestore {

const Error& ErrProjectNotFound() {
  // Built on first use, which C++ makes thread-safe; later calls return a reference to the same
  // object.
  static const Error err = Error::Sentinel("project not found");
  return err;
}

const Error& ErrNotFound() {
  static const Error err = Error::Sentinel("not found");
  return err;
}

Result<std::vector<WebhookJobRoute>> RenovateJobManager::ListWebhookRoutes(const Context& ctx,
                                                                           std::string_view project) {
  auto jobs = ListRenovateJobsFull(ctx);
  if (!jobs) return Fail(jobs.error());
  std::vector<WebhookJobRoute> routes;
  routes.reserve(jobs->size());
  for (const auto& job : *jobs) {
    WebhookJobRoute route{.Name = job.Name};
    // Without a webhook record both switches stay false. Authentication is read independently of
    // Enabled and needs its own record to be present.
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
    // Jobs without the project are listed too, with HasProject false.
    routes.push_back(std::move(route));
  }
  return routes;
}

// Priority 0 and empty texts are omitted just like absent ones, while both times are written even
// when zero.
records::Json ToJSON(const RenovateProjectStatus& v) {
  records::Json j = records::Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status.str();
  j["lastRun"] = records::TimeText(v.LastRun);
  j["lastSuccess"] = records::TimeText(v.LastSuccess);
  if (v.Priority != 0) j["priority"] = v.Priority;
  if (v.RenovateResultStatus && !v.RenovateResultStatus->empty()) j["renovateResultStatus"] = *v.RenovateResultStatus;
  if (v.Duration && !v.Duration->empty()) j["duration"] = *v.Duration;
  if (v.PRActivity) j["prActivity"] = records::ToJSON(*v.PRActivity);
  if (v.LogIssues) j["logIssues"] = records::ToJSON(*v.LogIssues);
  return j;
}

records::Json ToJSON(const DiscoveryStatus& v) {
  records::Json j = records::Json::object();
  j["status"] = v.Status;
  // Presence alone decides here: a zero time that is set is still written.
  if (v.StartedAt) j["startedAt"] = records::TimeText(*v.StartedAt);
  if (v.CompletedAt) j["completedAt"] = records::TimeText(*v.CompletedAt);
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

}  // namespace brasklet::statestore
