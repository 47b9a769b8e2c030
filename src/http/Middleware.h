// The two middlewares every request passes: the access log (outside) and the origin check (inside).
//
// accessLogMiddleware wraps the writer in a responseCapture that records the status and, for webhook
// requests, the authentication outcome (the capture is an authResultSetter), and writes one "http request"
// line per request after the handler returned: at Debug level for health paths, else at Info.
//
// csrfMiddleware refuses a POST, PUT or DELETE whose Origin header names another host than the request's
// Host header (byte for byte, no case folding, the scheme not compared), with 403 {"error":"origin not
// allowed"} and a Warn line. Requests without an Origin pass.
//
// Every value that a client chooses and that reaches a log line (the method, the path, an Origin, a Host) is cut
// to 256 bytes with a marker (loggedRequestValue), so a client cannot make the log carry megabytes per request.
//
// apiTokenMiddleware guards a route group with a bearer token.
//
// All are safe from many threads; a capture belongs to one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Logger.h"
#include "http/Http.h"

namespace brasklet::http {

class responseCapture final : public ResponseWriter, public authResultSetter {
 public:
  explicit responseCapture(ResponseWriter& inner) : inner_(inner) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override { return inner_.Write(data); }
  Status WriteOwned(std::string&& data) override { return inner_.WriteOwned(std::move(data)); }
  Status Flush() override { return inner_.Flush(); }
  Status Send() override { return inner_.Send(); }
  void Abort() override { inner_.Abort(); }
  Status DisableWriteDeadline() override { return inner_.DisableWriteDeadline(); }
  ResponseWriter* Unwrap() override { return &inner_; }
  int StatusCode() const override { return statusCode_; }

  void SetAuthResult(const AuthResult& result) override { authResult_ = result; }
  const std::optional<AuthResult>& authResult() const { return authResult_; }

 private:
  ResponseWriter& inner_;
  int statusCode_ = 200;
  bool wroteHeader_ = false;
  std::optional<AuthResult> authResult_;
};

// True when the path ends with "/healthz" or "/readyz".
bool isHealthPath(std::string_view path);
// "ok" when the authentication succeeded, else "failed".
std::string formatAuthResult(const AuthResult& result);

Handler accessLogMiddleware(Logger logger, Handler next);
Handler csrfMiddleware(Logger logger, Handler next);

// With a non-empty token, lets through only requests that carry "Authorization: Bearer <token>" (the scheme
// name in any case), compared in constant time; others answer 401 {"error":"unauthorized"} with
// "WWW-Authenticate: Bearer". With an empty token every request passes.
Middleware apiTokenMiddleware(std::string token);

// A value taken from a request (a header, the path, a query parameter, a name in a body) as it may appear in a
// log line: at most kMaxLoggedHeaderBytes bytes of it (never a partial UTF-8 sequence), followed by kCutMarker
// when it was longer.
inline constexpr std::size_t kMaxLoggedHeaderBytes = 256;
inline constexpr std::string_view kCutMarker = "...[cut]";
std::string loggedRequestValue(std::string_view value);
// The same cut, under the name the header values have always used.
inline std::string loggedHeaderValue(std::string_view value) { return loggedRequestValue(value); }

// The host part (host name and port, as written) of an Origin value; empty when it does not parse as a URL.
std::optional<std::string> originHost(std::string_view origin);

}  // namespace brasklet::http
