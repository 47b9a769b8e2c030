// Which Forgejo events should make Renovate visit the repository again: a push to a branch, a merged pull
// request, a closed, reopened or ticked Renovate pull request, a ticked checkbox in an issue that carries
// Renovate's markers (the Dependency Dashboard). Everything else is ignored with a reason the sender can read.
// Pure functions, safe from any thread.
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

// The event type is the delivery's event header, compared exactly.
EventVerdict isValidForgejoEvent(std::string_view eventType, const ForgejoEvent& event);

}  // namespace brasklet::webhook
