/*
 * Judges a decoded delivery and says either that Renovate should act on it or why not.
 * isValidForgejoEvent turns the header into a kind, and isValidEvent sends that kind to its own
 * check, which tests its conditions in turn and returns the first reason that applies. The text
 * checks on bodies serve issues and pull requests alike. No state is kept between calls.
 */
#include "webhook/EventFilter.h"

#include <array>

namespace brasklet::webhook {
namespace {

// Searched as plain, case-sensitive substrings; entries that end in "=" or ":" are openings that a
// varying value follows. The size must equal the number of entries: a larger one would leave empty
// views at the end, which are found in any text and would make every non-empty body count as
// Renovate's.
constexpr std::array<std::string_view, 15> kRenovateMarkers = {
    "## Detected Dependencies",
    "<!-- rebase-check -->",
    "<!--renovate-debug:",
    "<!-- rebase-all-open-prs -->",
    "<!-- rebase-branch=",
    "<!-- approve-all-pending-prs -->",
    "<!-- approvePr-branch=",
    "<!-- approve-branch=",
    "<!-- recreate-branch=",
    "<!-- unschedule-branch=",
    "<!-- create-config-migration-pr -->",
    "<!-- create-all-awaiting-schedule-prs -->",
    "<!-- create-all-rate-limited-prs -->",
    "<!-- unlimit-branch=",
    "<!-- manual job -->",
};

// The "after" of a push that deleted the branch.
constexpr std::string_view kDeletedCommit = "0000000000000000000000000000000000000000";

EventVerdict valid() { return {true, {}}; }
EventVerdict ignored(std::string reason) { return {false, std::move(reason)}; }

// The order decides which reason is given: a tag push such as refs/tags/v1 stops at the second
// test, and only branch refs get as far as the deletion test.
EventVerdict checkPush(const ForgejoEvent& event) {
  if (event.Ref.empty()) return ignored("no ref in push payload");
  if (!event.Ref.starts_with("refs/heads/")) return ignored("not a branch push");
  if (event.After == kDeletedCommit) return ignored("branch deletion");
  return valid();
}

EventVerdict checkIssue(const ForgejoEvent& event) {
  if (event.Action != "edited") return ignored("issue action is not edited");
  if (!event.Issue || event.Issue->Body.empty()) return ignored("no issue body");
  if (!verifyRenovateDescriptionChange(event.Issue->Body)) return ignored("not a valid renovate checkbox change");
  return valid();
}

EventVerdict checkPullRequest(const ForgejoEvent& event) {
  if (!event.PullRequest) return ignored("no pull request in payload");
  const ForgejoPullRequest& pr = *event.PullRequest;
  // A merge changes the base branch whoever wrote the pull request, so it counts whatever its text.
  if (pr.Merged) return valid();
  if (pr.Body.empty()) return ignored("no pull request body");
  if (!isRenovateContent(pr.Body)) return ignored("not a Renovate pull request");
  // A Renovate pull request closed unmerged or reopened counts without a ticked checkbox; only the
  // edit below needs one.
  if (event.Action == "closed" || event.Action == "reopened") return valid();
  if (event.Action != "edited") return ignored("pull request action is not edited, closed, or reopened");
  if (!hasCheckboxBeenChecked(pr.Body)) return ignored("no checked checkbox");
  return valid();
}

EventVerdict checkRepository(const ForgejoEvent& event) {
  if (event.Action != "created") return ignored("repository action is not created");
  if (event.Repository.FullName.empty()) return ignored("no repository in payload");
  return valid();
}

}  // namespace

bool isRenovateContent(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view marker : kRenovateMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// Only the body as it stands is read, with no earlier text to compare, so a tick counts wherever
// it is in the text.
bool hasCheckboxBeenChecked(std::string_view text) {
  return text.find("- [x]") != std::string_view::npos || text.find("- [X]") != std::string_view::npos;
}

bool verifyRenovateDescriptionChange(std::string_view body) {
  return isRenovateContent(body) && hasCheckboxBeenChecked(body);
}

EventKind forgejoEventKind(std::string_view eventType) {
  if (eventType == "push") return EventKind::Push;
  if (eventType == "issues") return EventKind::Issues;
  if (eventType == "pull_request") return EventKind::PullRequest;
  if (eventType == "repository") return EventKind::Repository;
  return EventKind::Unsupported;
}

EventVerdict isValidEvent(EventKind kind, std::string_view eventType, const ForgejoEvent& event) {
  switch (kind) {
    case EventKind::Push:
      return checkPush(event);
    case EventKind::Issues:
      return checkIssue(event);
    case EventKind::PullRequest:
      return checkPullRequest(event);
    case EventKind::Repository:
      return checkRepository(event);
    case EventKind::Unsupported:
      // Leaves the switch for the shared return, the one place where eventType is used.
      break;
  }
  return ignored("unsupported event type: " + std::string(eventType));
}

EventVerdict isValidForgejoEvent(std::string_view eventType, const ForgejoEvent& event) {
  return isValidEvent(forgejoEventKind(eventType), eventType, event);
}

}  // namespace brasklet::webhook
