// The queue classes of a scheduled project: who asked for its run decides how soon it starts. The class is
// kept in the project row's `priority` column while the project waits (or while a re-run is requested during
// its run) and cleared when the run starts. A higher class goes first; within a class the oldest request.
#pragma once

#include <cstdint>
#include <string_view>

namespace brasklet::records {

enum class QueueClass : std::int32_t {
  None = 0,      // not waiting
  Routine = 1,   // the cron hand-over, "run all", a newly discovered project
  Replay = 2,    // a run the breaker reset replays
  OnDemand = 3,  // a webhook, the schedule call, the trigger of one project, a breaker bypass
};

inline constexpr std::int32_t PriorityOf(QueueClass c) { return static_cast<std::int32_t>(c); }

// The class a waiting project's stored priority stands for. Rows written by hand or before classes existed
// may hold other values: above the highest class counts as on demand, below the lowest as routine.
inline constexpr QueueClass ClassOfPriority(std::int32_t priority) {
  if (priority >= PriorityOf(QueueClass::OnDemand)) return QueueClass::OnDemand;
  if (priority == PriorityOf(QueueClass::Replay)) return QueueClass::Replay;
  return QueueClass::Routine;
}

// "on_demand", "replay", "routine" (the API's queueClass and the metrics' class label); "" for None.
inline constexpr std::string_view QueueClassName(QueueClass c) {
  switch (c) {
    case QueueClass::OnDemand: return "on_demand";
    case QueueClass::Replay: return "replay";
    case QueueClass::Routine: return "routine";
    case QueueClass::None: break;
  }
  return "";
}

}  // namespace brasklet::records
