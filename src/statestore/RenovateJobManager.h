// RenovateJobManager: the whole state store as one interface, the sum of its narrow interfaces.
//
// SQLiteStore implements it. Components hold only the narrow interfaces they use (JobStore, ProjectStore,
// RunLogStore, HistoryStore, DiscoveryStateStore, WebhookCredentialStore, WebhookDeliveryStore); this sum is for code that wants
// the store whole, such as a test double that forwards to the real store. Every operation takes the caller's
// Context first and is safe to call from many threads at once.
#pragma once

#include "statestore/DiscoveryStateStore.h"
#include "statestore/HistoryStore.h"
#include "statestore/JobStore.h"
#include "statestore/ProjectStore.h"
#include "statestore/RunLogStore.h"
#include "statestore/StoreRecords.h"
#include "statestore/WebhookCredentialStore.h"
#include "statestore/WebhookDeliveryStore.h"

namespace brasklet::statestore {

class RenovateJobManager : public JobStore,
                           public ProjectStore,
                           public RunLogStore,
                           public HistoryStore,
                           public DiscoveryStateStore,
                           public WebhookCredentialStore,
                           public WebhookDeliveryStore {
 public:
  ~RenovateJobManager() override = default;
};

}  // namespace brasklet::statestore
