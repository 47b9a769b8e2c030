// A GitHub (or GitHub Enterprise) webhook delivery, decoded into the event record that the event filter judges
// (ForgejoEvent).
//
// GitHub's payloads have Forgejo's shape: the X-GitHub-Event header values "push", "pull_request", "issues"
// and "repository" are the filter's own kinds, the repository is "repository"."full_name". Only the members
// the filter reads for the kind are looked at ("ref" and "after" of a push; "action" and "pull_request"
// ("merged", "body") or "issue" ("body"); "action" of a repository event), with the rules of the Forgejo decoder: unknown keys ignored, null or missing leaves a zero
// value, a member of the wrong type or a body that is not one JSON value is a decoding error. The form content
// type ("payload=<url-encoded JSON>") is decoded to its payload first, as Forgejo's is. Pure functions, safe
// from any thread.
#pragma once

#include <string_view>

#include "core/Error.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"

namespace brasklet::webhook {

// The event that only tests a new hook; answered without a job lookup or authentication.
inline constexpr std::string_view kGitHubPingEvent = "ping";

Result<ForgejoEvent> decodeGitHubEventJSON(EventKind kind, std::string_view json);

// Decodes a delivery body by its Content-Type header value, as decodeForgejoEvent does.
Result<ForgejoEvent> decodeGitHubEvent(EventKind kind, std::string_view body, std::string_view contentType);

}  // namespace brasklet::webhook
