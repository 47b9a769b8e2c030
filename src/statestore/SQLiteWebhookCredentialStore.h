// SQLiteWebhookCredentialStore: the webhook secret (setting "webhook_secret") and the tokens made from it.
//
// SQLiteStore owns it and has it make sure of the secret while it opens (EnsureWebhookSecret: read, or
// generated once per database, or replaced by the one given from outside); afterwards it hands out the tokens
// through WebhookCredentialStore. The token list is written only inside EnsureWebhookSecret, before the store
// is handed out, and only read afterwards, so WebhookTokens takes no lock. The database must outlive it.
#pragma once

#include <string>
#include <vector>

#include "core/Logger.h"
#include "statestore/Database.h"
#include "statestore/SQLiteSettingsStore.h"
#include "statestore/WebhookCredentialStore.h"

namespace brasklet::statestore {

class SQLiteWebhookCredentialStore final : public WebhookCredentialStore {
 public:
  SQLiteWebhookCredentialStore(Database& db, SettingsStore& settings, Logger logger)
      : db_(db), settings_(settings), logger_(std::move(logger)) {}

  // Makes sure the database holds a webhook secret, replaces it with `fromOutside` when that is not empty,
  // logs which secret is active (masked) and builds the token list from it.
  Status EnsureWebhookSecret(const std::string& fromOutside);

  Result<std::vector<std::string>> WebhookTokens(const Context& ctx, const RenovateJobIdentifier& job) override;

 private:
  Database& db_;
  SettingsStore& settings_;
  const Logger logger_;
  std::vector<std::string> webhookTokens_;  // written only inside EnsureWebhookSecret
};

}  // namespace brasklet::statestore
