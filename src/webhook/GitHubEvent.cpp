/*
 * Fills a ForgejoEvent from a GitHub payload, reading just the members that the filter needs for
 * the given kind. The member lambda picks the keys by kind and passes nested objects to the small
 * readers; fields with no reader, such as IDs and titles, keep their defaults. A form body is
 * unwrapped first with the helpers shared with the Forgejo decoder.
 */
#include "webhook/GitHubEvent.h"

#include "webhook/PayloadReader.h"

namespace brasklet::webhook {
namespace {

using payload::Element;
using payload::forEachMember;
using payload::readBool;
using payload::readOptional;
using payload::readString;

Status readPullRequest(ForgejoPullRequest& pr, std::string_view key, Element value) {
  if (key == "merged") return readBool(value, key, pr.Merged);
  if (key == "body") return readString(value, key, pr.Body);
  return {};
}

Status readIssue(ForgejoIssue& issue, std::string_view key, Element value) {
  if (key == "body") return readString(value, key, issue.Body);
  return {};
}

Status readRepository(ForgejoRepository& repository, std::string_view key, Element value) {
  if (key == "full_name") return readString(value, key, repository.FullName);
  return {};
}

}  // namespace

Result<ForgejoEvent> decodeGitHubEventJSON(EventKind kind, std::string_view json) {
  ForgejoEvent event;
  const bool push = kind == EventKind::Push;
  const bool pullRequest = kind == EventKind::PullRequest;
  const bool issues = kind == EventKind::Issues;
  const bool repository = kind == EventKind::Repository;
  auto member = [&](std::string_view key, Element value) -> Status {
    // Read for every kind, Unsupported included, so that the handler can name the repository when
    // it logs an ignored event.
    if (key == "repository") {
      return forEachMember(value, key,
                           [&](std::string_view k, Element v) { return readRepository(event.Repository, k, v); });
    }
    // Keys are tied to the kind, so a member that only another kind uses is skipped here, and a
    // wrong type in it causes no decoding error.
    if (push && key == "ref") return readString(value, key, event.Ref);
    if (push && key == "after") return readString(value, key, event.After);
    if ((pullRequest || issues || repository) && key == "action") return readString(value, key, event.Action);
    if (pullRequest && key == "pull_request") return readOptional(value, key, event.PullRequest, readPullRequest);
    if (issues && key == "issue") return readOptional(value, key, event.Issue, readIssue);
    return {};
  };
  if (auto st = payload::readDocument(json, member); !st) return Fail(st.error());
  return event;
}

Result<ForgejoEvent> decodeGitHubEvent(EventKind kind, std::string_view body, std::string_view contentType) {
  if (!payload::isFormContentType(contentType)) return decodeGitHubEventJSON(kind, body);
  auto json = payload::formPayload(body);
  if (!json) return Fail(json.error());
  return decodeGitHubEventJSON(kind, *json);
}

}  // namespace brasklet::webhook
