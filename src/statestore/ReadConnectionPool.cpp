/*
 * Lends connections through a cycle: an acquire call reaches take, which pops an idle connection
 * or opens one, and the lease's destructor hands it back through release. The count of open
 * connections, not the idle list, enforces the maximum. Leases keep a plain pointer to the pool,
 * so the pool must outlive them.
 */
#include "statestore/ReadConnectionPool.h"

namespace brasklet::statestore {

// A moved-from lease has a null connection and returns nothing, so each connection comes back
// once.
ReadConnectionPool::Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

ReadConnectionPool::ReadConnectionPool(std::string path, std::size_t maxOpen, SqliteConnection first)
    : path_(std::move(path)), maxOpen_(maxOpen < 1 ? 1 : maxOpen) {
  idle_.push_back(std::make_unique<SqliteConnection>(std::move(first)));
  open_ = 1;
}

ReadConnectionPool::ReadConnectionPool(std::string path, std::size_t maxOpen)
    : path_(std::move(path)), maxOpen_(maxOpen < 1 ? 1 : maxOpen) {}

ReadConnectionPool::~ReadConnectionPool() { (void)Close(); }

Result<ReadConnectionPool::Lease> ReadConnectionPool::Acquire() {
  std::unique_lock lock(mu_);
  // Closing also ends the wait; take then turns it into an error.
  available_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < maxOpen_; });
  return take(lock);
}

Result<std::optional<ReadConnectionPool::Lease>> ReadConnectionPool::TryAcquire() {
  std::unique_lock lock(mu_);
  // A closed pool goes on to take, so the caller gets an error and not the empty answer.
  if (!closed_ && idle_.empty() && open_ >= maxOpen_) return std::optional<Lease>();
  auto lease = take(lock);
  if (!lease) return Fail(lease.error());
  return std::optional<Lease>(std::move(*lease));
}

Result<ReadConnectionPool::Lease> ReadConnectionPool::take(std::unique_lock<std::mutex>& lock) {
  if (closed_) return Fail(Error("sql: database is closed"));
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  // The slot is claimed before unlocking: with a maximum of 2 and one open, a second caller raises
  // the count to 2, and a third waits even while that open is in progress.
  ++open_;
  lock.unlock();
  // Opening touches the file system, so it happens outside the lock.
  auto conn = SqliteConnection::Open(path_, SqliteConnection::Mode::ReadOnly);
  if (!conn) {
    std::lock_guard relock(mu_);
    // A failed open gives its slot back and wakes one waiter, which may then try to open.
    --open_;
    available_.notify_one();
    return Fail(conn.error());
  }
  return Lease(this, std::make_unique<SqliteConnection>(std::move(*conn)));
}

void ReadConnectionPool::release(std::unique_ptr<SqliteConnection> conn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    (void)conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  available_.notify_one();
}

Status ReadConnectionPool::Close() {
  std::vector<std::unique_ptr<SqliteConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Leases still out, and opens in progress, stay counted until release takes them back.
    open_ -= idle.size();
  }
  available_.notify_all();
  Status first;
  for (auto& conn : idle) {
    auto st = conn->Close();
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace brasklet::statestore
