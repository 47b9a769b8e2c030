// The records that cross from the state store into other components, and the store's sentinel errors.
//
// Every narrow interface of the store (JobStore, ProjectStore, RunLogStore, HistoryStore, DiscoveryStateStore,
// WebhookCredentialStore) speaks in these types, so a component that holds one interface needs no other
// header of the store. Plain values; the visitor's contract is stated with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/History.h"
#include "records/QueueClass.h"
#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "core/Time.h"

namespace brasklet::statestore {

// "project not found": UpdateProjectStatus, CancelProjectJob and RequeueProject matched no row.
const Error& ErrProjectNotFound();
// "not found": GetRenovateJob and StreamLogsForProject found no row.
const Error& ErrNotFound();

struct RenovateJobIdentifier {
  std::string Name;
  const std::string& Fullname() const { return Name; }
  friend bool operator==(const RenovateJobIdentifier&, const RenovateJobIdentifier&) = default;
};

// One project row as the store lists it. Its JSON keys come in a different order from records::ProjectStatus.
struct RenovateProjectStatus {
  std::string Name;
  records::RenovateProjectStatus Status;
  Time LastRun = kZeroTime;
  Time LastSuccess = kZeroTime;  // the finish of the last completed run; zero when none
  std::int32_t Priority = 0;     // the queue class while the project waits (records/QueueClass.h)
  std::optional<Time> ScheduledAt;  // the time of the request it waits for; absent when it waits for none
  std::optional<std::string> RenovateResultStatus;
  std::optional<std::string> Duration;
  std::optional<records::PRActivity> PRActivity;
  std::optional<records::LogIssues> LogIssues;
  friend bool operator==(const RenovateProjectStatus&, const RenovateProjectStatus&) = default;
};
records::Json ToJSON(const RenovateProjectStatus& v);

// One change of a project's status. Every member is written as given: an absent one clears its column, with
// two exceptions that keep a trigger from being lost while a run is under way:
// - "scheduled" (a trigger) over a project that is "running" changes nothing but records a re-run request;
// - a run's final status ("completed", "failed", "cancelled") over a project with a re-run request, or one
//   set "scheduled" again meanwhile (after a cancel), stores the run's results but leaves the project
//   "scheduled", so the dispatch runs it once more; the request is cleared either way.
// A run's final status may carry the run's history entry: it is appended in the same transaction as the
// project's write (with the run's own status, whatever the project ends as), the project's oldest entries
// beyond the kept number are dropped, and a completed run becomes the project's last success. When the
// project has no row, nothing is written.
struct RenovateStatusUpdate {
  records::RenovateProjectStatus Status;
  std::optional<std::string> Duration;
  std::optional<std::string> RenovateResultStatus;
  std::optional<records::PRActivity> PRActivity;
  std::optional<records::LogIssues> LogIssues;
  std::optional<records::RunHistoryEntry> History{};
  // The class of a "scheduled" (ignored with any other status). A request raises the class of a project that
  // waits already, or of the re-run requested during its run, and never lowers it; the request time kept is
  // that of the request that gave the class. Both are cleared when the run starts.
  records::QueueClass Class = records::QueueClass::OnDemand;
};

// One waiting project as the dispatch reads it, in queue order: class (the stored priority), highest first,
// then the time of its request, oldest first.
struct QueuedProject {
  std::string Name;
  std::int32_t Priority = 0;
  std::optional<Time> ScheduledAt;  // absent for a row written without one
  friend bool operator==(const QueuedProject&, const QueuedProject&) = default;
};

// The waiting projects of one job and class, and the request time of the oldest of them.
struct QueueCount {
  std::string Job;
  records::QueueClass Class = records::QueueClass::Routine;
  std::int64_t Count = 0;
  std::optional<Time> Oldest;
  friend bool operator==(const QueueCount&, const QueueCount&) = default;
};

struct DiscoveryStatus {
  std::string Status;  // "idle", "running", "completed" or "failed"
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  std::string Error;
  friend bool operator==(const DiscoveryStatus&, const DiscoveryStatus&) = default;
};
records::Json ToJSON(const DiscoveryStatus& v);

using ProjectPredicate = std::function<bool(const records::ProjectStatus&)>;

// One state of one project row: the row's id, never given to another row, and its revision, which every write
// of the row raises. Two views of a row with the same key hold the same texts.
struct ProjectRowKey {
  std::int64_t Id = 0;
  std::int64_t Revision = 0;
  friend bool operator==(const ProjectRowKey&, const ProjectRowKey&) = default;
};

// One project row of the job list as the store holds it, for answers written straight from the store's rows
// instead of from decoded records. The texts view the store's row and are valid during the visit only.
// LastRun and LastSuccess are the stored RFC 3339 texts (empty for NULL); the result columns are the JSON
// texts the store holds, absent for NULL.
struct RawProjectView {
  std::string_view Name{};
  std::string_view Status{};
  std::string_view LastRun{};
  std::string_view LastSuccess{};
  std::int32_t Priority = 0;
  std::optional<std::string_view> RenovateResultStatus{};
  std::optional<std::string_view> Duration{};
  std::optional<std::string_view> PRActivityJSON{};
  std::optional<std::string_view> LogIssuesJSON{};
  std::optional<ProjectRowKey> Key{};  // set by a store that keeps row revisions
  std::string_view ScheduledAt{};      // the stored request time of a waiting project; empty for NULL
};

// What reads the job list row by row (VisitRenovateJobsRaw). Its calls must not call the store: the store
// may hold a connection of its own across them.
class JobListVisitor {
 public:
  virtual ~JobListVisitor() = default;
  // Each job in the order of ListRenovateJobsFull (its Status.Projects empty), then its project rows in the
  // order of GetProjectsForRenovateJob, then EndJob with the same job.
  virtual void BeginJob(const records::RenovateJob& job) = 0;
  // A visitor that keeps what it built from rows (KeepsRows) meets a store that keeps row revisions thus: the
  // store asks it of each row's key whether it holds that state of the row (Holds, which must answer the same
  // all visit long), reads only the rows it does not hold, and hands out, in order, ProjectKept for a row it
  // holds and Project for the others. Otherwise every row goes to Project.
  virtual bool KeepsRows() const { return false; }
  virtual bool Holds(const ProjectRowKey&) const { return false; }
  virtual void ProjectKept(const ProjectRowKey&) {}
  virtual void Project(const RawProjectView& row) = 0;
  virtual void EndJob(const records::RenovateJob& job) = 0;
};

// What routing one webhook delivery needs to know of a job: its name, its webhook switches and whether it
// holds the delivery's project. A job's webhook switches mean what RenovateJobSpec::Webhook says: enabled
// when the record is present, authentication when its Authentication is enabled.
struct WebhookJobRoute {
  std::string Name;
  bool WebhookEnabled = false;
  bool AuthenticationEnabled = false;
  bool HasProject = false;
  friend bool operator==(const WebhookJobRoute&, const WebhookJobRoute&) = default;
};

}  // namespace brasklet::statestore
