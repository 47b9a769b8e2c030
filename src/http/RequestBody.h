// Request bodies and JSON answers, the same way for every handler family (the JSON API and the webhook
// intake): the body limit in force, the body within it, the first JSON value of it, and the JSON answer.
//
// Decoding never throws and never ends the process, whatever a client sends: every failure of the JSON reader
// (malformed text, numbers out of range such as 1e999, invalid UTF-8, nesting deeper than kMaxBodyDepth) is
// ErrInvalidBody, and a value cut short by the limit is ErrBodyTooLarge. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Error.h"
#include "http/Http.h"

namespace brasklet::http {

// The body limit when none is configured (or a configured one is 0 or below): 2 MiB.
inline constexpr std::int64_t kDefaultMaxRequestBody = std::int64_t{2} << 20;
// The deepest nesting of arrays and objects a JSON body may have.
inline constexpr std::size_t kMaxBodyDepth = 512;

// The limit in force: `configured`, or kDefaultMaxRequestBody when it is 0 or below.
std::int64_t EffectiveBodyLimit(std::int64_t configured);

// A body that is not one JSON value of the accepted form; compare with Is().
const Error& ErrInvalidBody();

// The whole request body within `limit` (EffectiveBodyLimit applies); ErrBodyTooLarge when the server stopped
// reading it at its own limit or it is longer than `limit`.
Result<std::string_view> LimitedBody(const Request& request, std::int64_t limit);

// The first JSON value of the body (what follows it is not looked at), read within `limit`. ErrBodyTooLarge when
// the value was cut by the limit before it was complete; ErrInvalidBody, wrapping the reader's complaint, on
// every other failure (an empty body included).
Result<nlohmann::ordered_json> DecodeJSONBody(const Request& request, std::int64_t limit);

// Appends `json` (JSON text) with "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and
// \u2029, as HTML-safe JSON encoders write them. Only strings can hold those characters, so the text keeps its
// meaning; a page that embeds it cannot be tricked into closing a script element.
void AppendHTMLSafe(std::string& out, std::string_view json);

// Sets "Content-Type: application/json" and the status, then writes `value` as HTML-safe JSON and a newline.
// Text that is not valid UTF-8 is written with replacement characters.
void WriteJSON(ResponseWriter& writer, int status, const nlohmann::ordered_json& value);

}  // namespace brasklet::http
