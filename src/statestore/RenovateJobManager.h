// The state store's interface and the records that cross from the store into other components.
//
// RenovateJobManager is what the executor, the discovery agent, the HTTP API and the webhook intake hold;
// SQLiteStore implements it. Every operation takes the caller's Context first and is safe to call from many
// threads at once. Records returned belong to the caller. Note the argument order of the project operations:
// the project name comes before the job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/History.h"
#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"
#include "core/Time.h"

namespace brasklet::statestore {

// "project not found": UpdateProjectStatus and CancelProjectJob matched no row.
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
  std::int32_t Priority = 0;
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

class RenovateJobManager {
 public:
  virtual ~RenovateJobManager() = default;

  // Also drops a pending re-run request: the user asked the project to stop.
  virtual Status CancelProjectJob(const Context& ctx, std::string_view project,
                                  const RenovateJobIdentifier& job) = 0;
  virtual Status CleanupWebhooks(const Context& ctx, const RenovateJobIdentifier& job) = 0;
  virtual Result<std::optional<DiscoveryStatus>> GetDiscoveryStatus(const Context& ctx, std::string_view jobName) = 0;
  virtual Result<std::vector<RenovateProjectStatus>> GetProjectsByStatus(const Context& ctx,
                                                                         const RenovateJobIdentifier& job,
                                                                         const records::RenovateProjectStatus& state) = 0;
  virtual Result<std::vector<RenovateProjectStatus>> GetProjectsForRenovateJob(const Context& ctx,
                                                                               const RenovateJobIdentifier& job) = 0;
  virtual Result<records::RenovateJob> GetRenovateJob(const Context& ctx, std::string_view jobName) = 0;
  virtual Result<bool> IsWebhookSignatureValid(const Context& ctx, const RenovateJobIdentifier& job,
                                               std::string_view signature, std::string_view body) = 0;
  virtual Result<bool> IsWebhookStandardSignatureValid(const Context& ctx, const RenovateJobIdentifier& job,
                                                       std::string_view messageId, std::string_view timestamp,
                                                       std::string_view signatures, std::string_view body) = 0;
  virtual Result<bool> IsWebhookTokenValid(const Context& ctx, const RenovateJobIdentifier& job,
                                           std::string_view token) = 0;
  virtual Result<std::vector<RenovateJobIdentifier>> ListRenovateJobs(const Context& ctx) = 0;
  virtual Result<std::vector<records::RenovateJob>> ListRenovateJobsFull(const Context& ctx) = 0;
  // Every job in the order of ListRenovateJobsFull without its projects (Status.Projects empty): the dispatch
  // pass reads this on every pass, so an implementation should not read the projects for it; this default
  // derives it from ListRenovateJobsFull.
  virtual Result<std::vector<records::RenovateJob>> ListRenovateJobSpecs(const Context& ctx);
  // The cron hand-over: marks the named projects of the job "scheduled" (as UpdateProjectStatus does) in one
  // transaction, leaving alone those that are "running" at the time of the write (no re-run request: the
  // schedule is not a trigger). ErrProjectNotFound when a name matched no row; the others are written all
  // the same. This default reads the projects first and writes one after another, so it is neither atomic
  // nor free of the race the real store closes.
  virtual Status MarkProjectsScheduled(const Context& ctx, const RenovateJobIdentifier& job,
                                       const std::vector<std::string>& projects);
  // Every job with its projects as raw rows, handed to `visitor` as they are read; ends early with the
  // context's error when `ctx` ends meanwhile. The HTTP job list reads this on every UI refresh; this default
  // derives it from ListRenovateJobsFull, encoding the parsed results.
  virtual Status VisitRenovateJobsRaw(const Context& ctx, JobListVisitor& visitor);
  // Every job in the order of ListRenovateJobsFull, with HasProject telling whether the job holds a project
  // named exactly `project`. The webhook intake asks this on every delivery, so an implementation should not
  // read the projects' results for it; this default derives it from ListRenovateJobsFull.
  virtual Result<std::vector<WebhookJobRoute>> ListWebhookRoutes(const Context& ctx, std::string_view project);
  virtual Result<std::vector<std::string>> ReconcileProjects(const Context& ctx, const records::RenovateJob& job,
                                                             const std::vector<std::string>& discovered) = 0;
  virtual Status ResetOrphanedDiscoveryStatus(const Context& ctx) = 0;
  virtual Status SetDiscoveryStatus(const Context& ctx, std::string_view jobName, std::string_view status,
                                    std::optional<Time> startedAt, std::optional<Time> completedAt,
                                    std::string_view errorMessage) = 0;
  virtual Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                                  std::string_view logs) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx,
                                                                   const RenovateJobIdentifier& job,
                                                                   std::string_view project) = 0;
  virtual Status SyncWebhooks(const Context& ctx, const RenovateJobIdentifier& job,
                              const std::vector<std::string>& removed) = 0;
  virtual Status UpdateExecutionOptions(const Context& ctx, const RenovateJobIdentifier& job,
                                        const std::optional<records::RenovateExecutionOptions>& options) = 0;
  virtual Status UpdateProjectStatus(const Context& ctx, std::string_view project, const RenovateJobIdentifier& job,
                                     const RenovateStatusUpdate& update) = 0;
  virtual Status UpdateProjectStatusBatched(const Context& ctx, const ProjectPredicate& predicate,
                                            const RenovateJobIdentifier& job, const RenovateStatusUpdate& update) = 0;
  virtual Status UpdateWebhookEnabled(const Context& ctx, const RenovateJobIdentifier& job, bool enabled) = 0;

  // Run history. The defaults of these four keep no history: empty answers, nothing pruned.
  //
  // A project's runs, newest first: at most `limit` of them, and only those with an id below `beforeID`
  // when it is above 0.
  virtual Result<std::vector<records::RunHistoryEntry>> GetProjectHistory(const Context& ctx,
                                                                          const RenovateJobIdentifier& job,
                                                                          std::string_view project, int limit,
                                                                          std::int64_t beforeID);
  // The job's runs that finished from the UTC day of `from` to that of `to`, counted per day (every day
  // present, oldest first), and the last success of each of its current projects.
  virtual Result<records::HistorySummary> GetHistorySummary(const Context& ctx, const RenovateJobIdentifier& job,
                                                            Time from, Time to);
  // Drops every run that finished before `before` (removed projects' runs included); returns how many.
  virtual Result<std::int64_t> PruneHistory(const Context& ctx, Time before);
  // For every job: its projects whose last success is before `successBefore`, and those without one.
  virtual Result<std::vector<records::StaleCount>> CountStaleProjects(const Context& ctx, Time successBefore);
};

}  // namespace brasklet::statestore
