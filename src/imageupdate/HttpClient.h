// The outbound HTTPS client of the registry client and its token source, on libcurl.
//
// Every request shares one policy: HTTPS only (redirects included); the proxy variables of the environment
// (https_proxy, HTTPS_PROXY, no_proxy, NO_PROXY; libcurl reads them); the system's CA bundle plus, when the
// environment names one with SSL_CERT_FILE, a private CA file (an internal registry's CA); at most 10
// redirects, after which the request fails with "stopped after 10 redirects"; the Authorization header is
// dropped once a redirect leaves the host (and port) of the first request; a limit on the time until the
// response headers; and at most a fixed number of body bytes kept (the rest is not read). The caller's
// Context bounds the whole request: when it ends, the transfer stops at once (the context wakes libcurl's
// wait) and the request fails with the context's error.
//
// Each Do call drives its own libcurl transfer on the calling thread. Copies of an HttpClient share one
// connection and TLS session cache (a libcurl share handle with a lock per kind of data), so a tag listing of
// many pages or a token round reuses the open connection instead of a new TLS handshake per request. Safe to
// use from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"

namespace brasklet::imageupdate {

struct HttpRequest {
  std::string Method = "GET";  // GET or HEAD
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // name, value
};

struct HttpResponse {
  long StatusCode = 0;
  std::string URL;  // after redirects
  std::map<std::string, std::string, std::less<>> Headers;  // lower-case name -> first value
  std::string Body;        // at most HttpOptions::MaxBody bytes
  bool Truncated = false;  // the body was longer and was cut

  // A header by its lower-case name; empty when absent.
  std::string Header(std::string_view lowerName) const;
};

struct HttpOptions {
  Duration ResponseHeaderTimeout = std::chrono::seconds(20);
  std::size_t MaxBody = std::size_t{1} << 20;
  int MaxRedirects = 10;
  // A CA file trusted besides the system bundle; by default the file named by SSL_CERT_FILE, if any.
  std::optional<std::string> ExtraCAFile;
};

class HttpClient {
 public:
  // The default policy, with the private CA of SSL_CERT_FILE when set.
  HttpClient();
  explicit HttpClient(HttpOptions options);

  // One request, redirects followed. Transport failures (connection, TLS, timeouts, the redirect limit, the
  // context's end) are errors of kind UrlRequest; any HTTP status is a response.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest request) const;

  const HttpOptions& Options() const { return options_; }

  struct Share;

 private:
  HttpOptions options_;
  std::shared_ptr<Share> share_;
};

// Scheme, host and port of an absolute URL, lower-cased, with the scheme's default port filled in.
struct URLOrigin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  friend bool operator==(const URLOrigin&, const URLOrigin&) = default;
};
std::optional<URLOrigin> ParseOrigin(std::string_view url);

}  // namespace brasklet::imageupdate
