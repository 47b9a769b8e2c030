/*
 * Turns the body of a Forgejo or Gitea delivery into a ForgejoEvent and supplies the form decoding
 * that the GitHub decoder and the signature check use too. A form body is first reduced to its
 * payload field; the JSON text is then walked member by member, and the readers store the keys
 * they know straight into their records. If the walk fails, the partly filled event is dropped and
 * only the error is returned.
 */
#include "webhook/ForgejoEvent.h"

#include <cctype>

#include "core/Text.h"
#include "http/Http.h"
#include "webhook/PayloadReader.h"

namespace brasklet::webhook {
namespace {

using payload::Element;
using payload::forEachMember;
using payload::readBool;
using payload::readInt;
using payload::readOptional;
using payload::readString;

// Like the readers below, this returns success for a key it does not know, so members a forge adds
// later do not break decoding.
Status readUser(ForgejoUser& user, std::string_view key, Element value) {
  if (key == "login") return readString(value, key, user.Login);
  return {};
}

Status readPullRequest(ForgejoPullRequest& pr, std::string_view key, Element value) {
  if (key == "id") return readInt(value, key, pr.ID);
  if (key == "merged") return readBool(value, key, pr.Merged);
  if (key == "number") return readInt(value, key, pr.Number);
  if (key == "body") return readString(value, key, pr.Body);
  if (key == "user") return readOptional(value, key, pr.User, readUser);
  return {};
}

Status readIssue(ForgejoIssue& issue, std::string_view key, Element value) {
  if (key == "id") return readInt(value, key, issue.ID);
  if (key == "number") return readInt(value, key, issue.Number);
  if (key == "title") return readString(value, key, issue.Title);
  if (key == "body") return readString(value, key, issue.Body);
  return {};
}

Status readRepository(ForgejoRepository& repo, std::string_view key, Element value) {
  if (key == "id") return readInt(value, key, repo.ID);
  if (key == "name") return readString(value, key, repo.Name);
  if (key == "full_name") return readString(value, key, repo.FullName);
  return {};
}

Status readEvent(ForgejoEvent& event, std::string_view key, Element value) {
  if (key == "action") return readString(value, key, event.Action);
  if (key == "pull_request") return readOptional(value, key, event.PullRequest, readPullRequest);
  if (key == "issue") return readOptional(value, key, event.Issue, readIssue);
  // The repository is a plain member, not an optional one, so it is read in place, and a payload
  // without it leaves an empty FullName that callers must expect.
  if (key == "repository") {
    return forEachMember(value, key, [&](std::string_view k, Element v) { return readRepository(event.Repository, k, v); });
  }
  if (key == "ref") return readString(value, key, event.Ref);
  if (key == "before") return readString(value, key, event.Before);
  if (key == "after") return readString(value, key, event.After);
  return {};
}

std::string_view mediaType(std::string_view contentType) {
  // Without a semicolon find returns npos and the whole value is kept;
  // "application/x-www-form-urlencoded; charset=utf-8" loses its parameter.
  return TrimSpace(contentType.substr(0, contentType.find(';')));
}

}  // namespace

Result<ForgejoEvent> decodeForgejoEventJSON(std::string_view json) {
  ForgejoEvent event;
  if (auto st = payload::readDocument(json, [&](std::string_view k, Element v) { return readEvent(event, k, v); });
      !st) {
    return Fail(st.error());
  }
  return event;
}

Result<ForgejoEvent> decodeForgejoEvent(std::string_view body, std::string_view contentType) {
  if (!payload::isFormContentType(contentType)) return decodeForgejoEventJSON(body);
  auto json = payload::formPayload(body);
  if (!json) return Fail(json.error());
  return decodeForgejoEventJSON(*json);
}

namespace payload {

bool isFormContentType(std::string_view contentType) {
  return EqualFoldASCII(mediaType(contentType), kFormContentType);
}

Result<std::string> formPayload(std::string_view form) {
  auto value = formValue(form, "payload");
  if (!value) return Fail(value.error());
  if (!*value) return Fail(Error("form body has no payload field"));
  return std::move(**value);
}

}  // namespace payload

Result<std::optional<std::string>> formValue(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    // Cuts off one field per turn: from "a=1&payload=%7B%7D" the first turn takes "a=1" and leaves
    // "payload=%7B%7D", and the second decodes the value to "{}" and returns it.
    std::size_t end = form.find('&');
    std::string_view pair = form.substr(0, end);
    form = end == std::string_view::npos ? std::string_view() : form.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Names are decoded before the comparison, so an escaped spelling matches too. A bad escape in
    // a name ahead of the wanted field fails the call, while fields after it are never looked at.
    auto key = http::PercentDecode(pair.substr(0, eq), true);
    if (!key) return Fail(Error("invalid URL escape in form body"));
    if (*key != name) continue;
    // A field without "=" has the empty string as its value, which differs from the no-value
    // result for an absent field.
    auto value = http::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) return Fail(Error("invalid URL escape in form body"));
    return value;
  }
  return std::optional<std::string>();
}

std::optional<std::string> forgejoSignedContent(std::string_view contentType, std::string_view body) {
  if (!payload::isFormContentType(contentType)) return std::nullopt;
  auto json = payload::formPayload(body);
  // Failure is no error here: the caller then checks the signature over the body as sent.
  if (!json) return std::nullopt;
  return std::move(*json);
}

}  // namespace brasklet::webhook
