// The request target of a request line turned into the path and query a handler sees. The connection calls it
// for every request it reads, and the request-path fuzz target calls it so that what it checks is exactly what
// the server does. Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brasklet::http {

struct RequestTarget {
  std::string Path;      // percent-decoded ("+" stays "+"); "/..." or "*"
  std::string RawQuery;  // after the first "?", still encoded; empty without one
};

// Origin form ("/path?query") as it is; absolute form ("http://host/path?query", also https) from the first
// "/" after the authority, or "/" when there is none (the rest, query included, is dropped); the asterisk form
// "*" as the path "*". Empty (the server answers 400) when the path is empty, starts with anything but "/"
// (other than "*") or holds a malformed percent escape.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace brasklet::http
