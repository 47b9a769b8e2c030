/*
 * Turns a registry's Bearer challenge into an anonymous token. AnonymousBearer parses the
 * challenge and looks in the cache; on a miss fetchToken builds the token URL, sends the GET and
 * picks the token out of the JSON answer. The URL keeps the realm's own query parameters, with
 * service and scope replaced by those of the challenge. A failure at any step is returned as an
 * error and not cached, so the next call tries again.
 */
#include "imageupdate/AnonymousAuth.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/Text.h"

namespace brasklet::imageupdate {

namespace {

// A missing parameter reads as empty text, the same as one given empty; service and scope are
// optional and rely on this.
std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// One key or value of a query, decoded as the token endpoint will read it: "+" is a blank, "%2B" a plus. Text
// that is not valid percent-encoding is kept as written.
std::string urlDecode(std::string_view text) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::string(text);
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  return encoded->decode(form);
}

std::string urlEncode(std::string_view text) {
  // A length of 0 makes libcurl measure the text itself, which for an empty value gives 0 again
  // and so an empty result. The scope "repository:app:pull" becomes "repository%3Aapp%3Apull".
  char* out = curl_easy_escape(nullptr, std::string(text).c_str(), static_cast<int>(text.size()));
  if (out == nullptr) return std::string(text);
  std::string encoded(out);
  curl_free(out);
  return encoded;
}

// Ties the URL handle to a scope, so that each early return in tokenURL frees it.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

// The realm with "service" and "scope" set in its query, parameters sorted by name and encoded again.
Result<std::string> tokenURL(const std::string& realm, const std::string& service, const std::string& scope) {
  CurlUrl u;
  if (u.h == nullptr) return Fail(Error("parse realm URL: out of memory"));
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, realm.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error::WrapText(fmt::format("parse realm URL {}: {}", Quote(realm), curl_url_strerror(rc)),
                                Error(curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme != nullptr ? ToLowerASCII(scheme) : "";
  curl_free(scheme);
  // The token request carries what the registry will trust; it goes over TLS or not at all.
  if (schemeText != "https") return Fail(Errorf("realm {} is not an https URL", Quote(realm)));

  // A multimap keeps a key that occurs twice and iterates in name order, which sorts the query. A
  // realm query "b=2&a=1" with service "reg" and no scope gives "a=1&b=2&service=reg".
  std::multimap<std::string, std::string> query;
  char* existing = nullptr;
  if (curl_url_get(u.h, CURLUPART_QUERY, &existing, 0) == CURLUE_OK && existing != nullptr) {
    std::string_view rest(existing);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      // Split at the first "=" only, so a value may contain more of them. A bare "x" becomes a key
      // with an empty value and is written back as "x=".
      auto eq = pair.find('=');
      query.emplace(urlDecode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1)));
    }
  }
  curl_free(existing);
  if (!service.empty()) {
    // Erasing by key drops every entry of that name, so the challenge's value takes the place of
    // the realm's instead of standing beside it. An empty service leaves the realm's own entry
    // alone.
    query.erase("service");
    query.emplace("service", service);
  }
  if (!scope.empty()) {
    query.erase("scope");
    query.emplace("scope", scope);
  }
  std::string encoded;
  for (const auto& [key, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += urlEncode(key) + "=" + urlEncode(value);
  }
  // The realm as written up to its query, then the new query: libcurl would re-case the escapes.
  std::string out = realm.substr(0, realm.find_first_of("?#"));
  if (!encoded.empty()) out += "?" + encoded;
  return out;
}

}  // namespace

AnonymousAuth::AnonymousAuth(HttpClient http, std::string userAgent, const Clock& clock)
    : http_(std::move(http)), userAgent_(std::move(userAgent)), clock_(clock) {}

Result<std::string> AnonymousAuth::AnonymousBearer(const Context& ctx, const std::string& challenge) {
  auto params = parseChallenge(challenge);
  if (!params) return Fail(params.error());
  const std::string key = param(*params, "realm") + "|" + param(*params, "service") + "|" + param(*params, "scope");
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && clock_.Now() < it->second.expires) return it->second.token;
  }
  auto token = fetchToken(ctx, *params);
  if (!token) return Fail(token.error());
  std::lock_guard lock(mu_);
  // The clock is read after the fetch, so a slow endpoint does not shorten the entry's life. The
  // key may already be present, expired or just stored by another thread; a plain insert would
  // then keep the old token.
  cache_.insert_or_assign(key, cachedToken{*token, clock_.Now() + kTokenCacheLifetime});
  return *token;
}

Result<std::string> AnonymousAuth::fetchToken(const Context& ctx, const std::map<std::string, std::string>& params) const {
  const std::string realm = param(params, "realm");
  // parseChallenge only demands that the key is present, so a challenge with realm="" gets this
  // far.
  if (realm.empty()) return Fail(Error("bearer challenge missing realm"));
  auto url = tokenURL(realm, param(params, "service"), param(params, "scope"));
  if (!url) return Fail(url.error());

  auto [fetchCtx, cancel] = Context::WithTimeout(ctx, kTokenFetchTimeout);
  HttpRequest request{"GET", *url, {{"User-Agent", userAgent_}, {"Accept", "application/json"}}};
  auto response = http_.Do(fetchCtx, std::move(request));
  // The answer has been received by now, so one cancel here serves every return below.
  cancel();
  if (!response) return Fail(Error::Wrap(fmt::format("realm GET {}", *url), response.error()));
  if (response->StatusCode != 200) return Fail(Errorf("realm GET {}: status {}", *url, response->StatusCode));

  // Parsing without exceptions: bad JSON yields a discarded value, which is tested next and
  // reported as an error.
  auto body = nlohmann::json::parse(response->Body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Fail(Errorf("decode realm response: {}", body.is_discarded() ? "invalid JSON" : "not a JSON object"));
  }
  // "token" is preferred. A null or empty one falls through to "access_token", while a value of
  // another type fails at once, even if the other field could be used.
  for (const char* field : {"token", "access_token"}) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("decode realm response: {} is not a string", Quote(field)));
    if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return Fail(Error("realm response missing token and access_token fields"));
}

Result<std::map<std::string, std::string>> parseChallenge(std::string_view header) {
  std::string_view text = TrimSpace(header);
  // The scheme word is optional and matched in any case. As the text is trimmed, a lone "Bearer"
  // has no blank after it, stays in place and fails below for want of a realm.
  if (text.size() > 6 && ToLowerASCII(text.substr(0, 7)) == "bearer ") text.remove_prefix(7);
  if (text.empty()) return Fail(Error("empty bearer challenge"));

  std::map<std::string, std::string> params;
  // A quoted value may hold commas: scope="repository:app:pull,push" must stay one piece.
  for (const std::string& piece : splitOutsideQuotes(text, ',')) {
    std::string_view part = TrimSpace(piece);
    auto eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string key = ToLowerASCII(TrimSpace(part.substr(0, eq)));
    std::string_view value = TrimSpace(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // When a key is repeated, the last value wins.
    params.insert_or_assign(std::move(key), std::string(value));
  }
  if (!params.contains("realm")) return Fail(Error("bearer challenge missing realm parameter"));
  return params;
}

std::vector<std::string> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // The quote characters stay in the piece; parseChallenge strips them later. After a quote that
    // is never closed, the rest of the text is one piece.
    if (c == '"') quoted = !quoted;
    if (c == separator && !quoted) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace brasklet::imageupdate
