// What the webhook intake needs of one HTTP exchange, so that it does not depend on the server's own types:
// reading the request (headers, query, client address, the body under a size limit) and writing one answer.
// The HTTP server's types are mapped onto these where the routes are registered. One exchange belongs to one
// request task; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Error.h"

namespace brasklet::webhook {

// The request body is longer than the limit; ReadBody fails with it (or with an error that wraps it).
const Error& ErrRequestBodyTooLarge();
// True when the error, or one it wraps, is ErrRequestBodyTooLarge.
bool isMaxBytesError(const Error& err);

class Request {
 public:
  virtual ~Request() = default;
  // The first value of the header, the name matched without regard to case; empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // The first value of the URL query parameter, decoded; empty when absent.
  virtual std::string QueryValue(std::string_view name) const = 0;
  // The client's address and port as the server reports it.
  virtual std::string Remote() const = 0;
  // The whole body. When it is (or is declared to be) longer than `limit` bytes: ErrRequestBodyTooLarge,
  // without reading a declared oversized body at all.
  virtual Result<std::string> ReadBody(std::int64_t limit) = 0;
  // Ends when the request is abandoned or the server shuts down.
  virtual Context RequestContext() const = 0;
};

// One credential the intake tried: the header that carried it and whether it was verified.
struct AuthAttempt {
  std::string Type;
  bool Verified = false;
  friend bool operator==(const AuthAttempt&, const AuthAttempt&) = default;
};

// The outcome of webhook authentication for one request, shown in the access log.
struct AuthResult {
  bool Required = false;
  std::vector<AuthAttempt> Methods;
  bool Success = false;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes the whole answer; an empty content type sends none. Called once per exchange.
  virtual void Send(int status, std::string_view contentType, std::string body) = 0;
};

// The optional capability of a response writer to carry the authentication outcome to the access log.
class AuthResultSetter {
 public:
  virtual ~AuthResultSetter() = default;
  virtual void SetAuthResult(const AuthResult& result) = 0;
};

// Hands the result to the writer when it has the AuthResultSetter capability; otherwise does nothing.
void SetAuthOnResponse(ResponseWriter& writer, const AuthResult& result);

}  // namespace brasklet::webhook
