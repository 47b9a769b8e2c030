// RFC 3339 times as read from the Docker Engine (container start and finish times), container labels and the
// database. Whatever ParseRFC3339 accepts must be written by every formatter as a text that reads back as
// the same instant (to the second for the whole-second form), and the nanosecond form must be stable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/Time.h"

namespace {

using brasklet::Time;
using brasklet::fuzz::Require;

void checkRoundTrip(Time t) {
  const std::string nano = brasklet::FormatRFC3339Nano(t);
  const auto back = brasklet::ParseRFC3339(nano);
  Require(back.has_value() && *back == t, "nanosecond form reads back", nano);
  Require(brasklet::FormatRFC3339Nano(*back) == nano, "nanosecond form is stable", nano);

  const std::string whole = brasklet::FormatRFC3339(t);
  const auto wholeBack = brasklet::ParseRFC3339(whole);
  const Time floored = brasklet::IsZero(t) ? t : std::chrono::floor<std::chrono::seconds>(t);
  Require(wholeBack.has_value() && *wholeBack == floored, "whole-second form reads back floored", whole);

  // Offsets with seconds (local mean time before the zones were standardised) cannot be written in
  // RFC 3339; from 1970 on every zone's offset is whole minutes.
  if (brasklet::IsZero(t) || t < Time{}) return;
  const std::string zoned = brasklet::FormatRFC3339NanoIn(t, "America/St_Johns");
  const auto zonedBack = brasklet::ParseRFC3339(zoned);
  Require(zonedBack.has_value() && *zonedBack == t, "zoned form reads back", zoned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = brasklet::ParseRFC3339(text)) checkRoundTrip(*parsed);

  // The same bytes as a nanosecond count inside the years the parser accepts.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    const Time t{std::chrono::nanoseconds(count)};
    const auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year();
    if (year >= std::chrono::year(1678) && year <= std::chrono::year(2261)) checkRoundTrip(t);
  }
  return 0;
}
