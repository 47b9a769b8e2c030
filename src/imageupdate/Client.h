// The registry client: what the image update poller asks a container registry (HTTP API version 2).
//
// HeadManifest reads the digest of a tag (or digest) with a HEAD request; ListTags reads a repository's tag
// list, following "Link" pagination within bounds on requests, tags and bytes (TagListLimits). Both start anonymously and, when the registry answers 401 with a bearer
// challenge, fetch a token from the Authenticator once and ask again. Every call is bounded by 30 s (the
// whole listing, for ListTags) and by the caller's Context. Errors carry a class (RegistryErrors.h).
//
// The client only reads; it never pulls or pushes. It holds no mutable state: safe from several threads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Error.h"
#include "imageupdate/HttpClient.h"
#include "imageupdate/Poller.h"
#include "imageupdate/Reference.h"
#include "imageupdate/RegistryErrors.h"

namespace brasklet::imageupdate {

// Gives a token for a bearer challenge (the WWW-Authenticate header of a 401 answer).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<std::string> AnonymousBearer(const Context& ctx, const std::string& challenge) = 0;
};

inline constexpr Duration kRegistryCallTimeout = std::chrono::seconds(30);

// Bounds of one whole tag listing, over all its pages. A listing that reaches one ends with the tags gathered
// so far and says which bound it reached (TagList::Incomplete).
struct TagListLimits {
  int Requests = 100;
  std::size_t Tags = 200'000;
  // Body bytes of all pages together: a next page is asked for only while a whole page (the HTTP client's
  // body limit) still fits.
  std::size_t Bytes = std::size_t{16} << 20;
};

class Client final : public HeadManifester, public TagLister {
 public:
  // `auth` may be null (no token round); it must outlive the client.
  Client(std::string userAgent, Authenticator* auth, HttpClient http = HttpClient(), TagListLimits limits = {});

  Result<std::string> HeadManifest(const Context& ctx, const Reference& ref) override;
  Result<TagList> ListTags(const Context& ctx, const Reference& ref) override;

 private:
  Result<std::string> doHeadManifest(const Context& ctx, const std::string& url, const std::string& token) const;
  struct tagsPage {
    std::vector<std::string> tags;
    std::string next;  // empty: no next page
    std::size_t bytes = 0;  // of the body read
  };
  Result<tagsPage> getTagsPage(const Context& ctx, const std::string& url, const std::string& token) const;

  HttpClient http_;
  Authenticator* auth_;
  std::string userAgent_;
  TagListLimits limits_;
};

inline Client NewClient(std::string userAgent, Authenticator* auth) { return Client(std::move(userAgent), auth); }

// The next-page URL of a "Link" header (rel="next"): a relative target ("/v2/...", "?last=x") resolved
// against `currentURL` as a browser would; empty when there is none. A target that cannot be resolved (or a
// current URL without a scheme) is returned as written.
std::string parseNextLink(std::string_view header, std::string_view currentURL);

}  // namespace brasklet::imageupdate
