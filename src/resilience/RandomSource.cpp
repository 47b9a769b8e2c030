#include "resilience/RandomSource.h"

#include "core/Time.h"

namespace brasklet::resilience {

SeededRandom::SeededRandom() : gen_(static_cast<std::uint64_t>(Now().time_since_epoch().count())) {}

double SeededRandom::Float64() {
  // The top 53 bits scaled by 2^-53: exactly uniform on [0, 1) and never 1, which the standard
  // distributions do not promise once rounding is taken into account.
  return static_cast<double>(gen_() >> 11) * 0x1.0p-53;
}

}  // namespace brasklet::resilience
