#include "http/HostCheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/Text.h"
#include "http/Middleware.h"
#include "http/RequestBody.h"

namespace brasklet::http {
namespace {

// A name as the set keeps it: lower case, one trailing dot dropped ("example.com." names the same host).
std::string canonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return ToLowerASCII(name);
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The names already logged, oldest first, at most kMaxRememberedHosts of them.
class loggedHosts {
 public:
  // True the first time a name is met (and again once it has been forgotten).
  bool firstTime(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!seen_.insert(name).second) return false;
    order_.push_back(name);
    if (order_.size() > kMaxRememberedHosts) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;  // guarded by mu_
  std::deque<std::string> order_;         // guarded by mu_
};

}  // namespace

bool IsIPLiteral(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::optional<std::string> HostName(std::string_view host) {
  std::string_view name;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // Only an IPv6 literal is written in brackets.
    if (name.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
  }
  if (name.empty() || !allDigits(port)) return std::nullopt;
  return canonicalName(name);
}

AllowedHosts::AllowedHosts(const std::vector<std::string>& configured, const std::vector<std::string>& machineNames) {
  for (const auto& list : {&configured, &machineNames}) {
    for (const auto& entry : *list) {
      std::string_view name = TrimSpace(entry);
      if (name == "*") any_ = true;
      if (!name.empty()) names_.insert(canonicalName(name));
    }
  }
}

bool AllowedHosts::Allows(std::string_view host) const {
  if (any_) return true;
  auto name = HostName(host);
  if (!name) return false;
  return *name == "localhost" || IsIPLiteral(*name) || names_.contains(*name);
}

std::vector<std::string> MachineHostNames() {
  std::vector<std::string> names;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return names;
  names.emplace_back(buf);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(buf, nullptr, &hints, &found) == 0 && found != nullptr) {
    if (found->ai_canonname != nullptr && names.front() != found->ai_canonname) {
      names.emplace_back(found->ai_canonname);
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  return names;
}

Handler hostCheckMiddleware(Logger logger, AllowedHosts allowed, std::function<bool(std::string_view path)> exempt,
                            Handler next) {
  auto logged = std::make_shared<loggedHosts>();
  return [logger = std::move(logger), allowed = std::move(allowed), exempt = std::move(exempt),
          next = std::move(next), logged](Request& req, ResponseWriter& w) {
    if (req.Host.empty() || allowed.Allows(req.Host) || (exempt && exempt(req.Path))) {
      next(req, w);
      return;
    }
    // One line per name, whatever port it comes with. The name is remembered cut as it is logged: a client
    // cannot make the memory hold megabytes either.
    const std::string name = loggedRequestValue(HostName(req.Host).value_or(req.Host));
    if (logged->firstTime(name)) {
      logger.Warn("request rejected: host not allowed", {{"method", loggedRequestValue(req.Method)},
                                                         {"path", loggedRequestValue(req.Path)},
                                                         {"host", loggedRequestValue(req.Host)},
                                                         {"remote", req.RemoteAddr}});
    }
    WriteJSON(w, 421, nlohmann::ordered_json{{"error", "misdirected request"}});
  };
}

}  // namespace brasklet::http
