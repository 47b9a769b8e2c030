// Request targets as a client sends them, through the steps the server and the router take: the server's own
// parse of the target (origin, absolute and asterisk forms, the query split off, the path percent-decoded), then
// the router, which may answer an unclean path with a redirect to its cleaned form. The cleaned
// form must be clean (and stay so when cleaned again), never climb above the root, and a redirect must
// name a location that a client reads back as the same cleaned path: no control characters that would
// end the header, nothing that a browser reads as another host, no decoded "?" or "#" that would move
// part of the path into the query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/Http.h"
#include "http/RequestTarget.h"
#include "http/Router.h"

namespace {

using brasklet::fuzz::Require;
namespace http = brasklet::http;

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  brasklet::Status Write(std::string_view) override { return {}; }
  brasklet::Status Flush() override { return {}; }
  brasklet::Status DisableWriteDeadline() override { return {}; }
  int StatusCode() const override { return status_; }

 private:
  http::Headers headers_;
  int status_ = 200;
  bool wrote_ = false;
};

void checkClean(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  Require(clean.starts_with('/'), "cleaned paths are absolute", clean);
  Require(http::CleanPath(clean) == clean, "cleaning is idempotent", clean);
  Require(clean.find("//") == std::string::npos, "no empty segment", clean);
  std::string_view rest(clean);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::string_view segment = rest.substr(0, rest.find('/'));
    Require(segment != "." && segment != "..", "no dot segment", clean);
    rest.remove_prefix(segment.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkClean(input);

  // The request line cannot carry blanks or control characters; the HTTP parser refuses those targets.
  for (unsigned char c : input) {
    if (c <= 0x20 || c == 0x7f) return 0;
  }
  const auto target = http::ParseRequestTarget(input);
  if (!target) return 0;

  static const http::Router router = [] {
    http::Router r;
    r.Handle("GET", "/api/v1/jobs", [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); });
    r.Handle("GET", "/api/v1/projects/{project:.+}", [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); });
    return r;
  }();
  http::Request req;
  req.Method = "GET";
  req.Target = std::string(input);
  req.Path = target->Path;
  req.RawQuery = target->RawQuery;
  RecordingWriter w;
  router.Serve(req, w);
  if (w.StatusCode() != 301) return 0;

  const std::string location(w.Header().Get("Location"));
  for (unsigned char c : location) {
    Require(c > 0x20 && c != 0x7f, "the location has no blank or control character", location);
  }
  Require(!location.starts_with("//") && !location.starts_with("/\\"), "the location stays on this host", location);
  const auto followed = http::ParseRequestTarget(location);
  Require(followed.has_value(), "the location is a valid target", location);
  Require(followed->Path == http::CleanPath(target->Path), "the location reads back as the cleaned path", location);
  Require(followed->RawQuery == target->RawQuery, "the location keeps the query", location);
  return 0;
}
