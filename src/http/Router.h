// Router: maps a request's method and path to a handler.
//
// Routes are tried in registration order and the first that matches both path and method wins. A path is
// matched exactly, or as a prefix followed by one variable written "{name:.+}" that takes the rest of the
// path (one character or more, slashes included). HEAD requests match GET routes. A route registered with
// the method "" matches every method; a prefix route (HandlePrefix) matches every path that starts with its
// prefix. Before any route is tried, a request path that is not in clean form (an empty segment, a "." or a
// ".." segment) is answered 301 with a "Location" naming the cleaned path (a trailing slash kept, the query
// kept). No match: 404 "404 page not found" as plain text; a path that matched with another method: 405
// with an empty body.
//
// Routes are registered before the server starts and only read afterwards, so matching takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/Http.h"

namespace brasklet::http {

// The cleaned form of an absolute path: one slash between segments, "." and ".." resolved, a trailing
// slash kept (the root is "/").
std::string CleanPath(std::string_view path);

class Router {
 public:
  // A group registers its routes under a path prefix. Middlewares added with Use wrap every route the group
  // registers afterwards (the first added outermost), so a check put on a group cannot be missed by a route
  // added to it later. Add them before the routes.
  class Group {
   public:
    Group& Use(Middleware middleware) {
      middlewares_.push_back(std::move(middleware));
      return *this;
    }
    Group& Handle(std::string_view method, std::string_view path, Handler handler) {
      for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(std::move(handler));
      router_.Handle(method, prefix_ + std::string(path), std::move(handler));
      return *this;
    }

   private:
    friend class Router;
    Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router& router_;
    std::string prefix_;
    std::vector<Middleware> middlewares_;
  };

  // `method` "" matches every method. `path` may end with one "{name:.+}" variable.
  void Handle(std::string_view method, std::string path, Handler handler);
  // Every method, every path beginning with `prefix`.
  void HandlePrefix(std::string prefix, Handler handler);
  Group WithPrefix(std::string prefix) { return Group(*this, std::move(prefix)); }

  void Serve(Request& req, ResponseWriter& w) const;
  Handler AsHandler() const {
    return [this](Request& req, ResponseWriter& w) { Serve(req, w); };
  }

 private:
  struct Route {
    std::string method{};
    std::string path{};     // the exact path, or the part before the variable
    std::string varName{};  // non-empty for a "{name:.+}" route
    bool prefix = false;
    Handler handler{};
  };
  std::vector<Route> routes_;
};

// The router's own answers.
void NotFound(ResponseWriter& w);
void MethodNotAllowed(ResponseWriter& w);

}  // namespace brasklet::http
