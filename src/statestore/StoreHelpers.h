// Small conversions the store uses while seeding the default job, reading the webhook secret and writing
// project rows. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/Records.h"
#include "core/Error.h"

namespace brasklet::statestore {

// 1 for "true", "1" or "yes" (trimmed, any case), else 0.
int boolToInt(std::string_view text);
// The fallback for a blank text, else boolToInt.
int boolToIntDefault(std::string_view text, int fallback);

// "a, b,,c," -> ["a","b","c"] as compact JSON; "[]" when nothing is left.
std::string commaSepToJSON(std::string_view text);

// The compact JSON text of a record, or no value (SQL NULL) when the record is absent.
Result<std::optional<std::string>> nullableJSON(const std::optional<records::PRActivity>& value);
Result<std::optional<std::string>> nullableJSON(const std::optional<records::LogIssues>& value);

// A JSON list of strings as stored in the job columns; "null" gives an empty list.
Result<std::vector<std::string>> parseStringList(std::string_view text);

// The extra_env column: a JSON list of {"name","value"} objects; "null" gives an empty list, and an element of
// another kind is an error.
Result<std::vector<records::EnvVar>> parseEnvList(std::string_view text);

// The secret as it may appear in a log line. From kMaskShowsEndsFrom characters on: first four, "...", last
// four characters. A shorter one would be half given away by its ends (a 12-character secret would show
// two thirds of itself), so it shows only its length and the first eight hexadecimal characters of its
// SHA-256, enough to tell two secrets apart in the logs: "****(16 chars sha256:1a2b3c4d)".
inline constexpr std::size_t kMaskShowsEndsFrom = 24;
std::string maskSecret(std::string_view secret);

// A webhook secret as it may appear in a log line: each of its comma-separated tokens masked on its own
// (maskSecret), joined by ","; the ends of a list would otherwise show half of a short first or last token.
std::string maskSecretList(std::string_view secret);

// The webhook tokens of a secret: comma-separated pieces, trimmed, empty ones dropped, in order.
std::vector<std::string> splitWebhookTokens(std::string_view secret);

}  // namespace brasklet::statestore
