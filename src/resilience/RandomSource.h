// The source of jitter for the resilience manager's backoffs.
//
// Float64 returns a uniform number in [0, 1). Implementations need not be safe for concurrent use: the
// manager only draws while it holds its own lock. Tests hand in a fixed source to pin the jitter.
#pragma once

#include <cstdint>
#include <random>

namespace brasklet::resilience {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double Float64() = 0;
};

// A non-cryptographic generator seeded with the current time in nanoseconds; the default source. Jitter
// only spreads retries apart, so predictability does not matter here.
class SeededRandom final : public RandomSource {
 public:
  SeededRandom();
  explicit SeededRandom(std::uint64_t seed) : gen_(seed) {}
  double Float64() override;

 private:
  std::mt19937_64 gen_;
};

}  // namespace brasklet::resilience
