// The resilience manager as the HTTP API sees it: server::ResilienceControl, the narrow interface the server
// declares, joined here to resilience::Manager. The service entry holds one beside the manager and hands it
// to the server; the server tests do the same with a real manager.
//
// It only forwards and keeps no state of its own; the manager is safe for concurrent use and so is this.
// The manager must outlive it.
#pragma once

#include <string_view>

#include "resilience/Manager.h"
#include "resilience/Snapshot.h"
#include "server/Server.h"

namespace brasklet::service {

class ResilienceAPIAdapter final : public server::ResilienceControl {
 public:
  explicit ResilienceAPIAdapter(resilience::Manager& manager) : manager_(manager) {}

  resilience::Snapshot Snapshot() const override { return manager_.Snapshot(); }
  resilience::Gauges Gauges() const override { return manager_.Gauges(); }
  resilience::ResetSummary Reset(std::string_view actor) override { return manager_.Reset(actor); }
  void MarkManual(std::string_view project) override { manager_.MarkManual(project); }

 private:
  resilience::Manager& manager_;
};

}  // namespace brasklet::service
