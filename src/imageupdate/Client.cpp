#include "imageupdate/Client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brasklet::imageupdate {

namespace {

constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json,application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,application/vnd.docker.distribution.manifest.v2+json";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool isBearerChallenge(const std::string& header) { return lower(header).starts_with("bearer "); }

std::vector<std::pair<std::string, std::string>> requestHeaders(std::string_view accept, const std::string& userAgent,
                                                                const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", std::string(accept)},
                                                           {"User-Agent", userAgent}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return headers;
}

Error tokenExchangeError(const Error& cause) {
  return ClassifiedError::Make(ClassAuth, Error::Wrap("bearer token exchange", cause));
}

}  // namespace

Client::Client(std::string userAgent, Authenticator* auth, HttpClient http)
    : http_(std::move(http)), auth_(auth), userAgent_(std::move(userAgent)) {}

Result<std::string> Client::HeadManifest(const Context& ctx, const Reference& ref) {
  if (auto invalid = validForHTTP(ref)) return Fail(*invalid);
  const std::string& manifest = ref.Tag.empty() ? ref.Digest : ref.Tag;
  const std::string url = fmt::format("https://{}/v2/{}/manifests/{}", ref.Registry, ref.Repository, manifest);
  auto [callCtx, cancel] = Context::WithTimeout(ctx, kRegistryCallTimeout);

  auto digest = doHeadManifest(callCtx, url, "");
  if (digest) {
    cancel();
    return digest;
  }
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

Result<std::string> Client::doHeadManifest(const Context& ctx, const std::string& url, const std::string& token) const {
  HttpRequest request{"HEAD", url, requestHeaders(kManifestAccept, userAgent_, token)};
  auto response = http_.Do(ctx, std::move(request));
  if (!response) return Fail(ClassifiedError::Make(ClassNetwork, Error::Wrap(fmt::format("HEAD {}", url), response.error())));
  switch (response->StatusCode) {
    case 200: {
      std::string digest = response->Header("docker-content-digest");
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

Result<std::vector<std::string>> Client::ListTags(const Context& ctx, const Reference& ref) {
  if (auto invalid = validForHTTP(ref)) return Fail(*invalid);
  auto [callCtx, cancel] = Context::WithTimeout(ctx, kRegistryCallTimeout);

  std::string url = fmt::format("https://{}/v2/{}/tags/list", ref.Registry, ref.Repository);
  std::string token;
  std::vector<std::string> tags;
  int requests = 0;
  while (!url.empty() && requests < kMaxTagListRequests) {
    auto page = getTagsPage(callCtx, url, token);
    if (page) {
      tags.insert(tags.end(), page->tags.begin(), page->tags.end());
      ++requests;
      // The token was given for this registry: a next page elsewhere (another host, another scheme) is not
      // followed, and the listing ends with what it has.
      if (!page->next.empty()) {
        auto here = ParseOrigin(url);
        auto there = ParseOrigin(page->next);
        if (!here || !there || here->Scheme != there->Scheme || here->Host != there->Host || here->Port != there->Port) {
          break;
        }
      }
      url = std::move(page->next);
      continue;
    }
    const bearerChallenge* challenge = FindDetail<bearerChallenge>(page.error());
    if (challenge != nullptr && auth_ != nullptr && token.empty()) {
      auto got = auth_->AnonymousBearer(callCtx, challenge->challenge);
      if (!got) {
        cancel();
        return Fail(tokenExchangeError(got.error()));
      }
      token = std::move(*got);
      ++requests;
      continue;
    }
    cancel();
    return Fail(page.error());
  }
  cancel();
  return tags;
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
      if (auto it = body.find("tags"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return Fail(ClassifiedError::Make(ClassParse, Error("decode tags-list body: \"tags\" is not a list")));
        for (const auto& tag : *it) {
          if (!tag.is_string()) {
            return Fail(ClassifiedError::Make(ClassParse, Error("decode tags-list body: a tag is not a string")));
          }
          page.tags.push_back(tag.get<std::string>());
        }
      }
      page.next = parseNextLink(response->Header("link"), url);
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

std::string parseNextLink(std::string_view header, std::string_view currentURL) {
  if (header.empty()) return {};
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string_view part = trim(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    auto semicolon = part.find(';');
    if (semicolon == std::string_view::npos) continue;
    std::string_view target = trim(part.substr(0, semicolon));
    std::string params = lower(trim(part.substr(semicolon + 1)));
    if (params.find("rel=\"next\"") == std::string::npos) continue;
    if (target.ends_with('>')) target.remove_suffix(1);
    if (target.starts_with('<')) target.remove_prefix(1);
    if (!target.starts_with('/')) return std::string(target);
    auto schemeEnd = currentURL.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(target);
    auto pathStart = currentURL.find('/', schemeEnd + 3);
    return std::string(currentURL.substr(0, pathStart)) + std::string(target);
  }
  return {};
}

}  // namespace brasklet::imageupdate
