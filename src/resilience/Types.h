// The value sets of the resilience manager, shared with the executor and the dispatchers.
#pragma once

#include "core/StringValue.h"

namespace brasklet::resilience {

struct StateTag {};
// Breaker state: "closed" lets dispatch through, "open" holds automatic dispatch back.
using State = StringValue<StateTag>;
inline const State StateClosed{"closed"};
inline const State StateOpen{"open"};

struct SourceTag {};
// Who asks for a dispatch or caused a run.
using Source = StringValue<SourceTag>;
inline const Source SourceCron{"cron"};
inline const Source SourceWebhook{"webhook"};
inline const Source SourceManual{"manual"};

struct OutcomeTag {};
// Result of one run as the executor classifies it.
using Outcome = StringValue<OutcomeTag>;
inline const Outcome OutcomeSuccess{"success"};
inline const Outcome OutcomeRapidFailure{"rapid_failure"};
inline const Outcome OutcomeSlowFailure{"slow_failure"};

}  // namespace brasklet::resilience
