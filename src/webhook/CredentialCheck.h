// CredentialCheck: the webhook intake's checks of a delivery's credentials against the tokens a job accepts.
//
// The Handler holds one and asks it for every credential header of a delivery to a job that demands
// authentication. The tokens come from the store (WebhookCredentialStore) on each check; the checks
// themselves are the pure computations of WebhookSignatures, every comparison constant-time. It keeps no
// state of its own, so every member is safe from any thread; the credential store and the clock must outlive
// it.
#pragma once

#include <string_view>

#include "core/Logger.h"
#include "core/Time.h"
#include "statestore/WebhookCredentialStore.h"

namespace brasklet::webhook {

class CredentialCheck {
 public:
  // `clock` decides the freshness of Standard Webhooks timestamps.
  CredentialCheck(statestore::WebhookCredentialStore& credentials, Logger logger,
                  const Clock& clock = SystemClock::Instance())
      : credentials_(credentials), logger_(std::move(logger)), clock_(&clock) {}

  // True when `token` is one of the job's tokens (a bearer or GitLab-style token).
  Result<bool> IsWebhookTokenValid(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                   std::string_view token);
  // True when `signature` is the hexadecimal HMAC-SHA256 of `body` under one of the job's tokens.
  Result<bool> IsWebhookSignatureValid(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                       std::string_view signature, std::string_view body);
  // True when the Standard Webhooks signature list holds the signature of "id.timestamp.body" under one of
  // the job's tokens as signing key, and the timestamp is fresh; a stale timestamp is logged and refused.
  Result<bool> IsWebhookStandardSignatureValid(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                               std::string_view messageId, std::string_view timestamp,
                                               std::string_view signatures, std::string_view body);

 private:
  statestore::WebhookCredentialStore& credentials_;
  const Logger logger_;
  const Clock* clock_;
};

}  // namespace brasklet::webhook
