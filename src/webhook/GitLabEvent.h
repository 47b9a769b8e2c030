// A GitLab webhook delivery, decoded into the event record that the event filter judges (ForgejoEvent).
//
// The event kind comes from the X-Gitlab-Event header: "Push Hook" is a push (top-level "ref" and "after"),
// "Merge Request Hook" a pull request and "Issue Hook" an issue event, both read from "object_attributes"
// ("action", "description"; a merge request also "state"). GitLab's actions "update", "close", "reopen" and
// "open" read as "edited", "closed", "reopened" and "opened"; any other stays as it is. A merge request is
// merged when its action is "merge" or its state is "merged". The repository is
// "project"."path_with_namespace", nested groups included (group/subgroup/project).
//
// Only the members the filter reads for the kind are looked at, with the rules of the Forgejo decoder: unknown
// keys ignored, null or missing leaves a zero value (no "object_attributes": no pull request or issue), a
// member of the wrong type or a body that is not one JSON value is a decoding error. GitLab sends JSON only;
// the content type is not consulted. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "core/Error.h"
#include "webhook/EventFilter.h"
#include "webhook/ForgejoEvent.h"

namespace brasklet::webhook {

// The kind of an X-Gitlab-Event header value, compared exactly; Unsupported for any other value.
EventKind gitLabEventKind(std::string_view eventHeader);

// GitLab's action name as the filter's ("update" is "edited", ...); others unchanged.
std::string_view gitLabAction(std::string_view action);

Result<ForgejoEvent> decodeGitLabEvent(EventKind kind, std::string_view json);

}  // namespace brasklet::webhook
