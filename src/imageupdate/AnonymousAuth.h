// The anonymous bearer-token source of the registry client, as public registries offer it: a 401 answer names
// a token endpoint (the realm) with a service and a scope; a GET there without credentials returns a token.
//
// Tokens are cached by realm, service and scope for 60 s, whatever lifetime the endpoint states; entries are
// replaced, never removed. The cache is guarded by mu_, which is not held while a token is fetched, so two
// callers that miss at once both fetch and the later store wins. Safe from several threads.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Time.h"
#include "imageupdate/Client.h"
#include "imageupdate/HttpClient.h"

namespace brasklet::imageupdate {

inline constexpr Duration kTokenCacheLifetime = std::chrono::seconds(60);
inline constexpr Duration kTokenFetchTimeout = std::chrono::seconds(15);

class AnonymousAuth final : public Authenticator {
 public:
  // `clock` must outlive the authenticator.
  AnonymousAuth(HttpClient http, std::string userAgent, const Clock& clock = SystemClock::Instance());

  Result<std::string> AnonymousBearer(const Context& ctx, const std::string& challenge) override;

 private:
  struct cachedToken {
    std::string token;
    Time expires;
  };
  Result<std::string> fetchToken(const Context& ctx, const std::map<std::string, std::string>& params) const;

  HttpClient http_;
  std::string userAgent_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, cachedToken> cache_;  // guarded by mu_
};

// The parameters of a bearer challenge, keys lower-cased; an error without a "realm".
Result<std::map<std::string, std::string>> parseChallenge(std::string_view header);

// Splits at every `separator` outside double quotes; every piece is kept, empty ones too.
std::vector<std::string> splitOutsideQuotes(std::string_view text, char separator);

}  // namespace brasklet::imageupdate
