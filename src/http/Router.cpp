/*
 * Normalises request paths and dispatches requests over a flat list of routes. Handle and
 * HandlePrefix reduce each registration to a literal string with flags, so Serve needs only string
 * comparisons. Serve answers an unclean path with a redirect before it looks at the routes, then
 * walks the list once and ends in one handler call, a 405 or a 404.
 */
#include "http/Router.h"

#include <stdexcept>

namespace brasklet::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // A ".." with nothing left to drop is ignored, so the result cannot climb above the root:
    // "/a/../../b" becomes "/b".
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void MethodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

void Router::Handle(std::string_view method, std::string path, Handler handler) {
  Route route{.method = std::string(method), .path = std::move(path), .handler = std::move(handler)};
  std::size_t open = route.path.find('{');
  if (open != std::string::npos) {
    std::string_view var = std::string_view(route.path).substr(open);
    if (!var.ends_with(":.+}") || var.find('}') != var.size() - 1) {
      throw std::invalid_argument("router: only a trailing {name:.+} variable is supported: " + route.path);
    }
    // Five characters are not part of the name, "{" and ":.+}": "{name:.+}" has 9, so 4 are taken
    // from index 1. The name must be copied before the resize, because var points into route.path.
    route.varName = std::string(var.substr(1, var.size() - 5));
    route.path.resize(open);
  }
  routes_.push_back(std::move(route));
}

void Router::HandlePrefix(std::string prefix, Handler handler) {
  routes_.push_back(Route{.method = "", .path = std::move(prefix), .prefix = true, .handler = std::move(handler)});
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  if (req.Path != "*") {
    std::string clean = CleanPath(req.Path);
    if (clean != req.Path) {
      std::string location = EscapePath(clean);
      if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  bool methodMismatch = false;
  for (const auto& route : routes_) {
    bool pathMatches;
    if (route.prefix) {
      pathMatches = req.Path.starts_with(route.path);
    } else if (!route.varName.empty()) {
      pathMatches = req.Path.size() > route.path.size() && req.Path.starts_with(route.path);
    } else {
      pathMatches = req.Path == route.path;
    }
    if (!pathMatches) continue;
    bool methodMatches = route.method.empty() || route.method == req.Method ||
                         (req.Method == "HEAD" && route.method == "GET");
    if (!methodMatches) {
      // Only remembered here, since a later route may match the same path with this method.
      methodMismatch = true;
      continue;
    }
    if (!route.varName.empty()) req.Vars[route.varName] = req.Path.substr(route.path.size());
    route.handler(req, w);
    return;
  }
  if (methodMismatch) {
    MethodNotAllowed(w);
    return;
  }
  NotFound(w);
}

}  // namespace brasklet::http
