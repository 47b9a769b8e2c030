// The runner image rollout's routes: the operator's steps and the logs of trial runs.

#include <charconv>

#include "http/RequestBody.h"
#include "server/Server.h"
#include "statestore/StoreRecords.h"

namespace brasklet::server {
namespace {

// Serves the image rollout's HTTP routes: one method runs an operator's step, the other returns a
// trial run's log. Both answer 501 while rollout_ is null, then hand the work to it and turn its
// errors into status codes with a JSON body built by the helper here.
records::Json errorJSON(std::string_view message) { return records::Json{{"error", message}}; }

}  // namespace

void Server::imageRolloutStep(http::Request& req, http::ResponseWriter& w, std::string_view step) {
  if (rollout_ == nullptr) {
    http::WriteJSON(w, 501, errorJSON("image rollout not configured"));
    return;
  }
  const std::string actor = actorFromRequest(req);
  // Every word but "promote" and "hold" runs Retry, so a new step needs its own branch here before
  // a route passes its name.
  Status done = step == "promote" ? rollout_->Promote(req.Ctx, actor)
                : step == "hold"  ? rollout_->Hold(req.Ctx, actor)
                                  : rollout_->Retry(req.Ctx, actor);
  if (!done) {
    // Having no candidate is a conflict with the present state: 409 and no log entry. Other
    // failures are logged and get 500.
    if (rollout_->IsNoCandidate(done.error())) {
      http::WriteJSON(w, 409, errorJSON(done.error().Text()));
    } else {
      logger_.Error("image rollout step failed", {{"step", std::string(step)}, {"error", done.error()}});
      http::WriteJSON(w, 500, errorJSON(done.error().Text()));
    }
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, 200, rollout_->RolloutStatus());
}

void Server::getTrialLog(http::Request& req, http::ResponseWriter& w) {
  if (rollout_ == nullptr) {
    http::WriteJSON(w, 501, errorJSON("image rollout not configured"));
    return;
  }
  const std::string text = req.Var("id");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be one positive 64-bit number: "12" passes, "12x" stops before the end,
  // "-3" parses but is not above zero, and an empty or too large text sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    http::WriteJSON(w, 400, errorJSON("invalid trial id"));
    return;
  }
  auto log = rollout_->TrialLog(req.Ctx, id);
  if (!log) {
    if (Is(log.error(), statestore::ErrNotFound())) {
      http::WriteJSON(w, 404, errorJSON("trial log not found"));
    } else {
      http::WriteJSON(w, 500, errorJSON(log.error().Text()));
    }
    return;
  }
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*log);
}

}  // namespace brasklet::server
