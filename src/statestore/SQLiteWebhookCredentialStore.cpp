/*
 * Settles which webhook secret is in force while the store opens, then serves the tokens cut from
 * it. The settings row is read first, or filled with a generated value; a non-empty outside value
 * then overwrites it, and the winner is logged and split. Token requests get a copy of that list
 * without touching the database, so a later change of the row has no effect until
 * EnsureWebhookSecret runs again.
 */
#include "statestore/SQLiteWebhookCredentialStore.h"

#include "core/Encoding.h"
#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {
namespace {

constexpr std::string_view kWebhookSecretKey = "webhook_secret";

}  // namespace

Status SQLiteWebhookCredentialStore::EnsureWebhookSecret(const std::string& fromOutside) {
  std::string secret;
  bool generated = false;
  // Read and, when missing, generated and stored in one write transaction: of two processes opening the same
  // new database at once, the second finds the first one's secret instead of replacing it with its own.
  auto st = db_.WithWriter([&](SqliteConnection& conn) -> Status {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(Error::Wrap("reading webhook_secret setting", tx.error()));
    {
      // The enclosing block finalizes this SELECT before the insert and the commit, so no read
      // statement is still open when the transaction ends.
      auto read = conn.Prepare("SELECT value FROM settings WHERE key = ?");
      Status bound = read ? read->Bind({kWebhookSecretKey}) : Fail(read.error());
      auto row = bound ? read->Step() : Result<bool>(Fail(bound.error()));
      if (!row) return Fail(Error::Wrap("reading webhook_secret setting", row.error()));
      if (*row) {
        secret = read->Text(0);
        return {};  // nothing written; the transaction rolls back
      }
    }
    auto fresh = RandomHex(20);
    if (!fresh) return Fail(Error::Wrap("generating webhook secret", fresh.error()));
    auto store = conn.Prepare(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    Status stored = store ? store->Bind({kWebhookSecretKey, std::string_view(*fresh)}) : Fail(store.error());
    if (stored) stored = store->Run();
    if (stored) stored = tx->Commit();
    if (!stored) return Fail(Error::Wrap("storing generated webhook secret", stored.error()));
    secret = std::move(*fresh);
    generated = true;
    return {};
  });
  if (!st) return st;

  const std::string& fromEnv = fromOutside;
  if (!fromEnv.empty()) {
    // The outside value goes into the row as well, replacing even a secret generated a moment ago,
    // so a later opening without one finds it there.
    if (auto st = settings_.SetSetting(kWebhookSecretKey, fromEnv); !st) {
      return Fail(Error::Wrap("storing envvar webhook secret", st.error()));
    }
    logger_.Warn("webhook secret overridden by BRASKLET_WEBHOOK_SECRET envvar");
    secret = fromEnv;
  }

  // A generated secret that was overridden at once is reported as coming from the envvar.
  // Otherwise the hint tells the operator how to read the full value, since the log carries only
  // the masked form.
  if (generated && fromEnv.empty()) {
    logger_.Info(
        "webhook secret active",
        {{"source", "auto-generated"},
         {"secret", maskSecretList(secret)},
         {"hint", fmt::format("retrieve with: sqlite3 {} \"SELECT value FROM settings WHERE key='webhook_secret'\"",
                              db_.Path())}});
  } else if (!fromEnv.empty()) {
    logger_.Info("webhook secret active", {{"source", "envvar"}});
  } else {
    logger_.Info("webhook secret active", {{"source", "database"}, {"secret", maskSecretList(secret)}});
  }

  // Assigned last, so an error return above leaves the earlier token list as it was.
  webhookTokens_ = splitWebhookTokens(secret);
  return {};
}

Result<std::vector<std::string>> SQLiteWebhookCredentialStore::WebhookTokens(const Context&,
                                                                             const RenovateJobIdentifier&) {
  return webhookTokens_;
}

}  // namespace brasklet::statestore
