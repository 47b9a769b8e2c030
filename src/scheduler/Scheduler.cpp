#include "scheduler/Scheduler.h"

#include <algorithm>

#include <fmt/format.h>

namespace brasklet::scheduler {
namespace {

// "60s" for whole seconds, as the stop warning has always read; other timeouts (tests) in duration text.
std::string timeoutText(Duration d) {
  if (d.count() > 0 && d % std::chrono::seconds(1) == Duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return FormatDuration(d);
}

}  // namespace

std::unique_ptr<Scheduler> Scheduler::New(Logger logger, SchedulerOptions options) {
  return std::make_unique<Scheduler>(std::move(logger), options);
}

Scheduler::Scheduler(Logger logger, SchedulerOptions options)
    : logger_(std::move(logger)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock::Instance()),
      options_(options) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
  // Nothing adds firings any more; each thread's last step takes mu_, so join without holding it.
  for (auto& firing : firings_) {
    if (firing.thread.joinable()) firing.thread.join();
  }
}

Status Scheduler::AddFunc(std::string_view spec, std::string_view name, std::function<void()> fn) {
  logger_.Info("adding cron schedule", {{"name", name}, {"schedule", spec}});
  auto expression = CronExpression::Parse(spec);
  if (!expression) return Fail(expression.error());
  Entry entry{*expression, std::string(name), std::move(fn), kZeroTime};
  // Computed outside mu_: the first lookup in a zone may read the zone's file.
  entry.next = entry.expression.Next(clock_->Now());
  {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    entriesChanged_ = true;
  }
  wake_.notify_all();
  return {};
}

void Scheduler::Start() {
  logger_.Info("starting cron scheduler");
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  // Entries added before Start counted from the moment they were added; count from now instead, so the time
  // between AddFunc and Start fires nothing.
  Time now = clock_->Now();
  for (auto& entry : entries_) entry.next = entry.expression.Next(now);
  loop_ = std::jthread([this] { run(); });
}

void Scheduler::Stop() {
  logger_.Info("stopping cron scheduler");
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The loop never blocks on anything but wake_, so this join is prompt; from here on nothing fires.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();

  std::unique_lock lock(mu_);
  bool drained = firingDone_.wait_for(lock, options_.stopTimeout, [this] { return running_ == 0; });
  reapLocked();
  lock.unlock();
  if (drained) {
    logger_.Info("scheduler stopped gracefully");
  } else {
    // The firings still running are left to the owner's shutdown; their threads are joined by the destructor.
    logger_.Warn(fmt::format("scheduler stop timed out after {}, forcing shutdown", timeoutText(options_.stopTimeout)));
  }
}

void Scheduler::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    reapLocked();
    Time now = clock_->Now();
    for (auto& entry : entries_) {
      if (IsZero(entry.next) || entry.next > now) continue;
      Duration late = now - entry.next;
      if (late <= options_.missedGrace) {
        launchLocked(entry);
      } else {
        logger_.Warn("skipping missed cron firing",
                     {{"name", entry.name}, {"scheduled", FormatRFC3339NanoLocal(entry.next)}, {"late", late}});
      }
      // From the present, not from the missed time: however far the clock moved, each entry fires at most
      // once per wake-up.
      entry.next = entry.expression.Next(now);
    }

    Duration sleep = options_.wakeInterval;
    for (const auto& entry : entries_) {
      if (!IsZero(entry.next)) sleep = std::min(sleep, Duration(entry.next - now));
    }
    sleep = std::max(sleep, Duration::zero());
    wake_.wait_for(lock, sleep, [this] { return stopping_ || entriesChanged_; });
    entriesChanged_ = false;
  }
}

void Scheduler::launchLocked(const Entry& entry) {
  auto& firing = firings_.emplace_back();
  ++running_;
  firing.thread = std::jthread([this, fn = entry.fn, node = &firing] {
    fn();
    {
      std::lock_guard lock(mu_);
      node->done = true;
      --running_;
    }
    firingDone_.notify_all();
  });
}

void Scheduler::reapLocked() {
  for (auto it = firings_.begin(); it != firings_.end();) {
    if (it->done) {
      it->thread.join();
      it = firings_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brasklet::scheduler
