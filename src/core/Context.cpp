/*
 * Spreads the end of a context through a tree of shared states. A cancel function, the deadline
 * thread and a parent's callback finish a state through State::end, which records the reason under
 * the mutex and runs the callbacks with it released. A child stores the OnDone registration that
 * ties it to its parent, while the callback refers to the child only weakly. Deadlines wait in one
 * time-ordered map served by a single thread.
 */
#include "core/Context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brasklet {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t nextId = 1;
  // Set while callbacks run, so that unregistering from another thread can wait for them.
  std::thread::id firingThread;
  bool firing = false;
  // Keeps this context hooked to its parent; released when this context ends.
  Registration parentHook;

  void end(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      // The first end wins: a deadline passing after a cancel leaves the reason untouched.
      if (done) return;
      done = true;
      err = why;
      // The callbacks run without mu, so they can call Err on this context, as a child's hook
      // does. An OnDone arriving later sees done and runs its function itself.
      toRun.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
    Registration hook;
    {
      std::lock_guard lock(mu);
      firing = false;
      hook = std::move(parentHook);
    }
    cv.notify_all();
    // `hook` unregisters from the parent here, outside our lock.
  }
};

namespace {

// One thread for the whole process that ends contexts whose deadline has passed. It is started on first use
// and stopped and joined when the process exits normally.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::SteadyTime when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(state));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_one();
      thread_.join();
    }
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, stop, [this] { return !pending_.empty(); });
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // Wake early when a sooner deadline arrives: it becomes the new first entry.
        const auto due = first->first;
        cv_.wait_until(lock, stop, due, [this, due] { return pending_.empty() || pending_.begin()->first < due; });
        continue;
      }
      // The entry holds its context weakly, so one dropped before its deadline is skipped; for one
      // already cancelled, end returns at once.
      auto state = first->second.lock();
      pending_.erase(first);
      if (!state) continue;
      // Callbacks run inside end and may create contexts with deadlines; Add locks mu_, so holding
      // it here would deadlock.
      lock.unlock();
      state->end(Context::ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<Context::State>> pending_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace

struct CancelFunc::Impl {
  std::weak_ptr<Context::State> state;
};

void CancelFunc::operator()() const {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) state->end(Context::ErrCanceled());
}

const Error& Context::ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled", ErrorKind::Cancelled);
  return err;
}

const Error& Context::ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return err;
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->deadline = parent.Deadline();
  std::weak_ptr<State> weak = state;
  // If the parent has already ended, this runs the callback at once and the child comes back ended
  // with the parent's reason.
  auto hook = parent.OnDone([weak, parent] {
    if (auto child = weak.lock()) child->end(*parent.Err());
  });
  {
    std::lock_guard lock(state->mu);
    // A child that is already done needs no hook; it then unregisters when this function returns.
    if (!state->done) state->parentHook = std::move(hook);
  }
  return {Context(state), CancelFunc(std::make_shared<CancelFunc::Impl>(CancelFunc::Impl{state}))};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto inherited = parent.Deadline();
  // With a parent due in 5 s and 10 s asked for, the child keeps 5 s and needs no timer entry: the
  // parent's end reaches it.
  if (inherited && *inherited <= deadline) return {ctx, cancel};
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  // A zero or negative timeout that gets this far ends the context here, before the caller
  // receives it.
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx.state_->end(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Instance().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  // Zero means the context was done and fn was not moved away; it runs after the lock is released,
  // so it can use the context.
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(std::weak_ptr<void>(std::static_pointer_cast<void>(state_)), id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ == 0) return;
  // Null when the context is gone or the registration was moved from. Otherwise it keeps the state
  // alive past the unlock, even if erasing the callback drops the last other reference.
  auto locked = state_.lock();
  std::uint64_t id = std::exchange(id_, 0);
  state_.reset();
  if (!locked) return;
  auto* state = static_cast<Context::State*>(locked.get());
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id);
  // Once end has taken the callbacks, erase finds nothing, and this wait keeps a running callback
  // from outliving its registration. The firing thread must not wait: a callback that drops its
  // own registration would wait for itself.
  if (state->firing && state->firingThread != std::this_thread::get_id()) {
    state->cv.wait(lock, [state] { return !state->firing; });
  }
}

}  // namespace brasklet
