/*
 * Asks a container registry over HTTPS for a manifest's digest and for a repository's tags.
 * HeadManifest and ListTags each try without a token first; when the answer is a Bearer challenge,
 * the single-request methods return it as an error detail, and the public method trades it for a
 * token and asks again. One deadline covers all requests of a public call, the token exchange
 * included. Failures carry a class such as auth, network, parse or not found. A tag listing that
 * reaches a limit is still a success, with the reason in Incomplete.
 */
#include "imageupdate/Client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/Text.h"

namespace brasklet::imageupdate {

namespace {

// Both multi-platform indexes and single-platform manifests are accepted. The digest reported
// belongs to the document the registry selects from these types, so a change to this list can
// change the digest seen for the same tag.
constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json,application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,application/vnd.docker.distribution.manifest.v2+json";

// The blank is part of the test: a bare "Bearer" without parameters gives nothing to exchange and
// is not taken as a challenge.
bool isBearerChallenge(const std::string& header) { return ToLowerASCII(header).starts_with("bearer "); }

std::vector<std::pair<std::string, std::string>> requestHeaders(std::string_view accept, const std::string& userAgent,
                                                                const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", std::string(accept)},
                                                           {"User-Agent", userAgent}};
  // An empty token stands for an anonymous request and must not produce a "Bearer " header without
  // a value.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

// `target` read as a reference relative to `base` ("?last=x" keeps the path, "/v2/..." the scheme and host, a
// full URL stands for itself); empty when libcurl cannot make a URL of it.
std::optional<std::string> resolveReference(std::string_view base, std::string_view target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (url == nullptr) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one makes libcurl resolve it against the first,
  // so the base has to be set before the target.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(target).c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// Whatever went wrong in the exchange, a timeout of the token endpoint included, the caller sees
// the auth class with the cause wrapped inside.
Error tokenExchangeError(const Error& cause) {
  return ClassifiedError::Make(ClassAuth, Error::Wrap("bearer token exchange", cause));
}

}  // namespace

Client::Client(std::string userAgent, Authenticator* auth, HttpClient http, TagListLimits limits)
    : http_(std::move(http)), auth_(auth), userAgent_(std::move(userAgent)), limits_(limits) {}

Result<std::string> Client::HeadManifest(const Context& ctx, const Reference& ref) {
  if (auto invalid = validForHTTP(ref)) return Fail(*invalid);
  // The tag takes precedence when the reference has both; the digest is used only without a tag.
  const std::string& manifest = ref.Tag.empty() ? ref.Digest : ref.Tag;
  const std::string url = fmt::format("https://{}/v2/{}/manifests/{}", ref.Registry, ref.Repository, manifest);
  auto [callCtx, cancel] = Context::WithTimeout(ctx, kRegistryCallTimeout);

  auto digest = doHeadManifest(callCtx, url, "");
  if (digest) {
    cancel();
    return digest;
  }
  // Only a Bearer challenge carries this detail. Other failures, and a challenge when there is no
  // authenticator, go back to the caller unchanged.
  const bearerChallenge* challenge = FindDetail<bearerChallenge>(digest.error());
  if (challenge == nullptr || auth_ == nullptr) {
    cancel();
    return digest;
  }
  auto token = auth_->AnonymousBearer(callCtx, challenge->challenge);
  if (!token) {
    cancel();
    return Fail(tokenExchangeError(token.error()));
  }
  // One token round only: a second challenge comes back as it is.
  auto retried = doHeadManifest(callCtx, url, *token);
  cancel();
  return retried;
}

// Sends one HEAD and maps the status to a digest or a classified error. It never retries: a Bearer
// challenge is returned as an error that holds the header, for HeadManifest to act on.
Result<std::string> Client::doHeadManifest(const Context& ctx, const std::string& url, const std::string& token) const {
  HttpRequest request{"HEAD", url, requestHeaders(kManifestAccept, userAgent_, token)};
  auto response = http_.Do(ctx, std::move(request));
  if (!response) return Fail(ClassifiedError::Make(ClassNetwork, Error::Wrap(fmt::format("HEAD {}", url), response.error())));
  switch (response->StatusCode) {
    case 200: {
      std::string digest = response->Header("docker-content-digest");
      // A 200 without the digest header is a parse failure, so a successful result is never an
      // empty digest.
      if (digest.empty()) {
        return Fail(ClassifiedError::Make(ClassParse, Errorf("HEAD {}: missing Docker-Content-Digest header", url)));
      }
      return digest;
    }
    case 401: {
      std::string header = response->Header("www-authenticate");
      if (isBearerChallenge(header)) return Fail(bearerChallenge::Make(header));
      return Fail(ClassifiedError::Make(
          ClassAuth, Errorf("HEAD {}: 401 without Bearer challenge (header={})", url, Quote(header))));
    }
    case 404:
      return Fail(ClassifiedError::Make(ClassNotFound, Errorf("HEAD {}: 404 (image or tag missing)", url)));
    default:
      return Fail(ClassifiedError::Make(ClassNetwork, Errorf("HEAD {}: unexpected status {}", url, response->StatusCode)));
  }
}

// Follows the "next" links page by page until there is none or a limit is reached. A limit keeps
// the tags read so far, but a page that fails makes the whole call fail and drops them.
Result<TagList> Client::ListTags(const Context& ctx, const Reference& ref) {
  if (auto invalid = validForHTTP(ref)) return Fail(*invalid);
  auto [callCtx, cancel] = Context::WithTimeout(ctx, kRegistryCallTimeout);

  std::string url = fmt::format("https://{}/v2/{}/tags/list", ref.Registry, ref.Repository);
  std::string token;
  TagList list;
  std::size_t bytes = 0;
  int requests = 0;
  while (!url.empty()) {
    if (requests >= limits_.Requests) {
      list.Incomplete = fmt::format("tag list incomplete: stopped after {} requests", limits_.Requests);
      break;
    }
    // Checked before the request, counting the next page at the largest body the client reads.
    // With a limit of 8 MiB and a MaxBody of 1 MiB, a listing that has read 7.5 MiB stops, even if
    // the next page were small.
    if (requests > 0 && bytes + http_.Options().MaxBody > limits_.Bytes) {
      list.Incomplete = fmt::format("tag list incomplete: stopped after {} bytes", bytes);
      break;
    }
    auto page = getTagsPage(callCtx, url, token);
    if (page) {
      ++requests;
      bytes += page->bytes;
      // The min keeps the unsigned subtraction from wrapping. With a limit of 100, 90 tags held
      // and 25 on the page, room and taken are both 10, and the listing is marked incomplete.
      const std::size_t room = limits_.Tags - std::min(limits_.Tags, list.Tags.size());
      const std::size_t taken = std::min(room, page->tags.size());
      list.Tags.insert(list.Tags.end(), page->tags.begin(), page->tags.begin() + static_cast<std::ptrdiff_t>(taken));
      // Reaching the limit exactly is complete when no page follows; with a next link, the listing
      // stops here without fetching it.
      if (taken < page->tags.size() || (list.Tags.size() == limits_.Tags && !page->next.empty())) {
        list.Incomplete = fmt::format("tag list incomplete: stopped at {} tags", limits_.Tags);
        break;
      }
      // The token was given for this registry: a next page elsewhere (another host, another scheme) is not
      // followed, and the listing ends with what it has.
      if (!page->next.empty()) {
        // Compared with the page just read; as each step must match, all pages share the first
        // one's origin. A URL that cannot be parsed counts as elsewhere.
        auto here = ParseOrigin(url);
        auto there = ParseOrigin(page->next);
        if (!here || !there || here->Scheme != there->Scheme || here->Host != there->Host || here->Port != there->Port) {
          list.Incomplete = fmt::format("tag list incomplete: next page {} not followed", Quote(page->next));
          break;
        }
      }
      // An empty next link ends the loop.
      url = std::move(page->next);
      continue;
    }
    const bearerChallenge* challenge = FindDetail<bearerChallenge>(page.error());
    // The token is empty only before the exchange, so there is at most one per listing and later
    // pages reuse its token. A challenge that comes after it is returned as an error.
    if (challenge != nullptr && auth_ != nullptr && token.empty()) {
      auto got = auth_->AnonymousBearer(callCtx, challenge->challenge);
      if (!got) {
        cancel();
        return Fail(tokenExchangeError(got.error()));
      }
      token = std::move(*got);
      // The refused request counts towards the request limit too; url is unchanged, so the same
      // page is asked for again.
      ++requests;
      continue;
    }
    cancel();
    return Fail(page.error());
  }
  cancel();
  return list;
}

Result<Client::tagsPage> Client::getTagsPage(const Context& ctx, const std::string& url, const std::string& token) const {
  HttpRequest request{"GET", url, requestHeaders("application/json", userAgent_, token)};
  auto response = http_.Do(ctx, std::move(request));
  if (!response) return Fail(ClassifiedError::Make(ClassNetwork, Error::Wrap(fmt::format("GET {}", url), response.error())));
  switch (response->StatusCode) {
    case 200: {
      // At most the first MiB was read; a longer list fails to decode as cut JSON.
      auto body = nlohmann::json::parse(response->Body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        std::string why = body.is_discarded() ? (response->Truncated ? "body longer than the read limit, cut JSON"
                                                                     : "invalid JSON")
                                              : "not a JSON object";
        return Fail(ClassifiedError::Make(ClassParse, Errorf("decode tags-list body: {}", why)));
      }
      tagsPage page;
      // A missing or null "tags" is an empty page, not an error. One entry that is not a string
      // rejects the whole page.
      if (auto it = body.find("tags"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return Fail(ClassifiedError::Make(ClassParse, Error("decode tags-list body: \"tags\" is not a list")));
        for (const auto& tag : *it) {
          if (!tag.is_string()) {
            return Fail(ClassifiedError::Make(ClassParse, Error("decode tags-list body: a tag is not a string")));
          }
          page.tags.push_back(tag.get<std::string>());
        }
      }
      // Resolved against this page's own URL, so ListTags gets an absolute URL even when the
      // registry sends only a path.
      page.next = parseNextLink(response->Header("link"), url);
      page.bytes = response->Body.size();
      return page;
    }
    case 401: {
      std::string header = response->Header("www-authenticate");
      if (isBearerChallenge(header)) return Fail(bearerChallenge::Make(header));
      return Fail(ClassifiedError::Make(ClassAuth, Errorf("GET {}: 401 without Bearer challenge", url)));
    }
    case 404:
      return Fail(ClassifiedError::Make(ClassNotFound, Errorf("GET {}: 404", url)));
    default:
      return Fail(ClassifiedError::Make(ClassNetwork, Errorf("GET {}: unexpected status {}", url, response->StatusCode)));
  }
}

// Returns the target of the first link marked rel="next", or empty text when there is none. For a
// current page under /v2/app/tags/list, the header </v2/app/tags/list?last=b>; rel="next" gives
// that path and query on the same scheme and host.
std::string parseNextLink(std::string_view header, std::string_view currentURL) {
  if (header.empty()) return {};
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string_view part = TrimSpace(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One past the end stops the loop after the last part, also when that part is skipped by a
    // continue.
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    auto semicolon = part.find(';');
    if (semicolon == std::string_view::npos) continue;
    std::string_view target = TrimSpace(part.substr(0, semicolon));
    // Lower-cased for the comparison only; the target keeps its case, since paths and queries are
    // case-sensitive.
    std::string params = ToLowerASCII(TrimSpace(part.substr(semicolon + 1)));
    if (params.find("rel=\"next\"") == std::string::npos) continue;
    if (target.ends_with('>')) target.remove_suffix(1);
    if (target.starts_with('<')) target.remove_prefix(1);
    if (target.empty() || currentURL.find("://") == std::string_view::npos) return std::string(target);
    // A target that cannot be resolved is passed on as written; ListTags follows it only if it
    // parses to the same origin.
    return resolveReference(currentURL, target).value_or(std::string(target));
  }
  return {};
}

}  // namespace brasklet::imageupdate
