/*
 * Builds handlers around other handlers: a wrapper is a lambda that owns its logger or token and
 * the next handler. The access log calls next first and then reads what its responseCapture
 * recorded, while the origin and token checks decide before next and answer 403 or 401 themselves
 * on refusal. Client text in the log attributes goes through loggedRequestValue first. The
 * wrappers keep no state between requests.
 */
#include "http/Middleware.h"

#include <chrono>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/Duration.h"
#include "core/Encoding.h"
#include "core/Text.h"
#include "http/RequestBody.h"

namespace brasklet::http {

// The first status is the one recorded, while later calls still reach the inner writer: 404
// followed by 200 is logged as 404. A handler that never calls this is logged with the initial
// 200.
void responseCapture::WriteHeader(int status) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = status;
  }
  inner_.WriteHeader(status);
}

bool isHealthPath(std::string_view path) { return path.ends_with("/healthz") || path.ends_with("/readyz"); }

std::string formatAuthResult(const AuthResult& result) { return result.Success ? "ok" : "failed"; }

std::optional<std::string> originHost(std::string_view origin) {
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return std::nullopt;
  // "null" and other values without an authority parse, but name no host.
  if (!url->has_authority()) return std::string();
  // After an authority the path is empty or begins with "/"; the parser takes "http://a:b" as host "a", an
  // empty port and the path "b", which is no URL.
  if (auto path = url->encoded_path(); !path.empty() && path.front() != '/') return std::nullopt;
  return std::string(url->encoded_host_and_port());
}

Handler accessLogMiddleware(Logger logger, Handler next) {
  return [logger = std::move(logger), next = std::move(next)](Request& req, ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    responseCapture capture(w);
    // The handler must finish before the capture is read, since its calls fill in the status and
    // the authentication result.
    next(req, capture);
    const LogLevel level = isHealthPath(req.Path) ? LogLevel::Debug : LogLevel::Info;
    // Leaves before the attributes are built, so a disabled level costs no formatting or copies.
    if (!logger.Enabled(level)) return;
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    std::vector<Attr> attrs = {{"method", loggedRequestValue(req.Method)},
                               {"path", loggedRequestValue(req.Path)},
                               {"status", capture.StatusCode()},
                               {"duration", FormatDuration(elapsed)},
                               {"remote", req.RemoteAddr}};
    if (const auto& auth = capture.authResult()) {
      attrs.emplace_back("auth_required", auth->Required);
      if (auth->Required) {
        // Starts as an array so that a request with no attempts logs [] and not null.
        nlohmann::ordered_json methods = nlohmann::ordered_json::array();
        for (const auto& attempt : auth->Methods) {
          methods.push_back({{"type", attempt.Type}, {"verified", attempt.Verified}});
        }
        attrs.emplace_back("auth_methods", std::move(methods));
        attrs.emplace_back("auth_result", formatAuthResult(*auth));
      }
    }
    logger.Log(level, "http request", std::move(attrs));
  };
}

Handler csrfMiddleware(Logger logger, Handler next) {
  return [logger = std::move(logger), next = std::move(next)](Request& req, ResponseWriter& w) {
    if (req.Method != "POST" && req.Method != "PUT" && req.Method != "DELETE") {
      next(req, w);
      return;
    }
    std::string_view origin = req.Header.Get("Origin");
    if (origin.empty()) {
      next(req, w);
      return;
    }
    auto host = originHost(origin);
    if (host && *host == req.Host) {
      next(req, w);
      return;
    }
    logger.Warn("request rejected: origin not allowed", {{"method", loggedRequestValue(req.Method)},
                                                          {"path", loggedRequestValue(req.Path)},
                                                          {"origin", loggedRequestValue(origin)},
                                                          {"host", loggedRequestValue(req.Host)},
                                                          {"remote", req.RemoteAddr}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    (void)w.Write("{\"error\":\"origin not allowed\"}\n");
  };
}

Middleware apiTokenMiddleware(std::string token) {
  // Runs when a handler is wrapped, not per request; an empty token hands back next itself. The
  // token is copied into the handler so that one Middleware can wrap several.
  return [token = std::move(token)](Handler next) -> Handler {
    if (token.empty()) return next;
    return [token, next = std::move(next)](Request& req, ResponseWriter& w) {
      std::string_view auth = req.Header.Get("Authorization");
      constexpr std::string_view kScheme = "bearer ";
      // The prefix test must come first: substr throws when the header is shorter than the 7 bytes
      // of the scheme and its space.
      if (!HasPrefixFoldASCII(auth, kScheme) || !ConstantTimeEqual(auth.substr(kScheme.size()), token)) {
        w.Header().Set("WWW-Authenticate", "Bearer");
        WriteJSON(w, 401, nlohmann::ordered_json{{"error", "unauthorized"}});
        return;
      }
      next(req, w);
    };
  };
}

std::string loggedRequestValue(std::string_view value) {
  if (value.size() <= kMaxLoggedHeaderBytes) return std::string(value);
  std::size_t end = kMaxLoggedHeaderBytes;
  // Back off over continuation bytes to the start of the sequence that the cut would split.
  std::size_t back = end;
  while (back > 0 && back > end - 3 && (static_cast<unsigned char>(value[back]) & 0xC0) == 0x80) --back;
  // A three-byte character starting at byte 255 would be split at 256, so back stops at 255 and
  // the cut moves there. Without a lead byte in reach, the cut stays at 256.
  if ((static_cast<unsigned char>(value[back]) & 0xC0) == 0xC0) end = back;
  std::string out(value.substr(0, end));
  out += kCutMarker;
  return out;
}

}  // namespace brasklet::http
