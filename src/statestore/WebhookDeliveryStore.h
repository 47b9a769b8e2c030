// WebhookDeliveryStore: the delivery ids of authenticated webhook deliveries the intake has taken, so that a
// delivery sent again (a captured request replayed, a forge retrying one it thinks was lost) is recognised.
//
// SQLiteWebhookDeliveryStore implements it on the table webhook_deliveries, so the memory outlives a
// restart. Safe to call from many threads at once; each call is one write transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Time.h"

namespace brasklet::statestore {

class WebhookDeliveryStore {
 public:
  virtual ~WebhookDeliveryStore() = default;

  // Notes the delivery id as received at `at`. True when it was new; false when it is already noted (a
  // repeat), which notes nothing. Ids received before `forgetBefore` are forgotten first, and of the rest at
  // most `capacity` (at least 1) stay, the most recent.
  virtual Result<bool> RememberDelivery(const Context& ctx, std::string_view id, Time at, Time forgetBefore,
                                        std::int64_t capacity) = 0;
  // Forgets the id again: the delivery it came with was not taken after all, and its sender may retry it.
  virtual Status ForgetDelivery(const Context& ctx, std::string_view id) = 0;
};

}  // namespace brasklet::statestore
