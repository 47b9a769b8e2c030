/*
 * Turns a snapshot into its JSON form. The ordered JSON type keeps keys as they are inserted, so
 * the order of the assignments is the order a reader sees, and the projects and pauses follow the
 * name order of their maps.
 */
#include "resilience/Snapshot.h"

namespace brasklet::resilience {
namespace {

std::string formatTime(Time t, const std::string& zone) {
  return zone.empty() ? FormatRFC3339NanoLocal(t) : FormatRFC3339NanoIn(t, zone);
}

}  // namespace

nlohmann::ordered_json Snapshot::ToJSON() const {
  // Starts as an object so that no projects gives an empty object rather than null.
  nlohmann::ordered_json projects = nlohmann::ordered_json::object();
  for (const auto& [name, p] : Projects) {
    nlohmann::ordered_json entry;
    entry["project"] = p.Project;
    entry["consecutiveFailures"] = p.ConsecutiveFailures;
    // A time that was never set is kZeroTime and goes through the same formatting, so readers get
    // a text here, not null.
    entry["nextAllowedAt"] = formatTime(p.NextAllowedAt, Zone);
    entry["lastExitCode"] = p.LastExitCode;
    entry["lastReportAt"] = formatTime(p.LastReportAt, Zone);
    entry["manualPending"] = p.ManualPending;
    projects[name] = std::move(entry);
  }
  nlohmann::ordered_json out;
  out["state"] = State.str();
  out["openSince"] = formatTime(OpenSince, Zone);
  out["openReason"] = OpenReason;
  out["rapidFailures5m"] = RapidFailures5m;
  out["windowSeconds"] = WindowSeconds;
  out["pendingReplayCount"] = PendingReplayCount;
  out["lastReset"] = formatTime(LastReset, Zone);
  out["lastTripped"] = formatTime(LastTripped, Zone);
  out["projects"] = std::move(projects);
  nlohmann::ordered_json pauses = nlohmann::ordered_json::object();
  for (const auto& [job, p] : ForgePauses) {
    nlohmann::ordered_json entry;
    entry["job"] = p.Job;
    entry["paused"] = p.Paused;
    entry["since"] = formatTime(p.Since, Zone);
    entry["until"] = formatTime(p.Until, Zone);
    entry["strikes"] = p.Strikes;
    entry["resetFromLog"] = p.ResetFromLog;
    entry["reason"] = p.Reason;
    pauses[job] = std::move(entry);
  }
  out["forgePauses"] = std::move(pauses);
  return out;
}

}  // namespace brasklet::resilience
