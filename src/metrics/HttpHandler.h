// The small HTTP seam the metrics side needs: a request with its method, a response writer, and a handler.
//
// The recorder serves its exposition and times other handlers through these types; the HTTP server adapts
// its own request and writer to them (or takes them over). Writers belong to one request and are used
// from one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::metrics {

struct HttpRequest {
  std::string Method;
  std::string Path;
};

class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  // Sets a response header; only meaningful before the status is written.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; the first write without an earlier WriteHeader sends status 200.
  virtual Status Write(std::string_view data) = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponseWriter&)>;

}  // namespace brasklet::metrics
