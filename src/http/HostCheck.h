// The Host check: a request must name the service by a name it answers to.
//
// A web page whose DNS name is made to resolve to this machine (DNS rebinding) sends its own name in the Host
// header and, being same-origin with itself, a matching Origin: the origin check lets it through, and with no
// API token it could read and drive the whole API from a browser on the same network. Browsers always send the
// name the page was loaded from, so refusing unknown names stops them; a client that is no browser can send any
// Host, but it can reach the port directly anyway.
//
// AllowedHosts holds the names: every IP literal, "localhost", the machine's own host names and the names the
// operator lists (BRASKLET_ALLOWED_HOSTS; "*" turns the check off). Names compare without ASCII case and
// without a trailing dot, and without the port the Host value may carry; IPv6 literals come bracketed.
//
// hostCheckMiddleware answers any other Host 421 {"error":"misdirected request"} and logs a Warn line the first
// time it meets a name (it remembers a bounded number of names, oldest forgotten first). A request without a
// Host passes: no browser sends one. Requests the `exempt` predicate names (the webhooks, health and metrics,
// whose callers use whatever name they were given) pass unchecked.
//
// AllowedHosts is immutable after construction; the middleware is safe from many threads (its memory of names
// logged is guarded by a mutex held for a set lookup only).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/Logger.h"
#include "http/Http.h"

namespace brasklet::http {

class AllowedHosts {
 public:
  // Allows every IP literal and "localhost" only.
  AllowedHosts() = default;
  // `configured`: the operator's names ("*" among them allows every Host); `machineNames`: the machine's own.
  AllowedHosts(const std::vector<std::string>& configured, const std::vector<std::string>& machineNames);

  // True when the Host header value names the service: an allowed name or an IP literal, with or without a
  // port. False for a malformed value.
  bool Allows(std::string_view host) const;

 private:
  bool any_ = false;
  std::unordered_set<std::string> names_;  // lower case, no trailing dot
};

// The host of a Host header value, lower case, without its port, its trailing dot or an IPv6 literal's
// brackets; no value when it is malformed (an empty host, a port that is not digits, an unbracketed colon).
std::optional<std::string> HostName(std::string_view host);

// True for an IPv4 or IPv6 literal (without brackets).
bool IsIPLiteral(std::string_view host);

// The machine's host name and, when the resolver knows it, its canonical (fully qualified) name. Asks the
// resolver, so it is called once, at start.
std::vector<std::string> MachineHostNames();

// Most names the middleware remembers as logged.
inline constexpr std::size_t kMaxRememberedHosts = 1024;

Handler hostCheckMiddleware(Logger logger, AllowedHosts allowed, std::function<bool(std::string_view path)> exempt,
                            Handler next);

}  // namespace brasklet::http
