// WebhookCredentialStore: the credentials a job accepts on webhook deliveries, handed to the webhook
// intake, which checks presented tokens and signatures against them.
//
// SQLiteWebhookCredentialStore implements it from the webhook secret. Safe to call from many threads at once.
#pragma once

#include "statestore/StoreRecords.h"

namespace brasklet::statestore {

class WebhookCredentialStore {
 public:
  virtual ~WebhookCredentialStore() = default;

  // The webhook tokens the job accepts, in the order of the secret they come from; each is a bearer or
  // GitLab-style token, an HMAC-SHA256 key and a Standard Webhooks signing key alike.
  virtual Result<std::vector<std::string>> WebhookTokens(const Context& ctx, const RenovateJobIdentifier& job) = 0;
};

}  // namespace brasklet::statestore
