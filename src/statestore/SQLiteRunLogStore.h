// SQLiteRunLogStore: the last run log of each project (table job_logs) on the state database.
//
// SQLiteStore owns it; it is used through RunLogStore. A stream reads the log in place on one of the
// database's log connections, within one read transaction. One that finds all of them busy, or that reads
// for longer than a read transaction may stay open, gets a copy of what is left of the log when the stream
// memory bound has room for it; otherwise it reads on in pieces, each piece in a read transaction of its own
// on one of the database's piece connections, and ends with an error once the log it began with has been
// replaced. The bound counts the copies and a fixed share for each open stream's buffers (kStreamBufferBytes
// in the source); a stream is never refused for the bound, it only reads in pieces. All members are safe from any thread. The database and the clock must
// outlive it and every stream it returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "config/Config.h"
#include "core/Time.h"
#include "statestore/Database.h"
#include "statestore/RunLogStore.h"

namespace brasklet::statestore {

// The bytes that the copies of all stored-log streams may hold at once. Safe from any thread.
class StreamMemory {
 public:
  // A share of the bound, given back when destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : held_(std::move(other.held_)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class StreamMemory;
    Hold(std::shared_ptr<std::atomic<std::int64_t>> held, std::int64_t bytes)
        : held_(std::move(held)), bytes_(bytes) {}
    // Shared with the StreamMemory: a stream closed after the store that opened it gives its share back to a
    // count that is still there.
    std::shared_ptr<std::atomic<std::int64_t>> held_;
    std::int64_t bytes_;
  };

  explicit StreamMemory(std::int64_t bound) : bound_(bound) {}

  // A hold of `bytes`, or none when it would take the holds past the bound.
  std::optional<Hold> TryHold(std::int64_t bytes);
  std::int64_t Held() const { return held_->load(); }

 private:
  const std::int64_t bound_;
  std::shared_ptr<std::atomic<std::int64_t>> held_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

class SQLiteRunLogStore final : public RunLogStore {
 public:
  // `streamMemory`: the bound of all streams' copies together; 0 or below: config::kDefaultStreamMemoryBytes.
  SQLiteRunLogStore(Database& db, const Clock& clock, std::int64_t streamMemory = config::kDefaultStreamMemoryBytes);

  Status StoreProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                          std::string_view logs) override;
  Status AppendProjectLogs(const Context& ctx, const RenovateJobIdentifier& job, std::string_view project,
                           std::string_view more) override;
  Result<std::unique_ptr<ReadCloser>> StreamLogsForProject(const Context& ctx, const RenovateJobIdentifier& job,
                                                           std::string_view project) override;

  // The bytes the streams' copies hold now.
  std::int64_t StreamMemoryHeld() const { return memory_.Held(); }

 private:
  Result<std::unique_ptr<ReadCloser>> copyOrPieces(const RenovateJobIdentifier& job, std::string_view project);

  Database& db_;
  const Clock* clock_;
  StreamMemory memory_;
};

}  // namespace brasklet::statestore
