/*
 * Holds the two sentinel errors of the store and turns project and discovery statuses into JSON.
 * Fields without a value are mostly left out of the object rather than written as empty ones, so a
 * reader of the JSON must cope with absent keys.
 */
#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

const Error& ErrProjectNotFound() {
  // Built on the first call, so it is ready even for code that runs during static initialization,
  // and each call returns the same object.
  static const Error err = Error::Sentinel("project not found");
  return err;
}

const Error& ErrNotFound() {
  static const Error err = Error::Sentinel("not found");
  return err;
}

records::Json ToJSON(const RenovateProjectStatus& v) {
  records::Json j = records::Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status.str();
  j["lastRun"] = records::TimeText(v.LastRun);
  j["lastSuccess"] = records::TimeText(v.LastSuccess);
  if (v.Priority != 0) j["priority"] = v.Priority;
  // A waiting project's class and since when it waits.
  if (v.Status == records::ProjectState::Scheduled) {
    if (v.ScheduledAt) j["scheduledAt"] = records::TimeText(*v.ScheduledAt);
    // Derived from the priority, so a waiting project has a class even when its priority is 0 and
    // left out above.
    j["queueClass"] = records::QueueClassName(records::ClassOfPriority(v.Priority));
  }
  if (v.RenovateResultStatus && !v.RenovateResultStatus->empty()) j["renovateResultStatus"] = *v.RenovateResultStatus;
  if (v.Duration && !v.Duration->empty()) j["duration"] = *v.Duration;
  if (v.PRActivity) j["prActivity"] = records::ToJSON(*v.PRActivity);
  if (v.LogIssues) j["logIssues"] = records::ToJSON(*v.LogIssues);
  return j;
}

records::Json ToJSON(const DiscoveryStatus& v) {
  records::Json j = records::Json::object();
  j["status"] = v.Status;
  if (v.StartedAt) j["startedAt"] = records::TimeText(*v.StartedAt);
  if (v.CompletedAt) j["completedAt"] = records::TimeText(*v.CompletedAt);
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

}  // namespace brasklet::statestore
