// Points in time, their RFC 3339 text, and the clock seam.
//
// Time is a nanosecond system-clock time point. The zero time (Go's 0001-01-01T00:00:00Z, "no time") lies
// outside what 64-bit nanoseconds reach, so it is represented by kZeroTime and written and read as
// 0001-01-01T00:00:00Z. Pure functions, safe from any thread; the Clock implementations are too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brasklet {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, in UTC ("Z").
std::string FormatRFC3339Nano(Time t);
// The same in the process's local time zone (LocalTimeZone of core/TimeZone.h); UTC is still written "Z".
std::string FormatRFC3339NanoLocal(Time t);
// The same in the named IANA zone; falls back to UTC when the zone is unknown.
std::string FormatRFC3339NanoIn(Time t, std::string_view zoneName);
// RFC 3339 with whole seconds in UTC: 2026-01-02T03:04:05Z (database columns, container labels).
std::string FormatRFC3339(Time t);

// Reads RFC 3339 with an optional fraction and "Z" or a numeric offset. Empty when malformed.
std::optional<Time> ParseRFC3339(std::string_view text);

// The clock seam: components that need "now" take a Clock so tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
  static const SystemClock& Instance() {
    static const SystemClock clock;
    return clock;
  }
};

inline Time Now() { return SystemClock::Instance().Now(); }

}  // namespace brasklet
