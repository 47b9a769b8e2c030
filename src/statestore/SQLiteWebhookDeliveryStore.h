// SQLiteWebhookDeliveryStore: the webhook delivery ids on the table webhook_deliveries (delivery_id unique,
// received_at in Unix milliseconds, seq in insertion order for the count bound).
//
// SQLiteStore owns it. Every call runs on the write connection under the database's write lock, so a check
// and its note cannot interleave with another's: of two deliveries with one id, exactly one is new. The
// database must outlive it.
#pragma once

#include "statestore/Database.h"
#include "statestore/WebhookDeliveryStore.h"

namespace brasklet::statestore {

class SQLiteWebhookDeliveryStore final : public WebhookDeliveryStore {
 public:
  explicit SQLiteWebhookDeliveryStore(Database& db) : db_(db) {}

  Result<bool> RememberDelivery(const Context& ctx, std::string_view id, Time at, Time forgetBefore,
                                std::int64_t capacity) override;
  Status ForgetDelivery(const Context& ctx, std::string_view id) override;

 private:
  Database& db_;
};

}  // namespace brasklet::statestore
