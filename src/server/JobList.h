// The job list answer, written straight into one text: the UI reads it on every refresh, for jobs of many
// thousand projects, so it is built without a JSON tree and without a second pass: strings are escaped the
// HTML-safe way as they are written, and the text goes to the writer as it is.
//
// The stored result columns already hold JSON. A column whose text is exactly what encoding its record
// would give (the canonical form this service writes) is copied as it is; any other text is read and
// encoded again, and one that does not read is left out, as the store's own listing does. Either way the
// answer is byte for byte what encoding the records gives. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/Records.h"
#include "core/Time.h"
#include "statestore/RenovateJobManager.h"

namespace brasklet::server {

// True when the text is the canonical encoding of a pull-request activity or log issue record.
bool isCanonicalPRActivity(std::string_view text);
bool isCanonicalLogIssues(std::string_view text);

// Appends one RenovateJobInfo object, HTML-safe (see http::AppendHTMLSafe) as it is written.
void AppendJobInfo(std::string& out, const statestore::RenovateJobRaw& job, Time nextSchedule,
                   const records::DebugModeInfo& debugMode, const std::optional<statestore::DiscoveryStatus>& discovery);

// The debug mode a job shows: the service's RENOVATE_LOG_LEVEL when set, else the job's own option (on when
// the job has no options).
records::DebugModeInfo buildDebugModeInfo(const std::optional<records::RenovateExecutionOptions>& options);

}  // namespace brasklet::server
