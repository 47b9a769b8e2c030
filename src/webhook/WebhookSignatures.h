// The computations behind the webhook intake's credential checks: HMAC-SHA256 signatures in hexadecimal (the
// Forgejo/Gitea/GitHub form) and in the Standard Webhooks form (versioned Base64 signatures over
// "id.timestamp.body", keys optionally prefixed "whsec_"). Every comparison of a presented value with an
// expected one is constant-time for equal lengths (ConstantTimeEqual). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Time.h"

namespace brasklet::webhook {

inline constexpr std::string_view kStandardWebhookSecretPrefix = "whsec_";
// How far a Standard Webhooks timestamp may lie from the clock, either way, inclusive.
inline constexpr long long kStandardWebhookToleranceSeconds = 300;

// HMAC-SHA256 of the body under the key's bytes, as 64 lower-case hexadecimal characters.
std::string computeHMAC256(std::string_view body, std::string_view key);

// The signing key of a Standard Webhooks secret: "whsec_" + strict Base64 (no value when that does not
// decode); otherwise the Base64-decoded secret, or its own bytes when it is not Base64. Empty: no value.
std::optional<std::string> decodeStandardWebhookSigningKey(std::string_view secret);

// HMAC-SHA256 of the content under the key, in standard padded Base64 (44 characters).
std::string computeStandardWebhookSignature(std::string_view key, std::string_view content);

// True when a white-space separated item of the list is "v1,<expected>".
bool matchesAnyStandardWebhookSignature(std::string_view list, std::string_view expected);

// True when the trimmed timestamp is a decimal count of Unix seconds within 300 s of now, either way.
bool isStandardWebhookTimestampFresh(std::string_view timestamp, Time now);

}  // namespace brasklet::webhook
