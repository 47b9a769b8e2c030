// The byte-level helpers that several components share for credentials: a comparison of secrets in constant
// time and standard Base64, both on OpenSSL. Every comparison of a presented credential with an expected one
// and every Base64 decode in the service goes through these. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brasklet {

// Equal lengths and equal bytes. The time taken does not depend on where texts of equal length differ; a
// length that differs answers at once (the length of a secret is not what it protects).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Strict standard Base64: alphabet "A-Za-z0-9+/", "=" padding to a multiple of four, no blanks. No value on any
// malformation.
std::optional<std::string> DecodeBase64(std::string_view text);

// Standard padded Base64.
std::string EncodeBase64(std::string_view bytes);

}  // namespace brasklet
