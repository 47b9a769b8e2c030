/*
 * Checks the text forms of durations and instants in both directions. Most tests are tables that
 * compare the written text, the parsed value or both. Durations and times count nanoseconds in 64
 * bits, so the rows at the ends of that range matter as much as the everyday ones. One test
 * formats and parses from several threads, because time zones are loaded on first use.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/Duration.h"
#include "core/Time.h"

namespace brasklet {
namespace {

using namespace std::chrono;

// From one second up the text uses h, m and s, keeping zero parts after the first unit; below that
// it takes one of ms, µs or ns with a fraction. The bytes C2 B5 are the micro sign in UTF-8. The
// minimum is one nanosecond further from zero than the maximum, so it cannot be written by
// negating it first.
TEST(DurationText, CanonicalForms) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {hours(24), "24h0m0s"},
      {minutes(5), "5m0s"},
      {minutes(2) + seconds(5), "2m5s"},
      {seconds(30), "30s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'234'567), "1.234567ms"},
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30) + milliseconds(500), "1h30m0.5s"},
      {-(minutes(1) + seconds(30)), "-1m30s"},
      {-nanoseconds(5), "-5ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

// A unit is required except for "0", so "300" is refused. Digits may be missing on one side of the
// point but not on both.
TEST(DurationText, ParsesWhatItWritesAndCommonInput) {
  struct Case {
    const char* text;
    // Empty for text that must be refused, which keeps a refusal apart from a duration of zero.
    std::optional<Duration> want;
  } cases[] = {
      {"0", Duration::zero()},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"24h0m0s", hours(24)},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
      {"300", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {"1h 30m", std::nullopt},
      {"9999999999h", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
  };
  // The last row is one nanosecond above the maximum, yet the same magnitude with a minus is the
  // valid minimum, so the range check has to know the sign.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

// Each text is also parsed back, so writer and reader are held to the same form. The zero time is
// written as year 1, while a default-made Time is the Unix epoch.
TEST(TimeText, RFC3339NanoDropsTrailingZeros) {
  Time base = sys_days(2026y / 12 / 16) + hours(9) + minutes(5) + seconds(7);
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {base, "2026-12-16T09:05:07Z"},
      {base + milliseconds(120), "2026-12-16T09:05:07.12Z"},
      {base + nanoseconds(1), "2026-12-16T09:05:07.000000001Z"},
      {base + nanoseconds(123456789), "2026-12-16T09:05:07.123456789Z"},
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    EXPECT_EQ(ParseRFC3339(c.text), c.t) << c.text;
  }
  // The form without fractions cuts and does not round: 999 ms still reads as second 07.
  EXPECT_EQ(FormatRFC3339(base + milliseconds(999)), "2026-12-16T09:05:07Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(TimeText, ZonesAndOffsets) {
  Time base = sys_days(2026y / 7 / 1) + hours(12);
  // Summer time counts in July: Stockholm is two hours ahead of UTC and New York four behind.
  EXPECT_EQ(FormatRFC3339NanoIn(base, "Europe/Stockholm"), "2026-07-01T14:00:00+02:00");
  EXPECT_EQ(FormatRFC3339NanoIn(base, "America/New_York"), "2026-07-01T08:00:00-04:00");
  EXPECT_EQ(FormatRFC3339NanoIn(base, "UTC"), "2026-07-01T12:00:00Z");
  EXPECT_EQ(ParseRFC3339("2026-07-01T14:00:00+02:00"), base);
  // The offset is taken off the written time: 08:00:00.5 minus -04:00 is 12:00:00.5 UTC.
  EXPECT_EQ(ParseRFC3339("2026-07-01T08:00:00.5-04:00"), base + milliseconds(500));
}

TEST(TimeText, ZonesFromManyThreadsAtOnce) {
  // The first use of a zone loads it; several threads doing that at once must agree (run under TSan too).
  Time summer = sys_days(2026y / 7 / 1) + hours(12);
  // Two dates half a year apart make Sydney switch between +11:00 and +10:00, while Tokyo stays at
  // +09:00.
  Time winter = sys_days(2026y / 1 / 1) + hours(12);
  // Declared after the two times, so it is destroyed first; its threads are joined before the
  // values they refer to go away.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const char* zone = i % 2 == 0 ? "Asia/Tokyo" : "Australia/Sydney";
      for (int n = 0; n < 50; ++n) {
        std::string s = FormatRFC3339NanoIn(n % 2 == 0 ? summer : winter, zone);
        EXPECT_EQ(ParseRFC3339(s), n % 2 == 0 ? summer : winter) << s;
        (void)FormatRFC3339NanoLocal(summer);
      }
    });
  }
}

TEST(TimeText, EdgesOfTheNanosecondRange) {
  // The lowest count is the zero time; every other count is an instant that writes and reads back.
  const Time earliest = kZeroTime + nanoseconds(1);
  const Time latest = Time::max();
  EXPECT_EQ(FormatRFC3339Nano(earliest), "1677-09-21T00:12:43.145224193Z");
  // Before 1970 the count is negative, so dropping the fraction must go to the earlier second.
  // Cutting towards zero would give 44.
  EXPECT_EQ(FormatRFC3339(earliest), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatRFC3339Nano(latest), "2262-04-11T23:47:16.854775807Z");
  // The local time lies past the largest Time, so adding nine hours to the nanosecond count would
  // overflow.
  EXPECT_EQ(FormatRFC3339NanoIn(latest, "Asia/Tokyo"), "2262-04-12T08:47:16.854775807+09:00");
  EXPECT_EQ(ParseRFC3339("1677-09-21T00:12:43.145224193Z"), earliest);
  EXPECT_EQ(ParseRFC3339("2262-04-11T23:47:16.854775807Z"), latest);
  // The first text is exactly the count reserved for the zero time, so it must not parse as an
  // instant.
  for (const char* outside : {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z",
                              "2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(outside).has_value()) << outside;
  }
  // The range is the instant's, not the written year's: both texts name the same instant.
  const auto withOffset = ParseRFC3339("1678-01-01T00:00:00+23:59");
  ASSERT_TRUE(withOffset.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*withOffset), "1677-12-31T00:01:00Z");
  EXPECT_EQ(ParseRFC3339("1677-12-31T00:01:00Z"), withOffset);
}

// Covers impossible dates and hours, a missing time or zone, a point without digits and text after
// the zone.
TEST(TimeText, RejectsMalformed) {
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-01", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00.Z", "2026-01-01T25:00:00Z", "garbage", "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brasklet
