// The byte-level helpers that several components share for credentials: a comparison of secrets in constant
// time, standard Base64, SHA-256 digests and random hexadecimal names and secrets, all on OpenSSL. Every comparison of a
// presented credential with an expected one, every Base64 decode and every random name or secret the service
// makes goes through these. Safe from any thread (OpenSSL's random source locks itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet {

// Equal lengths and equal bytes. The time taken does not depend on where texts of equal length differ; a
// length that differs answers at once (the length of a secret is not what it protects).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Strict standard Base64: alphabet "A-Za-z0-9+/", "=" padding to a multiple of four, no blanks. No value on any
// malformation.
std::optional<std::string> DecodeBase64(std::string_view text);

// Standard padded Base64.
std::string EncodeBase64(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);

// `bytes` bytes from OpenSSL's cryptographically secure source as 2 * bytes lower-case hexadecimal
// characters. Fails with "random source failed" when the source cannot give them.
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace brasklet
