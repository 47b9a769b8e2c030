#include "resilience/ForgePauses.h"

#include <algorithm>

namespace brasklet::resilience {
namespace {

// 10 minutes for the first strike, doubling, at most 2 hours.
Duration pauseLength(int strikes) {
  Duration length = ForgePauseFirst;
  for (int i = 1; i < strikes && length < ForgePauseMax; ++i) length *= 2;
  return std::min(length, ForgePauseMax);
}

}  // namespace

ForgePauses::ForgePauses(std::shared_ptr<const brasklet::Clock> clock, Logger logger)
    : clock_(std::move(clock)), logger_(std::move(logger)) {}

void ForgePauses::Report(std::string_view job, Time runStartedAt, const Outcome& outcome, bool rateLimited,
                         std::optional<Time> resetAt, std::string_view message) {
  std::lock_guard lock(mu_);
  const Time now = clock_->Now();
  expire(now);
  auto it = pauses_.find(job);
  // A run under way when the current pause began tells of the same limit. Start times are known to the
  // second only, and a run that started in the pause's own second ran beside the run that began it.
  const bool earlier = it != pauses_.end() && runStartedAt <= it->second.since;
  if (!rateLimited) {
    if (outcome != OutcomeSuccess || it == pauses_.end() || earlier) return;
    if (it->second.active) logger_.Info("forge pause ended", {{"job", job}, {"reason", "success"}});
    pauses_.erase(it);
    return;
  }
  const bool usableReset = resetAt && *resetAt > now;
  if (earlier) {
    // It may still say that the limit lasts longer than the pause does.
    pause& p = it->second;
    if (p.active && usableReset && *resetAt > p.until) p.until = std::min(*resetAt, now + ForgePauseMax);
    return;
  }
  if (it == pauses_.end()) it = pauses_.emplace(std::string(job), pause{}).first;
  pause& p = it->second;
  if (p.strikes < 1000) ++p.strikes;
  p.since = now;
  p.until = usableReset ? std::min(*resetAt, now + ForgePauseMax) : now + pauseLength(p.strikes);
  p.resetFromLog = usableReset;
  p.active = true;
  p.reason = std::string(message);
  logger_.Warn("forge paused", {{"job", job},
                                {"until", FormatRFC3339(p.until)},
                                {"pauseFor", p.until - now},
                                {"strikes", p.strikes},
                                {"resetFromLog", p.resetFromLog},
                                {"reason", p.reason}});
}

std::optional<Time> ForgePauses::PausedUntil(std::string_view job) {
  std::lock_guard lock(mu_);
  expire(clock_->Now());
  auto it = pauses_.find(job);
  if (it == pauses_.end() || !it->second.active) return std::nullopt;
  return it->second.until;
}

void ForgePauses::expire(Time now) const {
  for (auto& [job, p] : pauses_) {
    if (!p.active || now < p.until) continue;
    p.active = false;
    logger_.Info("forge pause ended", {{"job", job}, {"reason", "expired"}});
  }
}

std::map<std::string, ForgePauseSnapshot> ForgePauses::Snapshot() const {
  std::lock_guard lock(mu_);
  expire(clock_->Now());
  std::map<std::string, ForgePauseSnapshot> out;
  for (const auto& [job, p] : pauses_) {
    out.emplace(job, ForgePauseSnapshot{job, p.active, p.since, p.until, p.strikes, p.resetFromLog, p.reason});
  }
  return out;
}

}  // namespace brasklet::resilience
