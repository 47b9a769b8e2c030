/*
 * Maps GitLab's header values, action names and payload layout onto the kinds and the record that
 * the shared filter judges. Top-level push members go straight into the event, while
 * "object_attributes" is first gathered in a local record. Once the whole document has been read,
 * that record is translated into a pull request or an issue.
 */
#include "webhook/GitLabEvent.h"

#include <string>

#include "webhook/PayloadReader.h"

namespace brasklet::webhook {
namespace {

using payload::Element;
using payload::forEachMember;
using payload::readString;

// "object_attributes" of a merge request or issue: the members any of the two kinds reads.
struct ObjectAttributes {
  // Kept in GitLab's own wording, since the merge test needs the untranslated "merge".
  std::string Action;
  // Stays empty for an issue, where readAttributes is told not to read it.
  std::string State;
  std::string Description;
};

Status readAttributes(ObjectAttributes& attributes, bool withState, std::string_view key, Element value) {
  if (key == "action") return readString(value, key, attributes.Action);
  if (key == "description") return readString(value, key, attributes.Description);
  if (withState && key == "state") return readString(value, key, attributes.State);
  return {};
}

Status readProject(ForgejoRepository& repository, std::string_view key, Element value) {
  if (key == "path_with_namespace") return readString(value, key, repository.FullName);
  return {};
}

}  // namespace

EventKind gitLabEventKind(std::string_view eventHeader) {
  if (eventHeader == "Push Hook") return EventKind::Push;
  if (eventHeader == "Merge Request Hook") return EventKind::PullRequest;
  if (eventHeader == "Issue Hook") return EventKind::Issues;
  return EventKind::Unsupported;
}

// The result is a string literal or the argument itself, so it must not outlive the argument;
// decodeGitLabEvent copies it at once.
std::string_view gitLabAction(std::string_view action) {
  if (action == "update") return "edited";
  if (action == "close") return "closed";
  if (action == "reopen") return "reopened";
  if (action == "open") return "opened";
  return action;
}

Result<ForgejoEvent> decodeGitLabEvent(EventKind kind, std::string_view json) {
  ForgejoEvent event;
  const bool push = kind == EventKind::Push;
  // Push and Unsupported leave this false, so "object_attributes" is not read for them.
  const bool attributed = kind == EventKind::PullRequest || kind == EventKind::Issues;
  // Collected apart from the event because Merged depends on two members, which may arrive in
  // either order.
  std::optional<ObjectAttributes> attributes;
  auto member = [&](std::string_view key, Element value) -> Status {
    if (key == "project") {
      return forEachMember(value, key, [&](std::string_view k, Element v) { return readProject(event.Repository, k, v); });
    }
    if (push && key == "ref") return readString(value, key, event.Ref);
    if (push && key == "after") return readString(value, key, event.After);
    if (attributed && key == "object_attributes") {
      const bool withState = kind == EventKind::PullRequest;
      return payload::readOptional(value, key, attributes, [withState](ObjectAttributes& a, std::string_view k, Element v) {
        return readAttributes(a, withState, k, v);
      });
    }
    return {};
  };
  if (auto st = payload::readDocument(json, member); !st) return Fail(st.error());
  // An absent or null "object_attributes" ends here, as do Push and Unsupported, so the else
  // branch below can only be an issue.
  if (!attributes) return event;

  event.Action = std::string(gitLabAction(attributes->Action));
  if (kind == EventKind::PullRequest) {
    ForgejoPullRequest& pr = event.PullRequest.emplace();
    // Either sign is enough: action "update" with state "merged" gives Action "edited" and Merged
    // true. The comparison uses the raw action, not the translated one in the event.
    pr.Merged = attributes->Action == "merge" || attributes->State == "merged";
    pr.Body = std::move(attributes->Description);
  } else {
    event.Issue.emplace().Body = std::move(attributes->Description);
  }
  return event;
}

}  // namespace brasklet::webhook
