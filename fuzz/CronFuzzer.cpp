// Cron expressions as a job's schedule holds them. The first eight bytes choose the present (somewhere
// between 1970 and 2200), the rest is the expression. Besides memory and undefined-behaviour faults it
// checks that the next activation lies after the present, that it is the first one (asking again from just
// before it gives it back), that the five-field reader accepts nothing the full reader refuses, and that
// GetNextRunOnSchedule agrees with both.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/Time.h"
#include "scheduler/CronExpression.h"

namespace {

using brasklet::Time;
using brasklet::fuzz::Require;
using brasklet::scheduler::CronExpression;
using std::chrono::nanoseconds;

class FixedClock final : public brasklet::Clock {
 public:
  explicit FixedClock(Time now) : now_(now) {}
  Time Now() const override { return now_; }

 private:
  Time now_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, sizeof raw);
  constexpr std::uint64_t kSpan = 7'258'118'400ULL * 1'000'000'000ULL;  // 1970 to 2200 in nanoseconds
  const Time now{nanoseconds(static_cast<std::int64_t>(raw % kSpan))};
  const std::string_view spec(reinterpret_cast<const char*>(data) + sizeof raw, size - sizeof raw);

  const auto full = CronExpression::Parse(spec);
  const auto five = CronExpression::ParseFiveFields(spec);
  Require(!five || full.has_value(), "the five-field reader accepts no more than the full one", spec);
  const FixedClock clock(now);
  const Time shown = brasklet::scheduler::GetNextRunOnSchedule(spec, clock);
  if (!five) {
    Require(brasklet::IsZero(shown), "no next run for what the five-field reader refuses", spec);
  } else {
    Require(shown == five->Next(now), "GetNextRunOnSchedule is the five-field reader's next run", spec);
  }
  if (!full) return 0;

  const Time next = full->Next(now);
  if (brasklet::IsZero(next)) return 0;
  Require(next > now, "the next run lies after the present", spec);
  // @every counts from whatever present it is given; the fields' activations do not move.
  if (spec.find("@every") != std::string_view::npos) return 0;
  Require(full->Next(next - nanoseconds(1)) == next, "the next run is the first one", spec);
  const Time after = full->Next(next);
  Require(brasklet::IsZero(after) || after > next, "runs move forward", spec);
  return 0;
}
