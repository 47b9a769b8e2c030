/*
 * Parses cron expressions and computes the next instant at which they fire. Parsing strips an
 * optional time zone prefix, turns a descriptor into its five fields or an interval, and reduces
 * each field to a bit mask in which bit v stands for value v. Next then either adds the interval
 * or walks the zone's wall clock, testing days against the masks and jumping to the next set hour
 * and minute bits. A time that cannot be found comes back as kZeroTime.
 */
#include "scheduler/CronExpression.h"

#include <array>
#include <bit>
#include <optional>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "core/Text.h"
#include "core/TimeZone.h"

namespace brasklet::scheduler {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kBlanks = " \t\n\r\v\f";

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  // Names for the values from `min` on (empty when the field takes numbers only).
  const std::array<std::string_view, 12>* names;
  // How many entries of `names` count. The weekday array has 12 slots but 7 names; without this
  // limit the empty low end of "-5" would match an empty slot.
  std::size_t nameCount;
};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kWeekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// In the order the fields are written; parseExpression relies on these positions when it copies
// the masks. Sunday is 0 only, so a 7 is out of range.
constexpr std::array<FieldSpec, 5> kFields{{
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, &kMonthNames, 12},
    {"day of week", 0, 6, &kWeekdayNames, 7},
}};

// A run of several blanks separates like a single one, so no empty piece is returned.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    auto end = s.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Folds ASCII letters only, so the outcome does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

Error fieldError(const FieldSpec& field, std::string_view text, std::string_view problem) {
  return Error(fmt::format("{} field {}: {}", field.name, Quote(text), problem));
}

// Decimal digits only; long enough for any field, short enough never to overflow.
std::optional<unsigned> readNumber(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A number or, where the field has them, a name. Empty when the text is neither.
std::optional<unsigned> readValue(const FieldSpec& field, std::string_view text) {
  if (auto number = readNumber(text)) return number;
  for (std::size_t i = 0; i < field.nameCount; ++i) {
    // The position in the list is added to the field's minimum: "MAR" is 1 + 2 = 3, "TUE" is 0 + 2
    // = 2.
    if (equalsIgnoreCase(text, (*field.names)[i])) return field.min + static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// `restricted` is false only for a field left wholly open; dayMatches and someDayExists need it
// because a full mask alone does not tell "*" from "1-31".
struct ParsedField {
  std::uint64_t bits = 0;
  bool restricted = true;
};

// One comma-separated field: items of `*`/`?`, a value or a range, each with an optional /step.
Result<ParsedField> parseField(const FieldSpec& field, std::string_view text) {
  ParsedField out;
  out.restricted = !(text == "*" || text == "?");
  std::size_t start = 0;
  // `<=` gives a trailing comma one more pass: "1," yields an empty second item and is refused, as
  // is an empty text.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) return Fail(fieldError(field, text, "empty list entry"));

    std::string_view rangeText = item;
    unsigned step = 1;
    bool hasStep = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      rangeText = item.substr(0, slash);
      std::string_view stepText = item.substr(slash + 1);
      auto value = readNumber(stepText);
      if (!value) return Fail(fieldError(field, text, fmt::format("invalid step {}", Quote(stepText))));
      step = *value;
      hasStep = true;
      if (step == 0) return Fail(fieldError(field, text, "step 0 must be at least 1"));
    }

    unsigned low = 0, high = 0;
    if (rangeText == "*" || rangeText == "?") {
      low = field.min;
      high = field.max;
    } else {
      auto dash = rangeText.find('-');
      // Without a dash, `dash` is npos and the whole text is the low value.
      std::string_view lowText = rangeText.substr(0, dash);
      auto lowValue = readValue(field, lowText);
      if (!lowValue) return Fail(fieldError(field, text, fmt::format("invalid value {}", Quote(lowText))));
      low = *lowValue;
      if (dash != std::string_view::npos) {
        std::string_view highText = rangeText.substr(dash + 1);
        auto highValue = readValue(field, highText);
        if (!highValue) return Fail(fieldError(field, text, fmt::format("invalid value {}", Quote(highText))));
        high = *highValue;
      } else {
        // "5/15" runs from 5 to the end of the field.
        high = hasStep ? field.max : low;
      }
      // Must come before the bits are set: a shift by 64 or more is undefined.
      for (unsigned v : {low, high}) {
        if (v < field.min || v > field.max) {
          return Fail(fieldError(field, text, fmt::format("value {} out of range {}-{}", v, field.min, field.max)));
        }
      }
      // Ranges do not wrap round: hours "22-2" are refused and have to be written "22-23,0-2".
      if (low > high) {
        return Fail(fieldError(field, text, fmt::format("range start {} is after its end {}", low, high)));
      }
    }
    // Steps count from the low end, not from zero: minutes "5/15" set 5, 20, 35 and 50. The
    // largest step readNumber lets through cannot overflow `v`.
    for (unsigned v = low; v <= high; v += step) out.bits |= std::uint64_t(1) << v;
    if (comma == text.size()) break;
  }
  return out;
}

// The lowest set bit at or above `from`, or -1.
int nextBit(std::uint64_t bits, unsigned from) {
  // A shift by the full width would be undefined. Callers may pass one past the field's end, such
  // as hour 24, and get -1 since no such bit is set.
  if (from >= 64) return -1;
  std::uint64_t rest = bits >> from;
  if (rest == 0) return -1;
  return static_cast<int>(from) + std::countr_zero(rest);
}

// The instant a wall-clock minute of the zone stands for: a time inside a skipped hour is the moment the
// clocks jump; a time inside a repeated hour is its first occurrence.
date::sys_seconds toInstant(const date::time_zone* zone, date::local_seconds local) {
  date::local_info info = TimeZoneInfo(zone, local);
  // `first` describes the period before the jump, so its end is the jump itself: 02:30 on a day
  // when clocks go from 02:00 to 03:00 becomes 03:00.
  if (info.result == date::local_info::nonexistent) return info.first.end;
  return date::sys_seconds((local - info.first.offset).time_since_epoch());
}

// Instants of Time run from about 1678 to 2262; searches that leave that span give up.
constexpr date::sys_seconds kEarliest{date::sys_days(date::year(1700) / 1 / 1)};
// Leaves room for the search window: five years from just before this date end in 2255, still
// within the span of Time.
constexpr date::sys_seconds kLatest{date::sys_days(date::year(2250) / 1 / 1)};

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};

// Matched exactly, in lower case; the fields then go through the same parsing as a written
// expression.
constexpr std::array<Descriptor, 7> kDescriptors{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

}  // namespace

// The order matters: the zone prefix goes first, so it can stand before a descriptor as well as
// before five fields, as in "TZ=UTC @daily".
Result<CronExpression> parseExpression(std::string_view spec, bool descriptors) {
  std::string_view rest = TrimSpace(spec);
  if (rest.empty()) return Fail(Error("empty spec string"));

  CronExpression expr;
  // Holds unless a prefix names another zone.
  expr.zone_ = LocalTimeZone();
  for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
    if (!rest.starts_with(prefix)) continue;
    auto end = rest.find_first_of(kBlanks);
    // The zone name runs from the prefix to the first blank. An empty name is refused without a
    // lookup.
    std::string_view zoneName = rest.substr(prefix.size(), end == std::string_view::npos ? rest.npos : end - prefix.size());
    const date::time_zone* zone = zoneName.empty() ? nullptr : LocateTimeZone(zoneName);
    if (zone == nullptr) return Fail(Errorf("unknown time zone {} in {}", Quote(zoneName), Quote(spec)));
    expr.zone_ = zone;
    rest = end == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(end));
    if (rest.empty()) return Fail(Error("empty spec string"));
    break;
  }

  if (descriptors && rest.starts_with('@')) {
    constexpr std::string_view kEvery = "@every";
    // A blank must follow the word: "@every5m" and a bare "@every" fall through to the descriptor
    // search and are reported as unrecognized.
    if (rest.starts_with(kEvery) && rest.size() > kEvery.size() && kBlanks.find(rest[kEvery.size()]) != rest.npos) {
      std::string_view durationText = TrimSpace(rest.substr(kEvery.size()));
      auto every = ParseDuration(durationText);
      if (!every) return Fail(Errorf("failed to parse duration in {}: {}", Quote(rest), Quote(durationText)));
      if (every->count() <= 0) return Fail(Errorf("@every needs a positive duration, got {}", Quote(durationText)));
      // Whole seconds, at least one: 1.5 s becomes 1 s and 300 ms becomes 1 s instead of 0. Next
      // takes a positive `every_` as the sign of an interval, so it must not round down to zero.
      expr.every_ = std::max<Duration>(std::chrono::floor<seconds>(*every), seconds(1));
      return expr;
    }
    const Descriptor* found = nullptr;
    for (const auto& d : kDescriptors) {
      if (rest == d.name) found = &d;
    }
    if (found == nullptr) return Fail(Errorf("unrecognized descriptor: {}", rest));
    rest = found->fields;
  }

  auto fields = splitBlanks(rest);
  if (fields.size() != kFields.size()) {
    return Fail(Errorf("expected exactly {} fields, found {}: {}", kFields.size(), fields.size(), rest));
  }
  std::array<ParsedField, 5> parsed;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto field = parseField(kFields[i], fields[i]);
    if (!field) return Fail(field.error());
    parsed[i] = *field;
  }
  expr.minutes_ = parsed[0].bits;
  // The narrower types hold the highest bit of each field: 23 for hours, 31 for days, 12 for
  // months, 6 for weekdays.
  expr.hours_ = static_cast<std::uint32_t>(parsed[1].bits);
  expr.daysOfMonth_ = static_cast<std::uint32_t>(parsed[2].bits);
  expr.months_ = static_cast<std::uint16_t>(parsed[3].bits);
  expr.daysOfWeek_ = static_cast<std::uint8_t>(parsed[4].bits);
  expr.dayOfMonthRestricted_ = parsed[2].restricted;
  expr.dayOfWeekRestricted_ = parsed[4].restricted;
  // Runs last because it reads the masks and flags set just above.
  if (!expr.someDayExists()) {
    return Fail(Errorf("schedule never fires: day of month {} does not occur in month {}", Quote(fields[2]),
                       Quote(fields[3])));
  }
  return expr;
}

Result<CronExpression> CronExpression::Parse(std::string_view spec) { return parseExpression(spec, true); }

// With descriptors off, "@daily" is split like any other text and fails as one field where five
// are expected. A zone prefix is still accepted.
Result<CronExpression> CronExpression::ParseFiveFields(std::string_view spec) { return parseExpression(spec, false); }

// A day of the month that only matches by itself (the day of week left open) must exist in one of the months:
// "30 2" or "31 4" names no day of any year, and Next would search in vain for ever.
bool CronExpression::someDayExists() const {
  if (!dayOfMonthRestricted_ || dayOfWeekRestricted_) return true;
  // Indexed by month number, so slot 0 is unused. February has 29 so that "29 2" is accepted.
  constexpr std::array<unsigned, 13> kLongest{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (unsigned month = 1; month <= 12; ++month) {
    if (!((months_ >> month) & 1U)) continue;
    // Keeps the bits up to the month's longest day: for April the mask covers bits 0 to 30, which
    // leaves out 31. The shift reaches 32 in long months, hence the 64-bit one.
    if ((daysOfMonth_ & ((std::uint64_t(1) << (kLongest[month] + 1)) - 1)) != 0) return true;
  }
  return false;
}

bool CronExpression::dayMatches(unsigned dayOfMonth, unsigned dayOfWeek) const {
  bool dom = (daysOfMonth_ >> dayOfMonth) & 1U;
  bool dow = (daysOfWeek_ >> dayOfWeek) & 1U;
  // With both day fields restricted either one is enough: "0 0 13 * 5" fires on every 13th and on
  // every Friday. Otherwise the open field has all its bits set and the "and" leaves the decision
  // to the other.
  if (dayOfMonthRestricted_ && dayOfWeekRestricted_) return dom || dow;
  return dom && dow;
}

Time CronExpression::Next(Time after) const {
  // A zero time means "none" both ways: it is returned for a zero input and when no next time is
  // found.
  if (IsZero(after)) return kZeroTime;
  if (every_.count() > 0) {
    // Fractions are dropped first: 10:00:00.7 with 5 s gives 10:00:05. As the interval is at least
    // one second, the result is still later than `after`.
    auto next = std::chrono::floor<seconds>(after) + every_;
    if (next > Time(kLatest.time_since_epoch())) return kZeroTime;
    return next;
  }
  return nextOnFields(after);
}

// Walks the zone's wall clock day by day from the minute after `after`, jumping over months, days, hours and
// minutes that cannot match, and takes the first wall-clock minute whose instant lies after `after`.
// Comparing instants rather than wall-clock times is what keeps a repeated hour from firing twice: its
// second pass maps back to the first, which is not after the present.
Time CronExpression::nextOnFields(Time after) const {
  auto afterSeconds = std::chrono::floor<seconds>(after);
  if (afterSeconds < kEarliest || afterSeconds >= kLatest) return kZeroTime;
  auto offset = TimeZoneInfo(zone_, afterSeconds).offset;
  // Starts at the next whole minute, so both 10:07:00 and 10:07:30 begin the search at 10:08 and a
  // minute that has just fired is not returned again.
  auto startLocal = date::floor<minutes>(date::local_seconds(afterSeconds.time_since_epoch()) + offset) + minutes(1);

  date::local_days day = date::floor<date::days>(startLocal);
  unsigned minuteOfDay = static_cast<unsigned>((startLocal - day).count());
  const date::year_month_day startDate(day);
  // Ends the search five years on. The first of the month is used because it exists in every year,
  // while a start on 29 February would not.
  const date::local_days lastDay{date::year_month_day(startDate.year() + date::years(5), startDate.month(),
                                                      date::day(1))};

  while (day < lastDay) {
    date::year_month_day ymd(day);
    if (!((months_ >> static_cast<unsigned>(ymd.month())) & 1U)) {
      // Goes to the first of the month before adding one, since 31 January plus a month is no
      // date. December carries over into the next year. The new day is searched from midnight.
      day = date::local_days(date::year_month_day(ymd.year() / ymd.month() / 1) + date::months(1));
      minuteOfDay = 0;
      continue;
    }
    // c_encoding counts from Sunday as 0, the same numbering as the weekday field.
    if (!dayMatches(static_cast<unsigned>(ymd.day()), date::weekday(day).c_encoding())) {
      day += date::days(1);
      minuteOfDay = 0;
      continue;
    }
    unsigned hour = minuteOfDay / 60;
    unsigned minute = minuteOfDay % 60;
    int h = nextBit(hours_, hour);
    // The first minute of the hour is right when a later hour is chosen; only the current hour has
    // to look from the present minute on.
    int m = nextBit(minutes_, 0);
    if (h == static_cast<int>(hour)) {
      m = nextBit(minutes_, minute);
      // The current hour has no minute left: for minutes 15,45 and hours 9,17 at 09:50, the search
      // moves to 17 and restarts at minute 15.
      if (m < 0) {
        h = nextBit(hours_, hour + 1);
        m = nextBit(minutes_, 0);
      }
    }
    if (h < 0 || m < 0) {
      day += date::days(1);
      minuteOfDay = 0;
      continue;
    }
    auto local = date::local_seconds(day) + std::chrono::hours(h) + minutes(m);
    auto instant = toInstant(zone_, local);
    // In the second pass of a repeated hour, at 02:10, a candidate of 02:30 maps to the first
    // pass, which is already over; it is rejected and the walk goes on from 02:31.
    if (Time(instant.time_since_epoch()) > after) return Time(instant.time_since_epoch());
    minuteOfDay = static_cast<unsigned>(h) * 60 + static_cast<unsigned>(m) + 1;
    // After 23:59 the count is 1440, which would read as hour 24, so the walk moves on to the next
    // day's midnight.
    if (minuteOfDay >= 24 * 60) {
      day += date::days(1);
      minuteOfDay = 0;
    }
  }
  return kZeroTime;
}

// Returns kZeroTime both for a spec that does not parse and for one without a next time; callers
// cannot tell the two apart. Descriptors such as "@daily" count as not parsing here.
Time GetNextRunOnSchedule(std::string_view spec, const Clock& clock) {
  auto expr = CronExpression::ParseFiveFields(spec);
  if (!expr) return kZeroTime;
  return expr->Next(clock.Now());
}

}  // namespace brasklet::scheduler
