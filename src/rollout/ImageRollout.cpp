/*
 * Brings a newly pulled image into force, either at once or after trial runs on a few
 * repositories. Start loads the kept state and must come first; TagPulled then records a new image
 * as candidate, Tick chooses repositories and starts their runs, and TrialFinished compares each
 * result with an earlier successful run. Once no run is open, decideLocked holds the candidate,
 * promotes it or leaves it to an operator. The state lives in state_ under mu_, which is released
 * before the runner, the stores or the metrics are called.
 */
#include "rollout/ImageRollout.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace brasklet::rollout {
namespace {

// The whole state is stored as one JSON text under this key; with another key, the next start
// would find nothing and begin as a first start.
constexpr std::string_view kSettingKey = "image_rollout";

using records::Json;

Json optText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optInt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing key or a value of another type reads as absent, so state lacking some fields still
// loads. The contains test is needed because indexing a const object with a missing key is
// undefined.
std::optional<std::string> readText(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}
std::optional<std::int64_t> readInt(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  return j[key].get<std::int64_t>();
}
// A missing or malformed time becomes kZeroTime instead of failing the load.
Time readTime(const Json& j, const char* key) {
  auto text = readText(j, key);
  if (!text) return kZeroTime;
  auto t = ParseRFC3339(*text);
  return t ? *t : kZeroTime;
}

// The keys must match those in factsFromJSON. Absent values are written as null, which the readers
// there turn back into absent.
Json factsJSON(const RunFacts& f) {
  return Json{{"status", f.status},     {"exitCode", optInt(f.exitCode)}, {"durationMs", optInt(f.durationMs)},
              {"errors", f.errors},     {"result", optText(f.result)}};
}
RunFacts factsFromJSON(const Json& j) {
  RunFacts f;
  f.status = readText(j, "status").value_or("");
  f.exitCode = readInt(j, "exitCode");
  f.durationMs = readInt(j, "durationMs");
  f.errors = static_cast<int>(readInt(j, "errors").value_or(0));
  f.result = readText(j, "result");
  return f;
}

// Both the earlier run and the trial run pass through here, so CompareTrial gets the same fields
// for each.
RunFacts factsOf(const records::RunHistoryEntry& run) {
  return RunFacts{.status = std::string(run.Status.str()),
                  .exitCode = run.ExitCode,
                  .durationMs = run.DurationMs,
                  .errors = run.Errors,
                  .result = run.RenovateResultStatus};
}

}  // namespace

std::vector<std::string_view> CandidateStates() {
  return {kStateNone, kStatePending, kStateTrial, kStatePassed, kStateHeld};
}

// Also the answer of Retry when there is a candidate but it is not held.
const Error& ErrNoCandidate() {
  static const Error err = Error::Sentinel("no candidate image");
  return err;
}

// This is the form that is stored and read back by RolloutStateFromJSON; StatusJSON builds a
// separate one for display, with other key names.
Json ToJSON(const RolloutState& s) {
  Json j = Json::object();
  j["inForce"] = s.inForce;
  j["promotedAt"] = FormatRFC3339(s.promotedAt);
  j["promotedBy"] = s.promotedBy;
  j["candidate"] = s.candidate;
  j["candidateState"] = s.candidateState;
  j["candidateSeenAt"] = FormatRFC3339(s.candidateSeenAt);
  j["held"] = s.held;
  if (s.trial) {
    Json runs = Json::array();
    for (const auto& r : s.trial->runs) {
      Json run = Json::object();
      run["job"] = r.job;
      run["project"] = r.project;
      run["state"] = r.state;
      run["reason"] = r.reason;
      run["historyId"] = r.historyID;
      run["lastRunId"] = r.lastRunID;
      run["last"] = factsJSON(r.last);
      run["trial"] = r.trial ? factsJSON(*r.trial) : Json(nullptr);
      run["renovateVersion"] = optText(r.renovateVersion);
      runs.push_back(std::move(run));
    }
    j["trial"] = Json{{"image", s.trial->image},
                      {"startedAt", FormatRFC3339(s.trial->startedAt)},
                      {"finishedAt", FormatRFC3339(s.trial->finishedAt)},
                      {"outcome", s.trial->outcome},
                      {"runs", std::move(runs)}};
  } else {
    j["trial"] = nullptr;
  }
  return j;
}

RolloutState RolloutStateFromJSON(const Json& j) {
  RolloutState s;
  // Text that could not be parsed arrives here as a discarded value, which is no object either,
  // and gives an empty state.
  if (!j.is_object()) return s;
  s.inForce = readText(j, "inForce").value_or("");
  s.promotedAt = readTime(j, "promotedAt");
  s.promotedBy = readText(j, "promotedBy").value_or("");
  s.candidate = readText(j, "candidate").value_or("");
  s.candidateState = readText(j, "candidateState").value_or(std::string(kStateNone));
  s.candidateSeenAt = readTime(j, "candidateSeenAt");
  s.held = readText(j, "held").value_or("");
  if (j.contains("trial") && j["trial"].is_object()) {
    const Json& t = j["trial"];
    Trial trial;
    trial.image = readText(t, "image").value_or("");
    trial.startedAt = readTime(t, "startedAt");
    trial.finishedAt = readTime(t, "finishedAt");
    trial.outcome = readText(t, "outcome").value_or("");
    if (t.contains("runs") && t["runs"].is_array()) {
      for (const Json& r : t["runs"]) {
        TrialRun run;
        run.job = readText(r, "job").value_or("");
        run.project = readText(r, "project").value_or("");
        // A run stored without a state counts as not yet done, so it is run rather than taken as
        // passed.
        run.state = readText(r, "state").value_or("pending");
        run.reason = readText(r, "reason").value_or("");
        run.historyID = readInt(r, "historyId").value_or(0);
        run.lastRunID = readInt(r, "lastRunId").value_or(0);
        if (r.contains("last") && r["last"].is_object()) run.last = factsFromJSON(r["last"]);
        if (r.contains("trial") && r["trial"].is_object()) run.trial = factsFromJSON(r["trial"]);
        run.renovateVersion = readText(r, "renovateVersion");
        trial.runs.push_back(std::move(run));
      }
    }
    s.trial = std::move(trial);
  }
  return s;
}

ImageRollout::ImageRollout(Settings settings, TrialRunner& runner, statestore::JobStore& jobs,
                           statestore::TrialStore& trials, statestore::SettingsStore& store, Logger logger,
                           const Clock& clock)
    : settings_([&] {
        // Defaults are filled in while settings_ is initialised, so the other methods need no
        // checks: a canarySize of 0 becomes 5, and an empty policy means that new images are
        // promoted at once.
        if (settings.canarySize < 1) settings.canarySize = 5;
        if (settings.policy.empty()) settings.policy = std::string(kPolicyImmediate);
        return settings;
      }()),
      runner_(runner),
      jobs_(jobs),
      trials_(trials),
      store_(store),
      logger_(logger.With({{"component", "rollout"}})),
      clock_(clock) {}

Status ImageRollout::Start(const Context& ctx) {
  auto kept = store_.GetSetting(kSettingKey);
  // Gives up here rather than going on with an empty state, which the persist at the end would
  // write over the kept one.
  if (!kept) return Fail(Error::Wrap("read image rollout state", kept.error()));
  RolloutState state;
  if (*kept) {
    // Parses without exceptions; malformed text leads to an empty state and so to the path of a
    // first start.
    auto parsed = Json::parse(**kept, nullptr, false);
    state = RolloutStateFromJSON(parsed);
  }
  bool resumed = false;
  if (state.trial && state.candidateState == kStateTrial) {
    // The runs under way at the stop are lost with their containers: they are run again.
    for (auto& run : state.trial->runs) {
      if (run.state == "running") run.state = "pending";
    }
    resumed = true;
  }
  {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  if (state_.inForce.empty()) {
    // The first start: the image the tag names now is the one in force. When the tag is not there yet, the
    // first pull of it decides (TagPulled).
    if (auto tag = runner_.TagImage(ctx)) {
      std::lock_guard lock(mu_);
      promoteLocked(*tag, "first start");
    } else {
      logger_.Info("image to promote not present yet; the first pull decides", {{"error", tag.error()}});
    }
  }
  std::string inForce;
  {
    std::lock_guard lock(mu_);
    inForce = state_.inForce;
  }
  if (!inForce.empty()) runner_.SetImageInForce(inForce);
  logger_.Info("image rollout started", {{"policy", settings_.policy},
                                         {"canarySize", settings_.canarySize},
                                         {"imageInForce", inForce}});
  if (resumed) {
    std::lock_guard lock(mu_);
    logger_.Info("image trial resumed", {{"candidate", state_.candidate}});
  }
  publish();
  return persist();
}

// Requires mu_. Changes only the state: the caller tells the runner about the new image after
// releasing the lock. The trial is left in place, so the status can still show how the promoted
// image did.
void ImageRollout::promoteLocked(const std::string& image, std::string_view by) {
  const std::string previous = state_.inForce;
  state_.inForce = image;
  state_.promotedAt = clock_.Now();
  state_.promotedBy = std::string(by);
  // An image in force can be neither candidate nor held, so both marks are dropped when they name
  // it.
  if (state_.candidate == image) {
    state_.candidate.clear();
    state_.candidateState = std::string(kStateNone);
  }
  if (state_.held == image) state_.held.clear();
  logger_.Info("image promoted", {{"image", image}, {"previous", previous}, {"by", std::string(by)}});
}

void ImageRollout::TagPulled(const Context& ctx) {
  auto tag = runner_.TagImage(ctx);
  if (!tag) {
    logger_.Warn("cannot read the image the tag names", {{"error", tag.error()}});
    return;
  }
  std::string promoted;
  {
    std::lock_guard lock(mu_);
    // Repeated pulls of a known image change nothing, so they neither restart a trial nor release
    // a hold. The held name outlives its candidate: if A was held and B is now the candidate, a
    // tag that goes back to A is still ignored.
    if (*tag == state_.inForce || *tag == state_.candidate || *tag == state_.held) return;
    if (state_.inForce.empty()) {
      promoteLocked(*tag, "first start");
      promoted = *tag;
    } else if (settings_.policy == kPolicyImmediate) {
      promoteLocked(*tag, "immediate");
      promoted = *tag;
    } else {
      state_.candidate = *tag;
      state_.candidateState = std::string(kStatePending);
      state_.candidateSeenAt = clock_.Now();
      // A new candidate discards the trial of the one before. Results of runs still under way for
      // the old image no longer match and are left out by TrialFinished.
      state_.trial.reset();
      // The message about finding no repository appears once per candidate, not on every tick.
      noneEligibleLogged_ = false;
      logger_.Info("image candidate seen", {{"candidate", *tag}, {"imageInForce", state_.inForce},
                                            {"policy", settings_.policy}});
    }
  }
  if (!promoted.empty()) runner_.SetImageInForce(promoted);
  publish();
  if (auto written = persist(); !written) {
    logger_.Error("failed to store image rollout state", {{"error", written.error()}});
  }
}

// Returns true only when it has started a trial. The names are copied and mu_ is released for the
// store query, so the state has to be checked again afterwards.
bool ImageRollout::chooseTrial(const Context& ctx) {
  std::string inForce;
  std::string candidate;
  {
    std::lock_guard lock(mu_);
    if (state_.candidateState != kStatePending) return false;
    inForce = state_.inForce;
    candidate = state_.candidate;
  }
  auto eligible = trials_.LastSuccessesOn(ctx, inForce, clock_.Now() - settings_.recentWithin);
  if (!eligible) {
    logger_.Error("failed to list repositories for an image trial", {{"error", eligible.error()}});
    return false;
  }
  auto chosen = ChooseTrialRepositories(std::move(*eligible), settings_.canarySize);
  std::lock_guard lock(mu_);
  // While the lock was free, an operator may have held or promoted the candidate, or a pull
  // replaced it; a trial built from the old answer would overwrite that.
  if (state_.candidateState != kStatePending || state_.candidate != candidate) return false;
  // The candidate stays pending, so the next tick asks again.
  if (chosen.empty()) {
    if (!noneEligibleLogged_) {
      logger_.Info("no repository for an image trial yet", {{"candidate", candidate}, {"imageInForce", inForce}});
      noneEligibleLogged_ = true;
    }
    return false;
  }
  Trial trial;
  trial.image = candidate;
  trial.startedAt = clock_.Now();
  std::vector<std::string> names;
  for (const auto& last : chosen) {
    TrialRun run;
    run.job = last.Job;
    run.project = last.Project;
    run.state = "pending";
    // The run to compare with is fixed now; later runs of the repository do not shift the measure
    // during the trial.
    run.lastRunID = last.Run.ID;
    run.last = factsOf(last.Run);
    names.push_back(last.Job + "/" + last.Project);
    trial.runs.push_back(std::move(run));
  }
  state_.trial = std::move(trial);
  state_.candidateState = std::string(kStateTrial);
  logger_.Info("image trial started", {{"candidate", candidate}, {"repositories", fmt::format("{}", fmt::join(names, ", "))}});
  return true;
}

// Starts pending runs one at a time until none is left, the runner takes no more or the context is
// done. Each round looks at the state anew, because mu_ is free during the store and runner calls.
Status ImageRollout::Tick(const Context& ctx) {
  bool changed = chooseTrial(ctx);
  for (;;) {
    std::optional<TrialRun> next;
    std::string image;
    {
      std::lock_guard lock(mu_);
      if (state_.candidateState != kStateTrial || !state_.trial) break;
      image = state_.trial->image;
      for (auto& run : state_.trial->runs) {
        if (run.state == "pending") {
          // A copy, since a reference into state_.trial could dangle once the lock is released.
          next = run;
          break;
        }
      }
    }
    if (!next) break;
    auto job = jobs_.GetRenovateJob(ctx, next->job);
    std::string skipped;
    if (!job) {
      // Only a job that is really gone skips its run; any other read error ends the tick and
      // leaves the run pending.
      if (!Is(job.error(), statestore::ErrNotFound())) return Fail(Error::Wrap("read job for a trial run", job.error()));
      skipped = fmt::format("job {} no longer exists", next->job);
    } else if (auto started = runner_.StartTrial(ctx, *job, next->project, image); !started) {
      // No slot now, or a start that failed (an Engine hiccup, a name still taken by a run cut short): the
      // next tick tries again. A run that cannot start says nothing about the image.
      if (!Is(started.error(), executor::ErrTrialBusy())) {
        logger_.Warn("image trial run could not start",
                     {{"candidate", image}, {"job", next->job}, {"project", next->project}, {"error", started.error()}});
      }
      break;
    }
    std::lock_guard lock(mu_);
    // The trial may have been replaced during the calls above; its successor must not be marked
    // with this run.
    if (!state_.trial || state_.trial->image != image) break;
    for (auto& run : state_.trial->runs) {
      if (run.job != next->job || run.project != next->project || run.state != "pending") continue;
      if (skipped.empty()) {
        run.state = "running";
        logger_.Info("image trial run started", {{"candidate", image}, {"job", run.job}, {"project", run.project}});
      } else {
        run.state = "skipped";
        run.reason = skipped;
        logger_.Info("image trial run skipped", {{"candidate", image}, {"job", run.job}, {"project", run.project},
                                                 {"reason", skipped}});
      }
    }
    changed = true;
    // A skipped run never reaches TrialFinished, so if it was the last open one, the trial has to
    // be decided here or it would stay open.
    if (!skipped.empty()) decideLocked();
    if (ctx.Done()) break;
  }
  // An idle tick writes nothing to the store.
  if (!changed) return {};
  // decideLocked may have promoted the candidate, and it cannot tell the runner itself while mu_
  // is held.
  pinInForce();
  publish();
  return persist();
}

// Records the run first and judges it second, so a run whose trial has been replaced or held still
// gets its history entry.
void ImageRollout::TrialFinished(const Context& ctx, const executor::TrialExit& exit) {
  records::RunHistoryEntry row;
  row.ContainerID = exit.containerID;
  row.StartedAt = exit.startedAt;
  row.FinishedAt = exit.finishedAt;
  row.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(exit.duration).count();
  row.ExitCode = exit.exitCode;
  row.Status = exit.status;
  row.Image = exit.image;
  row.Trial = true;
  if (exit.summary) {
    records::SetSummaryCounts(row, exit.summary->PRActivity, exit.summary->LogIssues);
    row.RenovateVersion = exit.summary->RenovateVersion;
    row.Dependencies = exit.summary->Dependencies;
    row.RenovateResultStatus = exit.summary->RenovateResultStatus;
  }
  row.LogSize = static_cast<std::int64_t>(exit.log.size());
  row.LogSnippet = records::LogTail(exit.log);
  // Stays 0 when recording fails. The verdict is still reached, and StatusJSON then shows neither
  // an id nor a log path.
  std::int64_t historyID = 0;
  if (auto recorded = trials_.RecordTrialRun(ctx, {exit.job}, exit.project, row, exit.log)) {
    historyID = *recorded;
  } else {
    logger_.Error("failed to record trial run", {{"project", exit.project}, {"error", recorded.error()}});
  }

  {
    std::lock_guard lock(mu_);
    // Only the trial in progress takes results: after a Hold, a Promote or a newer candidate, a
    // late run changes nothing here.
    if (!state_.trial || state_.trial->image != exit.image || state_.candidateState != kStateTrial) return;
    for (auto& run : state_.trial->runs) {
      if (run.job != exit.job || run.project != exit.project || run.state != "running") continue;
      if (exit.status == records::ProjectState::Cancelled) {
        // A cancel says nothing about the image: the repository is tried again.
        run.state = "pending";
        logger_.Info("image trial run cancelled; it runs again", {{"project", run.project}});
        break;
      }
      RunFacts facts = factsOf(row);
      // Measured against the facts stored when the trial was chosen, not against the repository's
      // latest run.
      Verdict verdict = CompareTrial(run.last, facts);
      run.trial = facts;
      run.historyID = historyID;
      run.renovateVersion = row.RenovateVersion;
      run.state = verdict.regression ? "regressed" : "passed";
      run.reason = verdict.reason;
      logger_.Info("image trial run finished", {{"candidate", exit.image},
                                                {"job", run.job},
                                                {"project", run.project},
                                                {"verdict", run.state},
                                                {"reason", run.reason},
                                                {"historyId", historyID}});
      break;
    }
    decideLocked();
  }
  pinInForce();
  publish();
  if (auto written = persist(); !written) {
    logger_.Error("failed to store image rollout state", {{"error", written.error()}});
  }
}

// Requires mu_ and is called whenever a run may have been the last open one. One regression is
// enough to hold the image: with three runs passed, one regressed and one running nothing happens
// yet, and when the last one passes, the outcome is still regressed.
void ImageRollout::decideLocked() {
  if (!state_.trial || state_.candidateState != kStateTrial) return;
  int regressions = 0;
  for (const auto& run : state_.trial->runs) {
    // Waits for the rest even after a regression, so that the held message can give the reasons of
    // all of them.
    if (run.state == "pending" || run.state == "running") return;
    if (run.state == "regressed") ++regressions;
  }
  state_.trial->finishedAt = clock_.Now();
  state_.trial->outcome = regressions == 0 ? "passed" : "regressed";
  logger_.Info("image trial finished", {{"candidate", state_.candidate},
                                        {"outcome", state_.trial->outcome},
                                        {"regressions", regressions}});
  if (regressions > 0) {
    state_.candidateState = std::string(kStateHeld);
    // The candidate itself stays, so that Retry and Promote still have an image to act on.
    state_.held = state_.candidate;
    std::string reasons;
    for (const auto& run : state_.trial->runs) {
      if (run.state != "regressed") continue;
      if (!reasons.empty()) reasons += " | ";
      reasons += run.job + "/" + run.project + ": " + run.reason;
    }
    logger_.Warn("image candidate held", {{"candidate", state_.candidate}, {"reasons", reasons}});
    return;
  }
  if (settings_.policy == kPolicyCanary) {
    // A copy is needed: promoteLocked takes a reference and clears state_.candidate, after which
    // its test of the held image and its log line would see an empty name.
    const std::string image = state_.candidate;
    promoteLocked(image, "trial");
    return;
  }
  // Under any other policy a passed trial does not change the image in force.
  state_.candidateState = std::string(kStatePassed);
  logger_.Info("image candidate waits for an operator's promote", {{"candidate", state_.candidate}});
}

// Works in whatever state the candidate is, held or in the middle of a trial included. Promotion
// sets the candidate state to none, so runs still under way no longer affect the decision.
Status ImageRollout::Promote(const Context&, std::string_view actor) {
  std::string image;
  {
    std::lock_guard lock(mu_);
    if (state_.candidate.empty()) return Fail(ErrNoCandidate());
    image = state_.candidate;
    logger_.Info("image promote requested", {{"candidate", image}, {"actor", std::string(actor)}});
    promoteLocked(image, "operator");
  }
  runner_.SetImageInForce(image);
  publish();
  return persist();
}

Status ImageRollout::Hold(const Context&, std::string_view actor) {
  {
    std::lock_guard lock(mu_);
    if (state_.candidate.empty()) return Fail(ErrNoCandidate());
    state_.candidateState = std::string(kStateHeld);
    state_.held = state_.candidate;
    // Only an undecided trial is closed as held; one that finished keeps its own outcome, passed
    // or regressed.
    if (state_.trial && state_.trial->outcome.empty()) {
      state_.trial->outcome = "held";
      state_.trial->finishedAt = clock_.Now();
    }
    logger_.Info("image candidate held", {{"candidate", state_.candidate}, {"reasons", "held by an operator"},
                                          {"actor", std::string(actor)}});
  }
  publish();
  return persist();
}

Status ImageRollout::Retry(const Context&, std::string_view actor) {
  {
    std::lock_guard lock(mu_);
    // A candidate that is pending, on trial or passed is refused, so a retry cannot throw away a
    // trial in progress.
    if (state_.candidateState != kStateHeld || state_.candidate.empty()) return Fail(ErrNoCandidate());
    state_.held.clear();
    state_.candidateState = std::string(kStatePending);
    // With the trial gone and the state pending, the next Tick chooses repositories afresh instead
    // of repeating the former selection.
    state_.trial.reset();
    noneEligibleLogged_ = false;
    logger_.Info("image trial retry requested", {{"candidate", state_.candidate}, {"actor", std::string(actor)}});
  }
  publish();
  return persist();
}

RolloutState ImageRollout::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

Json ImageRollout::StatusJSON() const {
  // Works on a copy, so mu_ is not held while the JSON is built.
  RolloutState s = State();
  Json j = Json::object();
  j["policy"] = settings_.policy;
  j["canarySize"] = settings_.canarySize;
  j["imageInForce"] = Json{{"image", s.inForce}, {"promotedAt", records::TimeText(s.promotedAt)}, {"promotedBy", s.promotedBy}};
  if (s.candidate.empty()) {
    j["candidate"] = nullptr;
  } else {
    j["candidate"] = Json{{"image", s.candidate}, {"state", s.candidateState}, {"seenAt", records::TimeText(s.candidateSeenAt)}};
  }
  if (!s.trial) {
    j["trial"] = nullptr;
    return j;
  }
  Json runs = Json::array();
  for (const auto& r : s.trial->runs) {
    Json run = Json::object();
    run["job"] = r.job;
    run["project"] = r.project;
    // This is the run's state, so it can also read pending, running or skipped.
    run["verdict"] = r.state;
    run["reason"] = r.reason;
    run["renovateVersion"] = optText(r.renovateVersion);
    run["lastRunId"] = r.lastRunID;
    run["lastDurationMs"] = optInt(r.last.durationMs);
    run["trialDurationMs"] = r.trial ? optInt(r.trial->durationMs) : Json(nullptr);
    // An id of 0 means that no history entry exists for the run, hence null here and for the log
    // path.
    run["historyId"] = r.historyID > 0 ? Json(r.historyID) : Json(nullptr);
    run["log"] = r.historyID > 0 ? Json(fmt::format("/api/v1/image/trial-logs/{}", r.historyID)) : Json(nullptr);
    runs.push_back(std::move(run));
  }
  j["trial"] = Json{{"image", s.trial->image},
                    {"startedAt", records::TimeText(s.trial->startedAt)},
                    {"finishedAt", records::TimeText(s.trial->finishedAt)},
                    {"outcome", s.trial->outcome},
                    {"repositories", std::move(runs)}};
  return j;
}

// Must be called without mu_, which it takes itself after writeMu_.
Status ImageRollout::persist() {
  // Held over both the copy and the write. Otherwise a thread could copy the state, be overtaken
  // by another that stores a newer one, and then write its older text over it.
  std::lock_guard write(writeMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = ToJSON(state_).dump();
  }
  if (auto st = store_.SetSetting(kSettingKey, text); !st) return Fail(Error::Wrap("store image rollout state", st.error()));
  return {};
}

// Repeats the image in force to the runner whether or not it changed, which spares the callers
// from tracking a promotion. Takes mu_, so it must be called without it.
void ImageRollout::pinInForce() {
  std::string inForce;
  {
    std::lock_guard lock(mu_);
    inForce = state_.inForce;
  }
  if (!inForce.empty()) runner_.SetImageInForce(inForce);
}

void ImageRollout::publish() {
  // Metrics are optional; without them there is nothing to do.
  if (metrics_ == nullptr) return;
  std::string state;
  int regressions = 0;
  {
    std::lock_guard lock(mu_);
    state = state_.candidateState;
    if (state_.trial) {
      // Counted from the trial that still stands, so the number remains after a hold and falls to
      // 0 when a retry or a new candidate drops the trial.
      for (const auto& run : state_.trial->runs) regressions += run.state == "regressed" ? 1 : 0;
    }
  }
  metrics_->SetCandidateState(state);
  metrics_->SetTrialRegressions(regressions);
}

}  // namespace brasklet::rollout
