/*
 * Splits the target at the first "?" before decoding, so an encoded question mark stays in the
 * path: "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1".
 */
#include "http/RequestTarget.h"

#include "http/Http.h"

namespace brasklet::http {

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  RequestTarget out;
  std::size_t q = target.find('?');
  // Without a "?", q is npos and the whole target is the path.
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) out.RawQuery = std::string(target.substr(q + 1));
  if (rawPath.empty() || (rawPath[0] != '/' && rawPath != "*")) return std::nullopt;
  auto path = PercentDecode(rawPath, false);
  if (!path) return std::nullopt;
  out.Path = std::move(*path);
  return out;
}

}  // namespace brasklet::http
