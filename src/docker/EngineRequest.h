// One HTTP request to the Docker Engine with its response body read as a stream.
//
// EngineClient opens one EngineRequest per operation. Open sends the request and returns once the response
// headers are in, so the status is known before the body is read; Read then hands out body bytes as they
// arrive (a chunked stream that lasts for hours reads the same way as a short JSON answer). Each request has
// its own libcurl easy and multi handle and drives the transfer on the reading thread; the Context's end
// wakes a waiting curl_multi_poll through curl_multi_wakeup, so a read returns the context's error promptly.
// Received bytes wait in a bounded buffer: when it is full the transfer is paused until the reader catches up.
// An EngineRequest belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Stream.h"

namespace brasklet::docker {

// Where and how to connect; shared read-only by every request of a client.
struct EngineEndpoint {
  std::string Host;        // as configured, for messages
  std::string UnixSocket;  // set for unix:// hosts
  std::string BaseURL;     // "http://localhost" or "https://host:port"
  std::string CAFile, CertFile, KeyFile;  // set for TLS
};

struct EngineCall {
  std::string Method = "GET";
  std::string Target;  // path and query, "/v1.41/containers/json?all=1"
  std::string Body;    // sent as application/json when not empty
};

class EngineRequest final : public ReadCloser {
 public:
  // Sends the request and waits for the response headers. Fails on connection errors and when `ctx` ends.
  static Result<std::unique_ptr<EngineRequest>> Open(const Context& ctx, const EngineEndpoint& endpoint,
                                                     EngineCall call);
  ~EngineRequest() override;

  long StatusCode() const { return status_; }
  // A response header by its lower-case name; empty when absent.
  std::string Header(std::string_view lowerName) const;

  Result<std::size_t> Read(std::span<char> buf) override;
  void Close() override;

  struct Impl;

 private:
  explicit EngineRequest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  long status_ = 0;
};

}  // namespace brasklet::docker
