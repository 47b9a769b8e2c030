// Which forge events should make Renovate visit the repository again: a push to a branch, a merged pull
// request, a closed, reopened or ticked Renovate pull request, a ticked checkbox in an issue that carries
// Renovate's markers (the Dependency Dashboard); and a created repository, which the job's discovery is to
// pick up. Everything else is ignored with a reason the sender can read.
// Every forge's delivery is judged here in the one event record (ForgejoEvent) its decoder fills, so the
// rules and their reason texts are the same whichever forge sent it. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "webhook/ForgejoEvent.h"

namespace brasklet::webhook {

// Non-empty and holding one of the markers Renovate writes into its pull requests and dashboard issues.
bool isRenovateContent(std::string_view text);
// "- [x]" or "- [X]" anywhere in the text.
bool hasCheckboxBeenChecked(std::string_view text);
// Renovate content with a ticked checkbox: an edit that asks Renovate to act.
bool verifyRenovateDescriptionChange(std::string_view body);

struct EventVerdict {
  bool valid = false;
  // Why the event is ignored; empty when it is valid.
  std::string reason;
};

// The kinds of event the filter knows; a forge's decoder maps its own event header onto them.
// Repository: a repository was created or deleted; a created one starts the job's discovery instead of a run.
enum class EventKind { Push, PullRequest, Issues, Repository, Unsupported };

// Forgejo's (and GitHub's) event header values "push", "pull_request", "issues" and "repository", compared
// exactly; any other value is Unsupported.
EventKind forgejoEventKind(std::string_view eventType);

// The rules for an event of the given kind. `eventType` is the delivery's event header as sent; only the
// reason for an unsupported kind shows it.
EventVerdict isValidEvent(EventKind kind, std::string_view eventType, const ForgejoEvent& event);

// The event type is the delivery's event header, compared exactly.
EventVerdict isValidForgejoEvent(std::string_view eventType, const ForgejoEvent& event);

}  // namespace brasklet::webhook
