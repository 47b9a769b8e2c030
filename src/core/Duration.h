// Durations and their text form.
//
// A Duration is a signed 64-bit count of nanoseconds. FormatDuration writes the canonical text used in
// configuration values, messages and stored project durations: 24h0m0s, 5m0s, 2m5s, 30s, 1.5s, 1.234567ms,
// 0s, -1m30s. ParseDuration reads the same notation ("1h30m", "1.5h", "300ms", "-2s"; the bare "0" is zero).
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brasklet {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
// Empty on malformed input or overflow.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace brasklet
