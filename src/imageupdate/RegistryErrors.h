// The errors of the registry client: a coarse class for logging and status display, and the signal that a
// request needs a bearer token.
//
// A classified error is an ordinary Error whose text is "class: cause" and which carries a ClassifiedError
// record, found through any wrapping with findClassified. Immutable values, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/Error.h"
#include "core/StringValue.h"

namespace brasklet::imageupdate {

struct ErrorClassTag {};
// "network", "auth", "not_found" or "parse".
using ErrorClass = StringValue<ErrorClassTag>;
inline const ErrorClass ClassNetwork{"network"};
inline const ErrorClass ClassAuth{"auth"};
inline const ErrorClass ClassNotFound{"not_found"};
inline const ErrorClass ClassParse{"parse"};

struct ClassifiedError {
  ErrorClass Class;
  Error Cause;

  // The error value "class: cause text" carrying this record; the cause stays reachable for Is.
  static Error Make(const ErrorClass& cls, const Error& cause);
};

// The first classified error in the chain (the error itself or one it wraps), as an error value.
std::optional<Error> findClassified(const Error& err);

// Gives an error a class unless it already has one: an error that is or wraps a classified error comes back
// as that classified error (its class wins, outer wrapping text is dropped); any other is wrapped in `cls`.
Error classifyErr(const ErrorClass& cls, const Error& err);
std::optional<Error> classifyErr(const ErrorClass& cls, const std::optional<Error>& err);

// A 401 answer with a bearer challenge: the caller may fetch a token and ask again. It has no class.
struct bearerChallenge {
  std::string challenge;  // the WWW-Authenticate header as received

  static Error Make(std::string header);
};

}  // namespace brasklet::imageupdate
