#include "core/Time.h"

#include "core/TimeZone.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace brasklet {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds since the epoch and the nanoseconds past them. Done on the counts: chrono's floor compares
// in nanoseconds, and the floored second of the earliest times lies below what nanoseconds reach.
struct SplitTime {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 to 999999999
};

SplitTime split(Time t) {
  const std::int64_t count = t.time_since_epoch().count();
  SplitTime out{count / 1'000'000'000, count % 1'000'000'000};
  if (out.nanos < 0) {
    out.nanos += 1'000'000'000;
    out.seconds -= 1;
  }
  return out;
}

std::string formatWithOffset(Time t, seconds offset, bool withFraction) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  const SplitTime parts = split(t);
  const date::sys_seconds local{seconds(parts.seconds) + offset};
  const auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> tod(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (withFraction && parts.nanos != 0) {
    std::string digits = fmt::format("{:09}", parts.nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    auto total = offset.count();
    char sign = total < 0 ? '-' : '+';
    if (total < 0) total = -total;
    out += fmt::format("{}{:02}:{:02}", sign, total / 3600, (total / 60) % 60);
  }
  return out;
}

// The TZ database loads zones lazily and is not safe for concurrent first use, so every call into it
// holds this lock. Each thread keeps the offset period it last looked up, so the logger (a lookup per
// line) takes the lock only when a period ends (a change of daylight saving time) or the zone changes.
std::mutex tzMu;

seconds offsetIn(const date::time_zone* zone, Time t) {
  if (zone == nullptr || IsZero(t)) return seconds(0);
  thread_local const date::time_zone* cachedZone = nullptr;
  thread_local date::sys_seconds cachedBegin;
  thread_local date::sys_seconds cachedEnd;
  thread_local seconds cachedOffset{0};
  const date::sys_seconds s{seconds(split(t).seconds)};
  if (zone == cachedZone && s >= cachedBegin && s < cachedEnd) return cachedOffset;
  date::sys_info info;
  {
    std::lock_guard lock(tzMu);
    info = zone->get_info(s);
  }
  cachedZone = zone;
  cachedBegin = info.begin;
  cachedEnd = info.end;
  cachedOffset = info.offset;
  return info.offset;
}


bool readDigits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return formatWithOffset(t, seconds(0), true); }

namespace {

// The TZ variable, read as the C library reads it: unset means /etc/localtime, empty means UTC, otherwise a
// zone name, optionally after a colon or as a path into the zone files. An unknown name is UTC. (The TZ
// database's own current_zone looks at /etc/localtime only, so containers given TZ would log in UTC.)
const date::time_zone* localZoneFromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return date::current_zone();
  std::string_view name(tz);
  if (name.starts_with(':')) name.remove_prefix(1);
  if (auto at = name.find("zoneinfo/"); name.starts_with('/') && at != std::string_view::npos) {
    name.remove_prefix(at + std::string_view("zoneinfo/").size());
  }
  if (name.empty()) return nullptr;
  return date::locate_zone(name);
}

}  // namespace

const date::time_zone* LocalTimeZone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    std::lock_guard lock(tzMu);
    try {
      return localZoneFromEnvironment();
    } catch (...) {
      return nullptr;  // no TZ database or an unknown zone: local is UTC
    }
  }();
  return zone;
}

const date::time_zone* LocateTimeZone(std::string_view name) {
  std::lock_guard lock(tzMu);
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

date::sys_info TimeZoneInfo(const date::time_zone* zone, date::sys_seconds t) {
  if (zone == nullptr) {
    return date::sys_info{date::sys_seconds::min(), date::sys_seconds::max(), seconds(0), std::chrono::minutes(0), "UTC"};
  }
  std::lock_guard lock(tzMu);
  return zone->get_info(t);
}

date::local_info TimeZoneInfo(const date::time_zone* zone, date::local_seconds t) {
  if (zone == nullptr) {
    date::local_info info{};
    info.result = date::local_info::unique;
    info.first = TimeZoneInfo(zone, date::sys_seconds(t.time_since_epoch()));
    return info;
  }
  std::lock_guard lock(tzMu);
  return zone->get_info(t);
}

std::string FormatRFC3339NanoLocal(Time t) { return formatWithOffset(t, offsetIn(LocalTimeZone(), t), true); }

std::string FormatRFC3339NanoIn(Time t, std::string_view zoneName) {
  return formatWithOffset(t, offsetIn(LocateTimeZone(zoneName), t), true);
}

std::string FormatRFC3339(Time t) { return formatWithOffset(t, seconds(0), false); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(s, 4, year) || !expect(s, '-') || !readDigits(s, 2, month) || !expect(s, '-') ||
      !readDigits(s, 2, day)) {
    return std::nullopt;
  }
  if (s.empty() || (s[0] != 'T' && s[0] != 't' && s[0] != ' ')) return std::nullopt;
  s.remove_prefix(1);
  if (!readDigits(s, 2, hour) || !expect(s, ':') || !readDigits(s, 2, minute) || !expect(s, ':') ||
      !readDigits(s, 2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) fraction = fraction * 10 + (i < n ? s[i] - '0' : 0);
    s.remove_prefix(n);
  }
  int offsetSeconds = 0;
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!readDigits(s, 2, oh) || !expect(s, ':') || !readDigits(s, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && fraction == 0 &&
      offsetSeconds == 0) {
    return kZeroTime;
  }
  // Only instants from 1677-09-21T00:12:43.145224193Z to 2262-04-11T23:47:16.854775807Z fit in 64-bit
  // nanoseconds (the lowest count stands for the zero time). The range is checked on the instant, so a time
  // written with an offset parses exactly when its UTC form does.
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secondsSinceEpoch =
      days * 86'400 + std::int64_t{hour} * 3'600 + std::int64_t{minute} * 60 + second - offsetSeconds;
  const __int128 count = static_cast<__int128>(secondsSinceEpoch) * 1'000'000'000 + fraction;
  if (count <= std::numeric_limits<std::int64_t>::min() || count > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return Time(nanoseconds(static_cast<std::int64_t>(count)));
}

}  // namespace brasklet
