// The records of a Forgejo (or Gitea) webhook delivery and their decoding from the request body.
//
// Only the members the intake looks at are read; unknown keys are ignored, a missing key or a JSON null leaves
// the member at its zero value (an optional record absent). A member of the wrong JSON type, a body that is not
// exactly one JSON value (an object or null), invalid UTF-8 or nesting deeper than the parser allows is a
// decoding error. The form content type ("payload=<url-encoded JSON>") is decoded to its payload first.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::webhook {

struct ForgejoUser {
  std::string Login;
};

struct ForgejoPullRequest {
  std::int64_t ID = 0;
  bool Merged = false;
  std::int64_t Number = 0;
  std::string Body;
  std::optional<ForgejoUser> User;
};

struct ForgejoIssue {
  std::int64_t ID = 0;
  std::int64_t Number = 0;
  std::string Title;
  std::string Body;
};

struct ForgejoRepository {
  std::int64_t ID = 0;
  std::string Name;
  std::string FullName;
};

struct ForgejoEvent {
  std::string Action;
  std::optional<ForgejoPullRequest> PullRequest;
  std::optional<ForgejoIssue> Issue;
  ForgejoRepository Repository;
  std::string Ref;
  std::string Before;
  std::string After;
};

// The media type of the form encoding that Forgejo offers besides JSON.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// Decodes one JSON text into an event.
Result<ForgejoEvent> decodeForgejoEventJSON(std::string_view json);

// Decodes a delivery body by its Content-Type header value: the form type yields its first "payload" field,
// anything else (JSON, or no header) is taken as JSON.
Result<ForgejoEvent> decodeForgejoEvent(std::string_view body, std::string_view contentType);

// The value of the first field named `name` of an application/x-www-form-urlencoded text, decoded ("+" is a
// space, "%XX" a byte). No value when there is no such field; an error for a malformed escape.
Result<std::optional<std::string>> formValue(std::string_view form, std::string_view name);

// What the Forgejo and Gitea signature headers sign: Forgejo and Gitea compute the HMAC over the JSON payload
// before they encode it, so a form body (payload=<url-encoded JSON>) is checked over its decoded "payload"
// field. No value for any other body, nor for a form without a readable payload field (a schedule call sent
// with curl -d ''): their signature covers the body as sent. GitHub signs the body as sent in either
// encoding, so X-Hub-Signature-256 is always checked over the body.
std::optional<std::string> forgejoSignedContent(std::string_view contentType, std::string_view body);

}  // namespace brasklet::webhook
