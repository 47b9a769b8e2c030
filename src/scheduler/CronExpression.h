// Cron expressions: parsing and the next activation time.
//
// The full form, read by CronExpression::Parse, is what the service's schedule setting accepts:
//
//   [CRON_TZ=<zone> | TZ=<zone>] <minute> <hour> <day of month> <month> <day of week>
//   [CRON_TZ=<zone> | TZ=<zone>] @yearly | @annually | @monthly | @weekly | @daily | @midnight | @hourly
//   [CRON_TZ=<zone> | TZ=<zone>] @every <duration>
//
// Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12 or JAN-DEC, day of week 0-6 (0 is Sunday) or
// SUN-SAT; names in any letter case. Each field is a comma-separated list of `*`, a value, a range a-b, each
// optionally followed by /step; `a/step` runs from a to the field's maximum; `?` is the same as `*`. When
// both day fields are restricted (neither is written as a bare `*` or `?`), a day that matches either fires;
// otherwise a day must match both. There is no seconds field. `@every` takes a duration as the configuration
// writes it (1h30m, 90s); the interval is cut to whole seconds and is at least one second, and each next run
// is that interval after the present, whatever the zone.
//
// Wall-clock times are read in the named zone, or in the process's local zone when there is no prefix. Where
// daylight saving time changes, each wall-clock minute of the schedule fires at most once:
//   - a time inside a skipped hour (02:30 on the spring-forward night in Europe/Berlin) fires once, at the
//     moment the clocks jump (03:00 new time); several such times collapse into that one firing;
//   - a time inside a repeated hour (02:30 on the fall-back night) fires on its first occurrence only
//     (02:30 summer time); the second pass through the hour fires nothing.
// An expression that names no existing day (30 February, 31 April: a day of month that none of its months has,
// the day of week left open) is refused with "schedule never fires: ...". Next() looks at most five years
// ahead and gives the zero time when nothing matches in that span (29 February from 2097 on: 2100 is no leap
// year).
//
// A CronExpression is an immutable value, safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Duration.h"
#include "core/Error.h"
#include "core/Time.h"

namespace date {
class time_zone;
}

namespace brasklet::scheduler {

class CronExpression {
 public:
  // The full form above. Errors: "empty spec string", "unrecognized descriptor: %s",
  // "expected exactly %d fields, found %d: %s", field errors naming the field and the value, and
  // "schedule never fires: ..." for a day that none of the months has.
  static Result<CronExpression> Parse(std::string_view spec);
  // Exactly the five fields (with the optional zone prefix); descriptors are refused like any other text that
  // is not five fields.
  static Result<CronExpression> ParseFiveFields(std::string_view spec);

  // The first activation strictly after `after`; the zero time when none comes within five years.
  Time Next(Time after) const;

 private:
  CronExpression() = default;

  // Bit n set: value n matches.
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t daysOfMonth_ = 0;
  std::uint16_t months_ = 0;
  std::uint8_t daysOfWeek_ = 0;
  bool dayOfMonthRestricted_ = false;
  bool dayOfWeekRestricted_ = false;
  // Positive for @every; the fields are unused then.
  Duration every_{0};
  // Null: UTC (no TZ database on this machine).
  const date::time_zone* zone_ = nullptr;

  friend Result<CronExpression> parseExpression(std::string_view spec, bool descriptors);
  bool dayMatches(unsigned dayOfMonth, unsigned dayOfWeek) const;
  bool someDayExists() const;
  Time nextOnFields(Time after) const;
};

// The next activation of a five-field expression after `now`, for showing a job's next run; the zero time
// when the expression does not parse as five fields (descriptors included). Cheap: no scheduler needed.
Time GetNextRunOnSchedule(std::string_view spec, const Clock& clock = SystemClock::Instance());

}  // namespace brasklet::scheduler
