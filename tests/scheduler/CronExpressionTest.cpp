#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/Time.h"
#include "scheduler/CronExpression.h"
#include "scheduler/Scheduler.h"
#include "support/ManualClock.h"

namespace brasklet::scheduler {
namespace {

Time at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(kZeroTime);
}

std::string text(Time t) { return IsZero(t) ? "zero" : FormatRFC3339Nano(t); }

struct NextCase {
  const char* spec;
  const char* from;
  const char* want;  // nullptr: no next run
};

// Times carry the zone's offset so that each row reads as the wall clock of its zone.
const NextCase kNextCases[] = {
    // Month ends, leap days, year ends.
    {"CRON_TZ=UTC 0 0 1 * *", "2026-01-31T12:00:00Z", "2026-02-01T00:00:00Z"},
    {"CRON_TZ=UTC 0 12 31 * *", "2026-04-15T00:00:00Z", "2026-05-31T12:00:00Z"},
    {"CRON_TZ=UTC 0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 29 2 *", "2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"},
    {"CRON_TZ=UTC 59 23 31 12 *", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"},
    // A day that only some of the months have fires in those; with the day of week restricted too, either fires.
    {"CRON_TZ=UTC 0 0 31 2,3 *", "2026-01-01T00:00:00Z", "2026-03-31T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 30 2 1", "2026-01-01T00:00:00Z", "2026-02-02T00:00:00Z"},
    // Strictly after: a time that is itself a firing gives the following one; seconds are dropped.
    {"CRON_TZ=UTC */5 * * * *", "2026-01-05T10:05:00Z", "2026-01-05T10:10:00Z"},
    {"CRON_TZ=UTC */5 * * * *", "2026-01-05T10:04:59.999Z", "2026-01-05T10:05:00Z"},
    // Day of month and day of week: both restricted fire on either; one `*` or `?` leaves only the other.
    {"CRON_TZ=UTC 0 0 13 * 5", "2026-02-01T00:00:00Z", "2026-02-06T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 10 * 5", "2026-03-07T00:00:00Z", "2026-03-10T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 1-31 * 5", "2026-03-07T00:00:00Z", "2026-03-08T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 * * 5", "2026-03-07T00:00:00Z", "2026-03-13T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 ? * FRI", "2026-03-07T00:00:00Z", "2026-03-13T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 15 * ?", "2026-03-07T00:00:00Z", "2026-03-15T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 29 2 1", "2028-02-27T12:00:00Z", "2028-02-28T00:00:00Z"},
    {"CRON_TZ=UTC 0 0 29 2 1", "2028-02-28T00:00:00Z", "2028-02-29T00:00:00Z"},
    {"CRON_TZ=UTC 0 9 * * 0", "2026-01-03T10:00:00Z", "2026-01-04T09:00:00Z"},
    {"CRON_TZ=UTC 0 9 * * MON-FRI", "2026-01-03T10:00:00Z", "2026-01-05T09:00:00Z"},
    // Steps, ranges, lists, names in any case.
    {"CRON_TZ=UTC */15 9-17/4 * * *", "2026-01-05T13:50:00Z", "2026-01-05T17:00:00Z"},
    {"CRON_TZ=UTC */15 9-17/4 * * *", "2026-01-05T17:46:00Z", "2026-01-06T09:00:00Z"},
    {"CRON_TZ=UTC 5/20 * * * *", "2026-01-05T10:46:00Z", "2026-01-05T11:05:00Z"},
    {"CRON_TZ=UTC 0,30 8,20 * * *", "2026-01-05T08:31:00Z", "2026-01-05T20:00:00Z"},
    {"CRON_TZ=UTC 0 6 * JAN,jul sun", "2026-02-01T00:00:00Z", "2026-07-05T06:00:00Z"},
    {"CRON_TZ=UTC 0 0 1 */5 *", "2026-02-01T00:00:00Z", "2026-06-01T00:00:00Z"},
    {"  TZ=UTC   0  0  1  1  *  ", "2026-02-01T00:00:00Z", "2027-01-01T00:00:00Z"},
    // Descriptors.
    {"CRON_TZ=UTC @yearly", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
    {"CRON_TZ=UTC @annually", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
    {"CRON_TZ=UTC @monthly", "2026-06-01T00:00:00Z", "2026-07-01T00:00:00Z"},
    {"CRON_TZ=UTC @weekly", "2026-01-05T12:00:00Z", "2026-01-11T00:00:00Z"},
    {"CRON_TZ=UTC @daily", "2026-01-05T12:00:00Z", "2026-01-06T00:00:00Z"},
    {"CRON_TZ=UTC @midnight", "2026-01-05T12:00:00Z", "2026-01-06T00:00:00Z"},
    {"CRON_TZ=UTC @hourly", "2026-01-05T12:00:00Z", "2026-01-05T13:00:00Z"},
    {"CRON_TZ=Asia/Tokyo @daily", "2026-01-05T12:00:00Z", "2026-01-05T15:00:00Z"},
    // @every: whole seconds after the present, at least one second.
    {"@every 1h30m", "2026-01-05T10:00:00.7Z", "2026-01-05T11:30:00Z"},
    {"@every 90s", "2026-01-05T10:00:00Z", "2026-01-05T10:01:30Z"},
    {"@every 1.5s", "2026-01-05T10:00:00Z", "2026-01-05T10:00:01Z"},
    {"@every 300ms", "2026-01-05T10:00:00.2Z", "2026-01-05T10:00:01Z"},
    {"TZ=Europe/Berlin @every 2h", "2026-03-29T00:30:00Z", "2026-03-29T02:30:00Z"},
    // A named zone.
    {"TZ=Asia/Tokyo 0 9 * * *", "2026-01-01T09:30:00+09:00", "2026-01-02T09:00:00+09:00"},
    // Spring forward in Berlin (02:00 CET -> 03:00 CEST): a time in the skipped hour fires once, at the jump.
    {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-03-28T12:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"},
    {"CRON_TZ=Europe/Berlin */15 * * * *", "2026-03-29T01:45:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"CRON_TZ=Europe/Berlin */15 * * * *", "2026-03-29T03:00:00+02:00", "2026-03-29T03:15:00+02:00"},
    {"CRON_TZ=Europe/Berlin 0 * * * *", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"CRON_TZ=Europe/Berlin 0 * * * *", "2026-03-29T03:00:00+02:00", "2026-03-29T04:00:00+02:00"},
    // Fall back in Berlin (03:00 CEST -> 02:00 CET): a time in the repeated hour fires on its first pass only.
    {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-10-25T02:00:00+02:00", "2026-10-25T02:30:00+02:00"},
    {"CRON_TZ=Europe/Berlin 30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
    {"CRON_TZ=Europe/Berlin 45 2 * * *", "2026-10-25T02:10:00+01:00", "2026-10-26T02:45:00+01:00"},
    {"CRON_TZ=Europe/Berlin 0 * * * *", "2026-10-25T02:00:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"CRON_TZ=Europe/Berlin */20 * * * *", "2026-10-25T02:40:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"CRON_TZ=Europe/Berlin */20 * * * *", "2026-10-25T02:20:00+01:00", "2026-10-25T03:00:00+01:00"},
    // New York: spring forward 02:00 EST -> 03:00 EDT, fall back 02:00 EDT -> 01:00 EST.
    {"CRON_TZ=America/New_York 0 2 * * *", "2026-03-07T12:00:00-05:00", "2026-03-08T03:00:00-04:00"},
    {"CRON_TZ=America/New_York 0 2 * * *", "2026-03-08T03:00:00-04:00", "2026-03-09T02:00:00-04:00"},
    {"TZ=America/New_York 30 1 * * *", "2026-11-01T00:00:00-04:00", "2026-11-01T01:30:00-04:00"},
    {"TZ=America/New_York 30 1 * * *", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"},
    {"TZ=America/New_York 30 1 * * *", "2026-11-01T01:10:00-05:00", "2026-11-02T01:30:00-05:00"},
    // Beyond five years nothing is searched: the loop always ends.
    {"CRON_TZ=UTC 0 0 29 2 *", "2097-03-01T00:00:00Z", nullptr},
};

TEST(CronExpression, NextRunTable) {
  for (const auto& c : kNextCases) {
    auto expr = CronExpression::Parse(c.spec);
    ASSERT_TRUE(expr.has_value()) << c.spec << ": " << expr.error().Text();
    Time want = c.want == nullptr ? kZeroTime : at(c.want);
    EXPECT_EQ(text(expr->Next(at(c.from))), text(want)) << c.spec << " from " << c.from;
  }
}

struct ErrorCase {
  const char* spec;
  const char* error;
  bool fiveFields = false;  // read with the plain five-field parser
};

const ErrorCase kErrorCases[] = {
    {"", "empty spec string"},
    {" \t ", "empty spec string"},
    {"CRON_TZ=UTC", "empty spec string"},
    {"@fortnightly", "unrecognized descriptor: @fortnightly"},
    {"@every", "unrecognized descriptor: @every"},
    {"@daily 3", "unrecognized descriptor: @daily 3"},
    {"@every soon", "failed to parse duration in \"@every soon\": \"soon\""},
    {"@every -1h", "@every needs a positive duration, got \"-1h\""},
    {"@every 0s", "@every needs a positive duration, got \"0s\""},
    {"0 0 3 * * *", "expected exactly 5 fields, found 6: 0 0 3 * * *"},
    {"0 0 *", "expected exactly 5 fields, found 3: 0 0 *"},
    {"CRON_TZ=UTC 0 0", "expected exactly 5 fields, found 2: 0 0"},
    {"@daily", "expected exactly 5 fields, found 1: @daily", true},
    {"@every 1h", "expected exactly 5 fields, found 2: @every 1h", true},
    {"CRON_TZ=Mars/Olympus 0 0 * * *", "unknown time zone \"Mars/Olympus\" in \"CRON_TZ=Mars/Olympus 0 0 * * *\""},
    {"TZ= 0 0 * * *", "unknown time zone \"\" in \"TZ= 0 0 * * *\""},
    {"60 * * * *", "minute field \"60\": value 60 out of range 0-59"},
    {"* 24 * * *", "hour field \"24\": value 24 out of range 0-23"},
    {"* * 0 * *", "day of month field \"0\": value 0 out of range 1-31"},
    {"* * 32 * *", "day of month field \"32\": value 32 out of range 1-31"},
    {"* * * 13 *", "month field \"13\": value 13 out of range 1-12"},
    {"* * * * 7", "day of week field \"7\": value 7 out of range 0-6"},
    {"* * * FOO *", "month field \"FOO\": invalid value \"FOO\""},
    {"* * * * MON-FUN", "day of week field \"MON-FUN\": invalid value \"FUN\""},
    {"* * * * MONDAY", "day of week field \"MONDAY\": invalid value \"MONDAY\""},
    {"*/0 * * * *", "minute field \"*/0\": step 0 must be at least 1"},
    {"*/x * * * *", "minute field \"*/x\": invalid step \"x\""},
    {"1-5/ * * * *", "minute field \"1-5/\": invalid step \"\""},
    {"5-2 * * * *", "minute field \"5-2\": range start 5 is after its end 2"},
    {"1,,2 * * * *", "minute field \"1,,2\": empty list entry"},
    {"1, * * * *", "minute field \"1,\": empty list entry"},
    {"-5 * * * *", "minute field \"-5\": invalid value \"\""},
    {"*-5 * * * *", "minute field \"*-5\": invalid value \"*\""},
    {"99999999999 * * * *", "minute field \"99999999999\": invalid value \"99999999999\""},
    {"* * * JAN-DEC/13x *", "month field \"JAN-DEC/13x\": invalid step \"13x\""},
    // Days that no month of the schedule has: accepted, they would never fire.
    {"0 0 30 2 *", "schedule never fires: day of month \"30\" does not occur in month \"2\""},
    {"CRON_TZ=UTC 0 0 31 4 ?", "schedule never fires: day of month \"31\" does not occur in month \"4\""},
    {"0 0 31 4,6,9,11 *", "schedule never fires: day of month \"31\" does not occur in month \"4,6,9,11\""},
    {"0 0 30-31 FEB *", "schedule never fires: day of month \"30-31\" does not occur in month \"FEB\""},
    {"0 0 30 2 *", "schedule never fires: day of month \"30\" does not occur in month \"2\"", true},
};

TEST(CronExpression, ErrorTable) {
  for (const auto& c : kErrorCases) {
    auto expr = c.fiveFields ? CronExpression::ParseFiveFields(c.spec) : CronExpression::Parse(c.spec);
    ASSERT_FALSE(expr.has_value()) << c.spec;
    EXPECT_EQ(expr.error().Text(), c.error) << c.spec;
  }
}

TEST(GetNextRunOnSchedule, FiveFieldsOnlyFromTheGivenClock) {
  testing::ManualClock clock(at("2026-01-05T10:00:00Z"));
  EXPECT_EQ(text(GetNextRunOnSchedule("CRON_TZ=UTC 0 3 * * *", clock)), "2026-01-06T03:00:00Z");
  EXPECT_EQ(text(Scheduler::GetNextRunOnSchedule("CRON_TZ=UTC */7 * * * *", clock)), "2026-01-05T10:07:00Z");
  for (const char* refused : {"@daily", "@hourly", "@every 1h", "0 0 3 * * *", "", "61 * * * *"}) {
    EXPECT_TRUE(IsZero(GetNextRunOnSchedule(refused, clock))) << refused;
  }
}

TEST(GetNextRunOnSchedule, ReadsTheLocalZone) {
  // 03:00 every day is the next 03:00 on the local wall clock, within a day (and a changed hour) from now.
  Time now = Now();
  Time next = GetNextRunOnSchedule("0 3 * * *");
  ASSERT_FALSE(IsZero(next));
  EXPECT_GT(next, now);
  EXPECT_LE(next - now, std::chrono::hours(25));
  EXPECT_NE(FormatRFC3339NanoLocal(next).find("T03:00:00"), std::string::npos) << FormatRFC3339NanoLocal(next);
}

TEST(GetNextRunOnSchedule, LocalZoneFollowsTZ) {
  // The local zone is read once per process, so this runs in a process of its own (scheduler_local_zone_tz).
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || std::string_view(tz) != "Asia/Tokyo") GTEST_SKIP() << "needs TZ=Asia/Tokyo";
  testing::ManualClock clock(at("2026-01-05T10:00:00Z"));
  EXPECT_EQ(text(GetNextRunOnSchedule("0 3 * * *", clock)), "2026-01-05T18:00:00Z");
  EXPECT_EQ(FormatRFC3339NanoLocal(at("2026-01-05T10:00:00Z")), "2026-01-05T19:00:00+09:00");
}

}  // namespace
}  // namespace brasklet::scheduler
