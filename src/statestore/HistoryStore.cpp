/*
 * Answers each history question with success and an empty or zero value and looks at none of its
 * arguments, so a store without run history need not override these methods.
 */
#include "statestore/HistoryStore.h"

namespace brasklet::statestore {

Result<std::vector<records::RunHistoryEntry>> HistoryStore::GetProjectHistory(const Context&,
                                                                              const RenovateJobIdentifier&,
                                                                              std::string_view, int, std::int64_t) {
  return std::vector<records::RunHistoryEntry>{};
}

// The range is not checked: even a `from` later than `to` gets a default-constructed summary.
Result<records::HistorySummary> HistoryStore::GetHistorySummary(const Context&, const RenovateJobIdentifier&, Time,
                                                                Time) {
  return records::HistorySummary{};
}

Result<std::int64_t> HistoryStore::PruneHistory(const Context&, Time) { return std::int64_t{0}; }

Result<std::vector<records::StaleCount>> HistoryStore::CountStaleProjects(const Context&, Time) {
  return std::vector<records::StaleCount>{};
}

}  // namespace brasklet::statestore
