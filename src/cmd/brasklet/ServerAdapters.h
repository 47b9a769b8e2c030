// The discovery agent and the image update poller as the HTTP API sees them: server::DiscoveryStarter,
// webhook::DiscoveryStarter and server::imageStatusSource, the narrow interfaces the server and the webhook
// intake declare, joined here to the real components.
// The service entry holds one of each beside the component it wraps and hands it to the server.
//
// Both only forward and keep no state of their own, so they are as safe for concurrent use as the agent and
// the poller. The wrapped component must outlive its adapter.
#pragma once

#include "core/Context.h"
#include "core/Error.h"
#include "discovery/Agent.h"
#include "executor/Executor.h"
#include "imageupdate/Poller.h"
#include "records/Records.h"
#include "server/Server.h"
#include "statestore/JobStore.h"
#include "webhook/Handler.h"

namespace brasklet::service {

class DiscoveryAdapter final : public server::DiscoveryStarter {
 public:
  explicit DiscoveryAdapter(discovery::Agent& agent) : agent_(agent) {}

  // The agent's refusal of a second discovery of a job becomes the server's own sentinel, so the API can
  // answer it without knowing the executor; every other error passes unchanged.
  Status RunDiscoveryAsync(const Context& ctx, const records::RenovateJob& job) override {
    auto started = agent_.RunDiscoveryAsync(ctx, job);
    if (!started && started.error().Is(executor::ErrDiscoveryRunning())) {
      return Fail(server::ErrDiscoveryRunning());
    }
    return started;
  }

 private:
  discovery::Agent& agent_;
};

// The webhook intake's request for a discovery of a job (a repository was created on the forge), handed to
// the agent with the job read from the store.
class WebhookDiscoveryAdapter final : public webhook::DiscoveryStarter {
 public:
  WebhookDiscoveryAdapter(discovery::Agent& agent, statestore::JobStore& jobs) : agent_(agent), jobs_(jobs) {}

  Result<webhook::DiscoveryStart> RequestDiscovery(const Context& ctx, std::string_view jobName) override {
    auto job = jobs_.GetRenovateJob(ctx, jobName);
    if (!job) return Fail(Error::Wrap("get job", job.error()));
    auto requested = agent_.RequestDiscovery(ctx, *job);
    if (!requested) {
      if (requested.error().Is(executor::ErrDiscoveryRunning())) return webhook::DiscoveryStart::AlreadyRunning;
      return Fail(requested.error());
    }
    return *requested == discovery::Agent::Request::Started ? webhook::DiscoveryStart::Started
                                                            : webhook::DiscoveryStart::Queued;
  }

 private:
  discovery::Agent& agent_;
  statestore::JobStore& jobs_;
};

class ImageStatusAdapter final : public server::imageStatusSource {
 public:
  explicit ImageStatusAdapter(const imageupdate::Poller& poller) : poller_(poller) {}
  records::Json Snapshot() const override { return records::Json(poller_.Snapshot()); }

 private:
  const imageupdate::Poller& poller_;
};

}  // namespace brasklet::service
