/*
 * Takes webhook deliveries and manual schedule calls, finds the job they are for and marks the
 * project as scheduled, or asks for discovery when a repository was created. The three forge entry
 * points differ only in a constant Forge record and share handleDelivery, which decodes, filters,
 * resolves and authenticates a job, drops duplicates, and then acts. Schedule calls use the same
 * job resolution without the event steps. Each refusal writes its own answer and returns. An id
 * remembered for a delivery must be forgotten on the paths that refuse it afterwards.
 */
#include "webhook/Handler.h"

#include <array>

#include "core/Encoding.h"
#include "core/Text.h"
#include "http/Middleware.h"
#include "http/RequestBody.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"
#include "webhook/GitHubEvent.h"
#include "webhook/GitLabEvent.h"

namespace brasklet::webhook {
namespace {

using Json = nlohmann::ordered_json;

// The credential headers in the order they are tried, and how each is checked.
enum class CredentialKind { Signature, HubSignature, Token, BearerToken };
// The kind picks the branch in authenticate. Signature covers the decoded form payload when there
// is one, HubSignature the body as sent; BearerToken may have its scheme removed, and Token is
// compared as it came.
struct CredentialHeader {
  std::string_view name;
  CredentialKind kind;
};
// Order matters: authenticate stops at the first header that verifies, so later ones are neither
// checked nor listed in the result for the access log.
constexpr std::array<CredentialHeader, 5> kCredentialHeaders = {{
    {"X-Forgejo-Signature", CredentialKind::Signature},
    {"X-Gitea-Signature", CredentialKind::Signature},
    {"X-Hub-Signature-256", CredentialKind::HubSignature},
    {"Authorization", CredentialKind::BearerToken},
    {"X-Gitlab-Token", CredentialKind::Token},
}};

Json errorBody(std::string_view message) { return Json{{"error", message}}; }

// A value the sender chose (a repository or project name, an action), as a log line carries it.
std::string logged(std::string_view value) { return http::loggedRequestValue(value); }

// "scheduled" and nothing else: the project's previous results are cleared with it. Every delivery and the
// schedule call ask for a run on demand.
statestore::RenovateStatusUpdate scheduledUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Scheduled;
  update.Class = records::QueueClass::OnDemand;
  return update;
}

// Adapts the decoder to the signature a Forge record holds. The kind goes unused because the
// Forgejo decoder looks for the same members whatever the event.
Result<ForgejoEvent> decodeForgejo(EventKind, std::string_view body, std::string_view contentType) {
  return decodeForgejoEvent(body, contentType);
}

// GitLab sends JSON only, whatever its content type says.
Result<ForgejoEvent> decodeGitLab(EventKind kind, std::string_view body, std::string_view) {
  return decodeGitLabEvent(kind, body);
}

// Gitea sends the same deliveries as Forgejo under its own header name; Forgejo sends both.
constexpr Handler::Forge kForgejo{"received Forgejo event", "ignoring Forgejo webhook event",
                                  "failed to decode Forgejo webhook payload", "X-Forgejo-Event", "X-Gitea-Event",
                                  "", "", forgejoEventKind, decodeForgejo};
// The record is filled by position. The empty strings mean no fallback header, no ping event and
// no ping log line, and handleDelivery skips those steps for them.
constexpr Handler::Forge kGitLab{"received GitLab event", "ignoring GitLab webhook event",
                                 "failed to decode GitLab webhook payload", "X-Gitlab-Event", "", "", "",
                                 gitLabEventKind, decodeGitLab};
// GitHub names its events as Forgejo does.
constexpr Handler::Forge kGitHub{"received GitHub event", "ignoring GitHub webhook event",
                                 "failed to decode GitHub webhook payload", "X-GitHub-Event", "", kGitHubPingEvent,
                                 "received GitHub ping", forgejoEventKind, decodeGitHubEvent};

}  // namespace

// This error and the three below are matched with Is in handleResolverError, which gives each its
// status and text. Each is a function-local static, built once on first use, even when several
// threads get there together.
const Error& ErrNoMatchingJob() {
  static const Error err = Error::Sentinel("no matching renovate job found");
  return err;
}
const Error& ErrWebhooksNotEnabled() {
  static const Error err = Error::Sentinel("webhooks are not enabled on the matched job");
  return err;
}
const Error& ErrProjectNotInJob() {
  static const Error err = Error::Sentinel("project not found in job; run discovery first");
  return err;
}
const Error& ErrAuthenticationFailed() {
  static const Error err = Error::Sentinel("authentication failed");
  return err;
}

// Keeps the jobs that have webhooks on and already hold the project, in the order given. An empty
// filter lets every name through. A successful result is never an empty list: with no candidate,
// the flags choose the error.
Result<std::vector<statestore::WebhookJobRoute>> filterCandidates(const std::vector<statestore::WebhookJobRoute>& jobs,
                                                                  std::string_view jobFilter) {
  std::vector<statestore::WebhookJobRoute> candidates;
  bool matched = false;
  bool disabled = false;
  bool missing = false;
  for (const auto& job : jobs) {
    if (!jobFilter.empty() && job.Name != jobFilter) continue;
    matched = true;
    if (!job.WebhookEnabled) {
      disabled = true;
    } else if (job.HasProject) {
      candidates.push_back(job);
    } else {
      missing = true;
    }
  }
  if (!candidates.empty()) return candidates;
  // Disabled wins over missing: with one job switched off and another without the project, the
  // sender hears that webhooks are not enabled.
  if (matched && disabled) return Fail(ErrWebhooksNotEnabled());
  if (matched && missing) return Fail(ErrProjectNotInJob());
  return Fail(ErrNoMatchingJob());
}

// The first non-blank delivery header names the delivery; an empty result means it has none and
// cannot be recognised as a duplicate.
std::string deliveryKey(const http::Request& request) {
  for (std::string_view name : kDeliveryHeaders) {
    std::string_view id = TrimSpace(request.Header.Get(name));
    if (id.empty()) continue;
    if (id.size() <= kMaxDeliveryIDBytes) return std::string(id);
    // A long id is replaced by its digest, 7 characters of prefix plus 64 hex digits, so the
    // stored key stays short yet still differs between ids that share a beginning.
    return "sha256:" + Sha256Hex(id);
  }
  return {};
}

// Ignores HasProject, so the missing-project error cannot arise here; a job is held back only by
// the name filter or by disabled webhooks.
Result<std::vector<statestore::WebhookJobRoute>> filterCandidatesForNewRepository(
    const std::vector<statestore::WebhookJobRoute>& jobs, std::string_view jobFilter) {
  std::vector<statestore::WebhookJobRoute> candidates;
  bool disabled = false;
  for (const auto& job : jobs) {
    if (!jobFilter.empty() && job.Name != jobFilter) continue;
    if (job.WebhookEnabled) {
      candidates.push_back(job);
    } else {
      disabled = true;
    }
  }
  if (!candidates.empty()) return candidates;
  if (disabled) return Fail(ErrWebhooksNotEnabled());
  return Fail(ErrNoMatchingJob());
}

// Members are initialised in the order the class declares them, not the order written here, so
// logger_ must be declared before credentials_, which is built from it. The parameter logger has
// been moved from by then and must not be used in its place.
Handler::Handler(statestore::JobStore& jobs, statestore::ProjectStore& projects,
                 statestore::WebhookCredentialStore& credentials, statestore::WebhookDeliveryStore& deliveries,
                 Logger logger, std::int64_t maxRequestBody, const Clock& clock)
    : jobs_(jobs),
      projects_(projects),
      deliveries_(deliveries),
      clock_(clock),
      logger_(std::move(logger)),
      credentials_(credentials, logger_),
      maxRequestBody_(http::EffectiveBodyLimit(maxRequestBody)) {}

Result<std::string_view> Handler::requestBody(const http::Request& request) const {
  return http::LimitedBody(request, maxRequestBody_);
}

// Runs the optional callback. Callers invoke it only after the store has taken the new status and
// the answer has been written.
void Handler::scheduled() {
  if (onScheduled_) onScheduled_();
}

void Handler::HandleForgejo(http::Request& request, http::ResponseWriter& writer) {
  handleDelivery(kForgejo, request, writer);
}

void Handler::HandleGitLab(http::Request& request, http::ResponseWriter& writer) {
  handleDelivery(kGitLab, request, writer);
}

void Handler::HandleGitHub(http::Request& request, http::ResponseWriter& writer) {
  handleDelivery(kGitHub, request, writer);
}

// Each step may end the request with its own answer: event header, body size, ping, decoding,
// filter, job and credentials, duplicate check, and last the action itself. What differs between
// forges comes from the Forge record, so a new forge needs a record and an entry point, not
// another copy of these steps.
void Handler::handleDelivery(const Forge& forge, http::Request& request, http::ResponseWriter& writer) {
  std::string_view eventType = request.Header.Get(forge.eventHeader);
  if (eventType.empty() && !forge.fallbackHeader.empty()) eventType = request.Header.Get(forge.fallbackHeader);
  // The sender chooses the header: log lines (and the answers, which repeat it) carry at most 256 bytes of it.
  const std::string event = http::loggedHeaderValue(eventType);
  if (event.empty()) {
    const std::string missing = "missing " + std::string(forge.eventHeader) + " header";
    logger_.Warn("webhook rejected: " + missing, {{"remote", request.RemoteAddr}});
    http::WriteJSON(writer, 400, errorBody(missing));
    return;
  }

  // The server has read the body before this handler runs (a body that cannot be read never reaches it);
  // one declared longer than the limit was not read at all.
  auto body = requestBody(request);
  if (!body) {
    logger_.Warn("webhook rejected: request body too large", {{"event", event}, {"remote", request.RemoteAddr}});
    http::WriteJSON(writer, 413, errorBody("request body too large"));
    return;
  }

  // A ping only tests the hook: it names no change and must succeed before any job is set up for it.
  if (!forge.pingEvent.empty() && event == forge.pingEvent) {
    logger_.Info(forge.pinged, {{"remote", request.RemoteAddr}});
    http::WriteJSON(writer, 200, Json{{"message", "pong"}});
    return;
  }

  // The kind comes from the header as sent, not from the shortened copy, since the mapping
  // compares exactly.
  const EventKind kind = forge.kindOf(eventType);
  auto decoded = forge.decode(kind, *body, request.Header.Get("Content-Type"));
  if (!decoded) {
    logger_.Error(forge.decodeFailed, {{"error", decoded.error()}});
    http::WriteJSON(writer, 400, errorBody("failed to decode payload"));
    return;
  }
  // Both names refer into decoded, which must therefore stay alive and unchanged to the end of the
  // function.
  const ForgejoEvent& payload = *decoded;
  const std::string& repository = payload.Repository.FullName;

  // Filtering comes before any job lookup or credential check: ignored events cost nothing and tell the
  // sender why, whatever credentials they carry.
  if (auto verdict = isValidEvent(kind, event, payload); !verdict.valid) {
    // Answered with 200, so the sender does not count an uninteresting event as a failed delivery.
    // The filter was given the shortened event, which bounds a reason that repeats it.
    logger_.Info(forge.ignoring,
                 {{"event", event}, {"repository", logged(repository)}, {"reason", logged(verdict.reason)}});
    http::WriteJSON(writer, 200, Json{{"message", "event ignored"}, {"reason", verdict.reason}});
    return;
  }

  const Context& ctx = request.Ctx;
  // Stays false when the chosen job demands no authentication, even if the request carried
  // credentials; the duplicate check below depends on it.
  bool credentialsVerified = false;
  // A created repository is no job's project yet: any job with webhooks on may take it.
  const bool created = kind == EventKind::Repository;
  auto job = created ? findAndAuthenticateJobForNewRepository(ctx, request.Query("job"), repository, writer, request,
                                                              *body, &credentialsVerified)
                     : findAndAuthenticateJob(ctx, request.Query("job"), repository, writer, request, *body,
                                              &credentialsVerified);
  if (!job) {
    handleResolverError(writer, job.error(), event, repository);
    return;
  }

  // Only a delivery that proved itself is remembered: anyone may send to a job without authentication, and
  // what they send must not make a real delivery's id count as seen. A delivery that is not taken after all
  // forgets its id again, so that the forge's retry of it goes through.
  std::string delivery;
  // The sender names the repository: these lines carry at most 256 bytes of it, as of a header value.
  const std::string loggedRepository = http::loggedHeaderValue(repository);
  if (credentialsVerified) {
    delivery = deliveryKey(request);
    if (!delivery.empty()) {
      const Time now = clock_.Now();
      // Recorded before the work is done, so from here on each path that refuses the delivery must
      // call notTaken; otherwise the forge's retry would be answered as a duplicate.
      auto fresh = deliveries_.RememberDelivery(ctx, delivery, now, now - kDeliveryMemory, kDeliveryMemoryCapacity);
      if (!fresh) {
        logger_.Error("failed to record webhook delivery", {{"project", loggedRepository}, {"error", fresh.error()}});
        http::WriteJSON(writer, 500, errorBody("failed to process webhook"));
        return;
      }
      if (!*fresh) {
        logger_.Info("duplicate webhook delivery ignored", {{"event", event},
                                                             {"repository", loggedRepository},
                                                             {"delivery", http::loggedHeaderValue(delivery)}});
        // A duplicate counts as success for the sender, since a failure status could invite yet
        // another retry.
        http::WriteJSON(writer, 200, Json{{"message", "duplicate delivery ignored"}});
        return;
      }
    }
  }
  // Captures by reference, so it is only usable until this function returns; startDiscovery calls
  // it before it comes back. With no remembered id it does nothing.
  const auto notTaken = [&] {
    if (delivery.empty()) return;
    // Also when the sender has gone away meanwhile (a write that failed for that reason is one it retries).
    if (auto st = deliveries_.ForgetDelivery(Context::Background(), delivery); !st) {
      logger_.Warn("failed to forget webhook delivery", {{"project", loggedRepository}, {"error", st.error()}});
    }
  };
  logger_.Info(forge.received,
               {{"event", event}, {"repository", loggedRepository}, {"action", logged(payload.Action)}});
  if (created) {
    startDiscovery(ctx, repository, *job, writer, notTaken);
    return;
  }

  // The gate is optional. When it refuses, the repository goes to the replay queue and the sender
  // gets 202; the id stays remembered, because the queue now holds the work. Only the repository
  // name is queued, not the job found above.
  if (resilience_ != nullptr) {
    auto decision = resilience_->AllowDispatch(repository, resilience::SourceWebhook);
    if (!decision.allowed) {
      if (auto queued = resilience_->EnqueueWebhookReplay(repository); !queued) {
        logger_.Warn("webhook replay queue full", {{"project", loggedRepository}, {"reason", decision.reason}});
        // The id is forgotten before the answer goes out, so a retry prompted by the 503 does not
        // meet it.
        notTaken();
        http::WriteJSON(writer, 503, Json{{"error", "replay queue full"}, {"project", repository}});
      } else {
        logger_.Info("webhook queued for replay", {{"project", loggedRepository}, {"reason", decision.reason}});
        http::WriteJSON(writer, 202, Json{{"project", repository}, {"queued", "true"}});
      }
      return;
    }
  }

  auto st = projects_.UpdateProjectStatus(ctx, repository, statestore::RenovateJobIdentifier{*job}, scheduledUpdate());
  if (!st) {
    notTaken();
    // The route lookup had reported the project in this job, so this can arise when it disappears
    // between the two store calls.
    if (st.error().Is(statestore::ErrProjectNotFound())) {
      logger_.Warn("webhook rejected: project not found", {{"event", event}, {"project", loggedRepository}});
      http::WriteJSON(writer, 400, errorBody("project not found: " + repository));
    } else {
      logger_.Error("failed to schedule project", {{"project", loggedRepository}, {"error", st.error()}});
      http::WriteJSON(writer, 500, errorBody("failed to process webhook"));
    }
    return;
  }
  http::WriteJSON(writer, 202, Json{{"message", "renovate job scheduled"}, {"repository", repository}});
  scheduled();
}

// Asks for discovery on the job that accepted the created repository. The repository appears only
// in logs and answers; the request itself names just the job. Both failure paths call notTaken
// before they answer, and success leaves the id remembered.
void Handler::startDiscovery(const Context& ctx, const std::string& repository, const std::string& job,
                             http::ResponseWriter& writer, const std::function<void()>& notTaken) {
  if (discovery_ == nullptr) {
    logger_.Warn("webhook rejected: discovery not available", {{"job", job}, {"repository", logged(repository)}});
    notTaken();
    http::WriteJSON(writer, 503, errorBody("discovery not available"));
    return;
  }
  auto started = discovery_->RequestDiscovery(ctx, job);
  if (!started) {
    logger_.Error("failed to start discovery for created repository",
                  {{"job", job}, {"repository", logged(repository)}, {"error", started.error()}});
    notTaken();
    http::WriteJSON(writer, 500, errorBody("failed to start discovery"));
    return;
  }
  const std::string_view message = *started == DiscoveryStart::Started  ? "discovery started"
                                   : *started == DiscoveryStart::Queued ? "discovery queued"
                                                                        : "discovery already running";
  logger_.Info("discovery requested for created repository",
               {{"job", job}, {"repository", logged(repository)}, {"result", message}});
  http::WriteJSON(writer, 202, Json{{"message", message}, {"job", job}, {"repository", repository}});
}

// Schedules one project on request, without an event, a duplicate check or the replay gate: each
// accepted call sets the status anew. Success is a bare 200 without a JSON body.
void Handler::HandleSchedule(http::Request& request, http::ResponseWriter& writer) {
  const std::string project = request.Query("project");
  if (project.empty()) {
    logger_.Warn("schedule rejected: missing project query parameter", {{"remote", request.RemoteAddr}});
    http::WriteJSON(writer, 400, errorBody("missing project query parameter"));
    return;
  }

  // The body carries nothing; it is read only so that a signature over it can be verified.
  auto body = requestBody(request);
  if (!body) {
    logger_.Warn("schedule rejected: request body too large",
                 {{"project", logged(project)}, {"remote", request.RemoteAddr}});
    http::WriteJSON(writer, 413, errorBody("request body too large"));
    return;
  }

  const Context& ctx = request.Ctx;
  auto job = findAndAuthenticateJob(ctx, request.Query("job"), project, writer, request, *body);
  if (!job) {
    handleResolverError(writer, job.error(), "schedule", project);
    return;
  }

  auto st = projects_.UpdateProjectStatus(ctx, project, statestore::RenovateJobIdentifier{*job}, scheduledUpdate());
  if (!st) {
    if (st.error().Is(statestore::ErrProjectNotFound())) {
      logger_.Warn("schedule rejected: project not found", {{"project", logged(project)}});
      http::WriteJSON(writer, 400, errorBody("project not found: " + project));
    } else {
      logger_.Error("failed to schedule project", {{"project", logged(project)}, {"error", st.error()}});
      http::WriteJSON(writer, 500, errorBody("failed to process webhook"));
    }
    return;
  }
  writer.WriteHeader(200);
  logger_.Info("manually scheduled project via webhook", {{"project", logged(project)}, {"job", logged(*job)}});
  scheduled();
}

// Lists the routes for the repository, filters them, then authenticates. Errors pass through
// unchanged so that handleResolverError can tell them apart. credentialsVerified may be null.
Result<std::string> Handler::findAndAuthenticateJob(const Context& ctx, std::string_view jobFilter,
                                                    std::string_view repository, http::ResponseWriter& writer,
                                                    const http::Request& request, std::string_view body,
                                                    bool* credentialsVerified) {
  // Cleared first, so that an early failure cannot leave a caller's old value.
  if (credentialsVerified != nullptr) *credentialsVerified = false;
  auto jobs = jobs_.ListWebhookRoutes(ctx, repository);
  if (!jobs) return Fail(jobs.error());
  auto candidates = filterCandidates(*jobs, jobFilter);
  if (!candidates) return Fail(candidates.error());
  return authenticateFirst(ctx, *candidates, writer, request, body, credentialsVerified);
}

// Same path as findAndAuthenticateJob, but with the filter that does not require the job to know
// the project.
Result<std::string> Handler::findAndAuthenticateJobForNewRepository(const Context& ctx, std::string_view jobFilter,
                                                                    std::string_view repository,
                                                                    http::ResponseWriter& writer,
                                                                    const http::Request& request, std::string_view body,
                                                                    bool* credentialsVerified) {
  if (credentialsVerified != nullptr) *credentialsVerified = false;
  auto jobs = jobs_.ListWebhookRoutes(ctx, repository);
  if (!jobs) return Fail(jobs.error());
  auto candidates = filterCandidatesForNewRepository(*jobs, jobFilter);
  if (!candidates) return Fail(candidates.error());
  return authenticateFirst(ctx, *candidates, writer, request, body, credentialsVerified);
}

// Returns the first candidate that is open or accepts the credentials. With A demanding
// authentication and B open, bad credentials fail at A and B takes the request; with B first, A is
// never tried. Both filters hand over at least one candidate, so the failure at the end follows a
// real attempt.
Result<std::string> Handler::authenticateFirst(const Context& ctx,
                                               const std::vector<statestore::WebhookJobRoute>& candidates,
                                               http::ResponseWriter& writer, const http::Request& request,
                                               std::string_view body, bool* credentialsVerified) {
  // A job that demands no authentication takes the request even after another's authentication failed; all
  // jobs share one token list, so credentials that fail once fail for every job.
  http::AuthResult last;
  for (const auto& job : candidates) {
    if (!job.AuthenticationEnabled) {
      // A blank result replaces any failed attempts of earlier candidates, so the access log shows
      // a request that needed no authentication.
      http::SetAuthOnResponse(writer, http::AuthResult{});
      return job.Name;
    }
    auto [ok, result] = authenticate(ctx, job.Name, request, body);
    last = std::move(result);
    if (ok) {
      http::SetAuthOnResponse(writer, last);
      if (credentialsVerified != nullptr) *credentialsVerified = true;
      return job.Name;
    }
  }
  http::SetAuthOnResponse(writer, last);
  return Fail(ErrAuthenticationFailed());
}

// Tries the credential headers present until one verifies; one valid header is enough even when
// others failed. With none present the result is a failure with an empty Methods list.
std::pair<bool, http::AuthResult> Handler::authenticate(const Context& ctx, std::string_view jobName,
                                                        const http::Request& request, std::string_view body) {
  http::AuthResult result;
  result.Required = true;
  const statestore::RenovateJobIdentifier job{std::string(jobName)};
  // Worked out once for all headers; it has a value only for a form body with a readable payload
  // field.
  const std::optional<std::string> formPayload = forgejoSignedContent(request.Header.Get("Content-Type"), body);
  for (const auto& header : kCredentialHeaders) {
    std::string_view value = request.Header.Get(header.name);
    if (value.empty()) continue;
    Result<bool> verified = false;
    switch (header.kind) {
      case CredentialKind::Signature:
        verified = credentials_.IsWebhookSignatureValid(ctx, job, value, formPayload ? *formPayload : body);
        break;
      case CredentialKind::HubSignature:
        // Drops the 7 characters of the prefix, so "sha256=ab12" is compared as "ab12"; a value
        // without it is taken as it is.
        if (value.starts_with("sha256=")) value.remove_prefix(7);
        verified = credentials_.IsWebhookSignatureValid(ctx, job, value, body);
        break;
      case CredentialKind::BearerToken:
        // Only this exact scheme spelling is taken apart; anything else is compared whole.
        if (value.starts_with("Bearer ")) value = TrimSpace(value.substr(7));
        verified = credentials_.IsWebhookTokenValid(ctx, job, value);
        break;
      case CredentialKind::Token:
        verified = credentials_.IsWebhookTokenValid(ctx, job, value);
        break;
    }
    // An error from the token lookup counts as not verified, so only a definite match lets the
    // request in.
    bool ok = verified && *verified;
    // The header's name is recorded, never its value, which keeps the credential out of the result
    // shown in the access log.
    result.Methods.push_back(http::AuthAttempt{std::string(header.name), ok});
    if (ok) {
      result.Success = true;
      return {true, std::move(result)};
    }
  }
  return {false, std::move(result)};
}

// Turns a resolver failure into one log line and one answer. The four known refusals are warnings
// with their own status and text; anything else is logged as an error with its cause, while the
// sender learns only that the server failed.
void Handler::handleResolverError(http::ResponseWriter& writer, const Error& err, std::string_view event,
                                  std::string_view repository) {
  std::vector<Attr> attrs{{"event", logged(event)}, {"repository", logged(repository)}};
  if (err.Is(ErrNoMatchingJob())) {
    logger_.Warn("webhook rejected: no matching job", std::move(attrs));
    http::WriteJSON(writer, 404, errorBody("no matching job found for this webhook request"));
  } else if (err.Is(ErrWebhooksNotEnabled())) {
    logger_.Warn("webhook rejected: webhooks disabled on matched job", std::move(attrs));
    http::WriteJSON(writer, 400,
              errorBody("webhooks are not enabled on the matched job; set webhook_enabled=1 in the database or "
                        "enable via the UI"));
  } else if (err.Is(ErrProjectNotInJob())) {
    logger_.Warn("webhook rejected: project not discovered", std::move(attrs));
    http::WriteJSON(writer, 404,
              errorBody("project not found in job; ensure discovery has run and the project is registered"));
  } else if (err.Is(ErrAuthenticationFailed())) {
    logger_.Warn("webhook rejected: authentication failed", std::move(attrs));
    http::WriteJSON(writer, 401, errorBody("unauthorized"));
  } else {
    attrs.emplace_back("error", err);
    logger_.Error("unexpected error resolving webhook job", std::move(attrs));
    http::WriteJSON(writer, 500, errorBody("internal server error"));
  }
}

}  // namespace brasklet::webhook
