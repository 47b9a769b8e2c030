// The job list answer, written straight from the store's rows: the UI reads it on every refresh, for jobs of
// many thousand projects, so it is built without a JSON tree, without a copy of the rows and without a second
// pass: strings are escaped the HTML-safe way as they are written, and a large answer goes to the writer in
// pieces while the rows are still being read.
//
// The stored result columns already hold JSON, and the stored times RFC 3339. A column whose text is exactly
// what encoding its record would give (the canonical form this service writes) is copied as it is; any other
// text is read and encoded again, and one that does not read is left out (a time that does not read is the
// zero time), as the store's own listing does. Either way the answer is byte for byte what encoding the
// records gives. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/Records.h"
#include "core/Context.h"
#include "core/Error.h"
#include "core/Time.h"
#include "statestore/JobStore.h"

namespace brasklet::server {

// True when the text is the canonical encoding of a pull-request activity or log issue record.
bool isCanonicalPRActivity(std::string_view text);
bool isCanonicalLogIssues(std::string_view text);

// What the job list shows of a job besides its stored row: its next run from its cron expression, and its
// discovery state (read before the list, since the store holds a connection while it hands out the rows).
struct JobListExtras {
  std::function<Time(std::string_view expression)> nextSchedule;
  std::map<std::string, statestore::DiscoveryStatus, std::less<>> discovery;
};

// Takes one full piece of the job list answer; false when the answer cannot go on (the client is gone).
using JobListSink = std::function<bool(std::string&& piece)>;

// Pieces a large answer goes out in: small enough that their memory is used again from one to the next.
inline constexpr std::size_t kJobListPieceBytes = 64 * 1024;

// What the job list keeps between answers: each project's finished text by the state of its row
// (statestore::ProjectRowKey), so that a refresh copies the projects whose rows did not change instead of
// reading and writing them again. A key names one state of one row, so a text kept for it is right whichever
// process wrote the row and whenever; what is kept is the projects of the last answer written in full, about
// that answer's size. An answer works on the table it started with; the one that finished last leaves its
// own. Safe from any thread.
class JobListCache {
 public:
  struct Entry {
    std::int64_t Revision = 0;
    std::shared_ptr<const std::string> Text;
  };
  using Table = std::unordered_map<std::int64_t, Entry>;

  std::shared_ptr<const Table> Snapshot() const;
  void Keep(std::shared_ptr<const Table> table);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Table> table_ = std::make_shared<const Table>();
};

// Appends the answer, "[" RenovateJobInfo objects "]\n", HTML-safe (see http::AppendHTMLSafe) as it is written,
// straight from the store's rows (VisitRenovateJobsRaw). Without a sink the whole answer is appended to `out`.
// With one, each time `out` holds a piece of kJobListPieceBytes or more it is
// handed to the sink and `out` starts again; the rest is left in `out`. On an error (the store's, the context's
// when it ended, or a piece refused) `out` holds nothing of the answer; pieces handed over stay handed over.
// With a cache, projects whose rows it holds are copied from it, and an answer written in full leaves what it
// wrote there; the answer is the same byte for byte.
Status AppendJobList(const Context& ctx, statestore::JobStore& store, const JobListExtras& extras,
                     std::string& out, const JobListSink& sink = {}, JobListCache* cache = nullptr);

// True when the text is exactly what formatting the time it reads as gives (records::TimeText).
bool isCanonicalTimeText(std::string_view text);

// The debug mode a job shows: the service's RENOVATE_LOG_LEVEL when set, else the job's own option (on when
// the job has no options).
records::DebugModeInfo buildDebugModeInfo(const std::optional<records::RenovateExecutionOptions>& options);

}  // namespace brasklet::server
