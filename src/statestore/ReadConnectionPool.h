// A small pool of read-only connections to the state database, so that concurrent readers (HTTP requests,
// the dispatch loop) do not queue behind one another or behind the writer.
//
// Owned by SQLiteStore. Connections are opened lazily, up to a fixed maximum; a caller that finds all of them
// lent out waits for one to come back. Acquire and the lease's return are safe from any thread (guarded by
// mu_); a leased connection belongs to its lease holder alone until the lease is destroyed. After Close, new
// acquisitions fail and connections still lent out are closed when they come back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "statestore/SqliteConnection.h"

namespace brasklet::statestore {

class ReadConnectionPool {
 public:
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SqliteConnection& operator*() const { return *conn_; }
    SqliteConnection* operator->() const { return conn_.get(); }

   private:
    friend class ReadConnectionPool;
    Lease(ReadConnectionPool* pool, std::unique_ptr<SqliteConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ReadConnectionPool* pool_;
    std::unique_ptr<SqliteConnection> conn_;
  };

  // Takes over `first`, the connection the store opened to prove the file readable.
  ReadConnectionPool(std::string path, std::size_t maxOpen, SqliteConnection first);
  // A pool whose first connection is opened when it is first asked for.
  ReadConnectionPool(std::string path, std::size_t maxOpen);
  ~ReadConnectionPool();

  Result<Lease> Acquire();
  // Like Acquire, but gives up at once, with an empty answer, when every connection is lent out and no more
  // may be opened.
  Result<std::optional<Lease>> TryAcquire();
  // Closes the idle connections; returns the first close error.
  Status Close();

 private:
  void release(std::unique_ptr<SqliteConnection> conn);
  // Lends an idle connection or opens a new one; called with mu_ held in `lock`, which it may release.
  Result<Lease> take(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  const std::size_t maxOpen_;
  std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                                  // guarded by mu_: idle + lent out + being opened
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace brasklet::statestore
