// The handler seam of the HTTP server: what a handler is given (Request), what it answers through
// (ResponseWriter), and the shared helpers every handler family needs (query reading, the body-size error,
// the webhook authentication outcome shown in the access log).
//
// Handlers are plain blocking functions: the server runs each one on a worker thread and the writer turns
// their calls into writes on the connection. A Request and its ResponseWriter belong to one handler call and
// are used from that handler's thread only. Nothing here knows about jobs or projects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Context.h"
#include "core/Error.h"

namespace brasklet::http {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, empty when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;
  // The request target as sent (path and query, still encoded).
  std::string Target;
  // The percent-decoded path.
  std::string Path;
  // The query string after "?", still encoded; empty when there is none.
  std::string RawQuery;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version = 11;
  Headers Header;
  // The Host header (HTTP/1.1 requires it; empty when the client sent none).
  std::string Host;
  // The request body as read, at most the server's body limit.
  std::string Body;
  // The client sent more body than the server's limit allows: Body holds what was read before the limit
  // (nothing when the announced length alone was too large) and the rest was never read.
  bool BodyTooLarge = false;
  // The client's address and port as the socket reports them ("127.0.0.1:51234", "[::1]:51234").
  std::string RemoteAddr;
  // Path variables filled by the router ({project:.+} gives Vars["project"]).
  std::map<std::string, std::string, std::less<>> Vars;
  // Ends when the client goes away or the server is closed; handlers hand it to long-running calls.
  Context Ctx = Context::Background();

  // The first value of the query key, percent-decoded ("+" read as a space); empty when absent.
  std::string Query(std::string_view key) const;
  // The path variable, empty when absent.
  std::string Var(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the status went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Without a call the status is 200.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes. They are buffered until Flush or the handler's return; an error means the client can
  // no longer be reached and the handler should stop.
  virtual Status Write(std::string_view data) = 0;
  // Adds a body the caller hands over whole; a writer may send it without copying it.
  virtual Status WriteOwned(std::string&& data) { return Write(data); }
  // Sends the status, headers and every buffered byte now (the body then goes out in chunks) and waits
  // until the client's socket has taken them, or the write deadline passed.
  virtual Status Flush() = 0;
  // Sends what is buffered as Flush does, but returns at once however much is still queued: for a handler
  // that must not wait on the client while it holds something (a store snapshot). What the socket has not
  // taken yet waits in memory.
  virtual Status Send() { return Flush(); }
  // Ends a response that failed after part of it went out: the connection closes without ending the body,
  // so the client sees a cut answer, never one that looks complete. Nothing is written after it.
  virtual void Abort() {}
  // Lifts the write deadline for the rest of this response (long-lived streams).
  virtual Status DisableWriteDeadline() = 0;
  // The writer this one wraps, for capabilities only the underlying writer has; null at the bottom.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // The status recorded so far (200 until WriteHeader).
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// The error handlers report when a request body was larger than the server's limit; compare with Is().
const Error& ErrBodyTooLarge();
// True when `err` is, or wraps, ErrBodyTooLarge.
bool isMaxBytesError(const Error& err);

// One credential the webhook intake tried: the request header that carried it and whether it held.
struct AuthAttempt {
  std::string Type;
  bool Verified = false;
  friend bool operator==(const AuthAttempt&, const AuthAttempt&) = default;
};

// The outcome of webhook authentication for one request, shown in its access-log line.
struct AuthResult {
  bool Required = false;
  std::vector<AuthAttempt> Methods;
  bool Success = false;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// The capability of a response writer to carry an AuthResult to the access log.
class authResultSetter {
 public:
  virtual ~authResultSetter() = default;
  virtual void SetAuthResult(const AuthResult& result) = 0;
};

// Hands `result` to the writer (or a writer it wraps) that can carry it; does nothing when none can.
void SetAuthOnResponse(ResponseWriter& writer, const AuthResult& result);

// Percent-decodes `text`; with `plusAsSpace` a "+" reads as a space (query strings). Empty on a malformed
// escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// The path written for a URL: bytes other than letters, digits and "-._~$&+,/:;=@" percent-encoded, so
// that a client reads it back as `path` (a decoded "?", "#", "%", backslash or control character stays
// part of the path and cannot end a header line). Used for redirects to a cleaned, decoded path.
std::string EscapePath(std::string_view path);

// The standard reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int status);

}  // namespace brasklet::http
