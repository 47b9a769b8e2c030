// The forge webhook intake: turns Forgejo (and Gitea), GitLab and GitHub deliveries and the generic schedule
// call into "scheduled" projects in the store.
//
// HandleForgejo, HandleGitLab and HandleGitHub differ only in where the event type is and how the body is
// decoded into the one event record; from there one intake filters the event (branch pushes, merged or
// Renovate pull requests, ticked Renovate checkboxes), finds the job that holds the repository, verifies the
// request's credentials when that job demands it (every credential header is tried, whichever route took the
// delivery), asks the resilience gate (queueing the project for replay while it refuses) and marks the project
// "scheduled". Answers, status codes and reasons are the same for every forge; log lines name the forge.
// HandleSchedule does the same for a named project, without the event filter and the gate. Each successful
// mark wakes the executor's dispatch through the callback given to SetOnScheduled. A created repository
// (Forgejo's, Gitea's and GitHub's "repository" event, action "created") is no project yet: it goes, after the
// same authentication, to the job's discovery (SetDiscovery), which adds it as a project with its first run.
//
// A forge delivery that passed a job's authentication is remembered by its delivery id for a day
// (WebhookDeliveryStore, so across restarts too); the same id again answers 200 {"message":"duplicate
// delivery ignored"} and schedules nothing. The schedule call has no delivery id and is not remembered.
//
// The handler keeps no state of its own between requests. Its collaborators are set before the server starts
// and only read afterwards, so the handlers may run on any number of request threads at once; the store
// (through JobStore, ProjectStore, WebhookDeliveryStore and the credential check's WebhookCredentialStore)
// and the resilience manager are safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "resilience/Manager.h"
#include "statestore/JobStore.h"
#include "statestore/ProjectStore.h"
#include "statestore/RenovateJobManager.h"
#include "statestore/WebhookCredentialStore.h"
#include "statestore/WebhookDeliveryStore.h"
#include "webhook/CredentialCheck.h"
#include "http/Http.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"

namespace brasklet::webhook {

// Job resolution's fixed errors; their texts are for logs, never shown to the sender.
const Error& ErrNoMatchingJob();
const Error& ErrWebhooksNotEnabled();
const Error& ErrProjectNotInJob();
const Error& ErrAuthenticationFailed();

// Starts a job's discovery for a repository created on the forge; the service's adapter hands it to the
// discovery agent. Called from many request threads at once.
enum class DiscoveryStart {
  Started,         // a discovery of the job began
  Queued,          // one was under way; one more follows it
  AlreadyRunning,  // one that was not started here is under way (an earlier process's); it is left to end
};
class DiscoveryStarter {
 public:
  virtual ~DiscoveryStarter() = default;
  virtual Result<DiscoveryStart> RequestDiscovery(const Context& ctx, std::string_view job) = 0;
};

class Handler {
 public:
  // `jobs` routes a delivery (ListWebhookRoutes), `projects` marks its project, `credentials` hands out the
  // tokens its credentials are checked against; each must outlive the handler.
  // `deliveries` remembers the delivery ids of authenticated deliveries; `clock` dates them. Each must
  // outlive the handler.
  Handler(statestore::JobStore& jobs, statestore::ProjectStore& projects,
          statestore::WebhookCredentialStore& credentials, statestore::WebhookDeliveryStore& deliveries,
          Logger logger, std::int64_t maxRequestBody, const Clock& clock = SystemClock::Instance());
  // The same with all four from one store.
  Handler(statestore::RenovateJobManager& store, Logger logger, std::int64_t maxRequestBody,
          const Clock& clock = SystemClock::Instance())
      : Handler(store, store, store, store, std::move(logger), maxRequestBody, clock) {}

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Optional; without it every delivery that passes authentication is scheduled at once.
  void SetResilience(resilience::Manager* manager) { resilience_ = manager; }
  // Optional; without it a repository-created delivery is answered 503 "discovery not available".
  void SetDiscovery(DiscoveryStarter* discovery) { discovery_ = discovery; }
  // Called after each project this handler marked "scheduled" (the executor's WakeDispatch).
  void SetOnScheduled(std::function<void()> onScheduled) { onScheduled_ = std::move(onScheduled); }

  // The routes; the argument order is the server's handler signature.
  void HandleForgejo(http::Request& request, http::ResponseWriter& writer);
  void HandleGitLab(http::Request& request, http::ResponseWriter& writer);
  // Also answers GitHub's "ping" with 200 {"message":"pong"}, before decoding, job lookup or authentication.
  void HandleGitHub(http::Request& request, http::ResponseWriter& writer);
  void HandleSchedule(http::Request& request, http::ResponseWriter& writer);

  // What sets one forge's deliveries apart. The log texts name the forge.
  struct Forge {
    std::string_view received;       // "received Forgejo event"
    std::string_view ignoring;       // "ignoring Forgejo webhook event"
    std::string_view decodeFailed;   // "failed to decode Forgejo webhook payload"
    std::string_view eventHeader;    // where the event type is; named when it is missing
    std::string_view fallbackHeader;  // read when eventHeader is absent or empty; may be empty
    std::string_view pingEvent;       // answered "pong" at once; empty: none
    std::string_view pinged;          // the ping's log text
    EventKind (*kindOf)(std::string_view eventType);
    Result<ForgejoEvent> (*decode)(EventKind kind, std::string_view body, std::string_view contentType);
  };

  // ---- Steps of the handlers, public for tests.

  // The candidate jobs for the repository (see filterCandidates), then the first that demands no
  // authentication or whose authentication succeeds; the outcome goes to the writer either way.
  // `credentialsVerified`, when given, is set true when the job taken demanded authentication and the
  // request's credentials passed it.
  Result<std::string> findAndAuthenticateJob(const Context& ctx, std::string_view jobFilter,
                                             std::string_view repository, http::ResponseWriter& writer,
                                             const http::Request& request, std::string_view body,
                                             bool* credentialsVerified = nullptr);
  // The same for a repository no job holds yet: every job matching the filter with webhooks on is a candidate.
  Result<std::string> findAndAuthenticateJobForNewRepository(const Context& ctx, std::string_view jobFilter,
                                                             std::string_view repository, http::ResponseWriter& writer,
                                                             const http::Request& request, std::string_view body,
                                                             bool* credentialsVerified = nullptr);
  // Tries each credential header in a fixed order until one verifies; the result lists those tried.
  std::pair<bool, http::AuthResult> authenticate(const Context& ctx, std::string_view jobName,
                                                 const http::Request& request, std::string_view body);
  void handleResolverError(http::ResponseWriter& writer, const Error& err, std::string_view event,
                           std::string_view repository);

 private:
  // The request body within maxRequestBody_ (2 MiB when it was given as 0 or below); ErrBodyTooLarge when
  // the server stopped reading it or it is longer than this handler's own limit.
  Result<std::string_view> requestBody(const http::Request& request) const;
  // The one intake behind every forge route.
  void handleDelivery(const Forge& forge, http::Request& request, http::ResponseWriter& writer);
  // A created repository, taken by `job`: the job's discovery, which makes it a project with its first run.
  // `notTaken` forgets the delivery's id when the discovery could not be asked for.
  void startDiscovery(const Context& ctx, const std::string& repository, const std::string& job,
                      http::ResponseWriter& writer, const std::function<void()>& notTaken);
  // The first candidate that demands no authentication or whose authentication succeeds.
  Result<std::string> authenticateFirst(const Context& ctx, const std::vector<statestore::WebhookJobRoute>& candidates,
                                        http::ResponseWriter& writer, const http::Request& request,
                                        std::string_view body, bool* credentialsVerified);
  void scheduled();

  statestore::JobStore& jobs_;
  statestore::ProjectStore& projects_;
  statestore::WebhookDeliveryStore& deliveries_;
  const Clock& clock_;
  const Logger logger_;
  CredentialCheck credentials_;
  const std::int64_t maxRequestBody_;
  resilience::Manager* resilience_ = nullptr;
  DiscoveryStarter* discovery_ = nullptr;
  std::function<void()> onScheduled_;
};

// How long and how many delivery ids are remembered.
inline constexpr Duration kDeliveryMemory = std::chrono::hours(24);
inline constexpr std::int64_t kDeliveryMemoryCapacity = 100'000;
// The delivery id headers, the first present one counts (Forgejo sends its own, Gitea's and GitHub's, all
// with the same id; Gitea sends its own and GitHub's).
inline constexpr std::array<std::string_view, 4> kDeliveryHeaders = {"X-Forgejo-Delivery", "X-Gitea-Delivery",
                                                                     "X-GitHub-Delivery", "X-Gitlab-Event-UUID"};
// Ids up to this long are remembered as sent, longer ones by their SHA-256 ("sha256:<hex>").
inline constexpr std::size_t kMaxDeliveryIDBytes = 128;

// The id under which a delivery is remembered: its first delivery id header, trimmed, as above; empty when
// it carries none.
std::string deliveryKey(const http::Request& request);

// The jobs that may take a delivery for `repository`, in store order: those matching the filter (all when it
// is empty) with webhooks on and the project registered. With none: ErrWebhooksNotEnabled when a matching job
// has webhooks off, else ErrProjectNotInJob when one lacks the project, else ErrNoMatchingJob.
Result<std::vector<statestore::WebhookJobRoute>> filterCandidates(const std::vector<statestore::WebhookJobRoute>& jobs,
                                                                  std::string_view jobFilter);
// For a new repository: those matching the filter with webhooks on, whether they hold it or not. With none:
// ErrWebhooksNotEnabled when a matching job has webhooks off, else ErrNoMatchingJob.
Result<std::vector<statestore::WebhookJobRoute>> filterCandidatesForNewRepository(
    const std::vector<statestore::WebhookJobRoute>& jobs, std::string_view jobFilter);

}  // namespace brasklet::webhook
