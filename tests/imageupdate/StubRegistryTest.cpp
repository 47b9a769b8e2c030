// The registry client against a small HTTPS stub for what a real registry does not send: pagination links,
// redirects, oversized bodies, stalls, odd realms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/HttpClient.h"
#include "imageupdate/TestPki.h"
#include "imageupdate/TlsStubServer.h"

namespace brasklet::imageupdate {
namespace {

using namespace std::chrono_literals;
using testing::StubRequest;
using testing::StubResponse;
using testing::TlsStubServer;

// The certificates are made once for the suite and shared through the static pointers, while the
// server belongs to one test and is built by start(). ref() and base() read server_, so start()
// has to run before either is used. Handlers may capture locals of the test body by reference and
// server_ outlives those, so no request may still be using them when the body returns.
class StubRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running side by side out of each other's
    // certificates.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("brasklet-stubreg-" + std::to_string(::getpid())));
    pki_ = new testing::TestPki(testing::TestPki::Create(*dir_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  // May be called more than once in a test: the new server is listening before the assignment
  // destroys the old one, whose destructor stops it and joins its threads. The port changes with
  // it, so anything built from base() or Port() has to be read again.
  void start(TlsStubServer::Handler handler) {
    server_ = std::make_unique<TlsStubServer>(pki_->ServerCert, pki_->ServerKey, std::move(handler));
  }
  // Adds the test CA, without which the client would refuse the handshake with the stub.
  HttpClient http(Duration headerTimeout = 20s) const {
    HttpOptions options;
    options.ExtraCAFile = pki_->CACert;
    options.ResponseHeaderTimeout = headerTimeout;
    return HttpClient(options);
  }
  // Names the registry by address. The server certificate covers localhost as well, so with the
  // same port that name serves the tests as a different host that still completes the handshake.
  Reference ref(const std::string& tag = "1.0.0") const {
    return {"127.0.0.1:" + std::to_string(server_->Port()), "team/app", tag, ""};
  }
  std::string base() const { return server_->BaseURL(); }

  static std::filesystem::path* dir_;
  static testing::TestPki* pki_;
  std::unique_ptr<TlsStubServer> server_;
};

std::filesystem::path* StubRegistry::dir_ = nullptr;
testing::TestPki* StubRegistry::pki_ = nullptr;

const ErrorClass* classOf(const Error& err) {
  auto* c = FindDetail<ClassifiedError>(err);
  return c == nullptr ? nullptr : &c->Class;
}

// link is the whole header value, angle brackets and rel part included. When it is empty no Link
// header is sent, which marks the page as the last one.
StubResponse tagsPage(const std::vector<std::string>& tags, const std::string& link = "") {
  nlohmann::json body{{"name", "team/app"}, {"tags", tags}};
  StubResponse r{200, {{"Content-Type", "application/json"}}, body.dump()};
  if (!link.empty()) r.Headers.emplace_back("Link", link);
  return r;
}

// Four pages are chained by three forms of link: path only, full URL, then query only. They give 2
// + 1 + 1 + 1 tags, so five tags from four requests.
TEST_F(StubRegistry, TagListFollowsRelativeAndAbsoluteNextLinks) {
  std::string self;
  start([&self](const StubRequest& req) {
    if (req.Target == "/v2/team/app/tags/list") return tagsPage({"1.0.0", "1.1.0"}, R"(</v2/team/app/tags/list?last=1.1.0&n=2>; rel="next")");
    if (req.Target == "/v2/team/app/tags/list?last=1.1.0&n=2") {
      return tagsPage({"2.0.0"}, "<" + self + R"(/v2/team/app/tags/list?last=2.0.0&n=2>; rel="next")");
    }
    // A query-only target keeps the path of the page it came from.
    if (req.Target == "/v2/team/app/tags/list?last=2.0.0&n=2") return tagsPage({"latest"}, R"(<?last=latest&n=2>; rel="next")");
    if (req.Target == "/v2/team/app/tags/list?last=latest&n=2") return tagsPage({"zz"});
    // A link resolved to the wrong target gets a 500 instead of a page, so it cannot pass for the
    // end of the list.
    return StubResponse{500, {}, "unexpected " + req.Target};
  });
  // The port is known only after start(), so the handler holds self by reference and it is filled
  // in before the first request goes out.
  self = base();
  Client client("brasklet/test", nullptr, http());
  auto tags = client.ListTags(Context::Background(), ref());
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  EXPECT_EQ(tags->Tags, (std::vector<std::string>{"1.0.0", "1.1.0", "2.0.0", "latest", "zz"}));
  EXPECT_EQ(tags->Incomplete, "");
  EXPECT_EQ(server_->Requests().size(), 4u);
  EXPECT_EQ(server_->Requests()[0].Header("accept"), "application/json");
  EXPECT_EQ(server_->Requests()[0].Header("user-agent"), "brasklet/test");
}

// The handler ignores the target and counts pages itself, from 0, so the hundredth answer carries
// t99 and yet another next link. Reaching the bound is not an error: the tags read so far come
// back, with Incomplete saying why there are no more.
TEST_F(StubRegistry, EndlessTagListStopsAfterAHundredRequests) {
  std::atomic<int> page = 0;
  start([&page](const StubRequest&) {
    int n = page++;
    return tagsPage({"t" + std::to_string(n)}, "</v2/team/app/tags/list?page=" + std::to_string(n + 1) + R"(>; rel="next")");
  });
  Client client("brasklet/test", nullptr, http());
  auto tags = client.ListTags(Context::Background(), ref());
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  EXPECT_EQ(tags->Tags.size(), 100u);
  EXPECT_EQ(tags->Tags.back(), "t99");
  EXPECT_EQ(tags->Incomplete, "tag list incomplete: stopped after 100 requests");
  EXPECT_EQ(server_->Requests().size(), 100u);
}

// Incomplete is set when something is left out, not merely when a bound is reached. With a bound
// of 4 tags and two pages of two, the list ends just at the bound and Incomplete stays empty; with
// endless pages the same four tags are reported as incomplete.
TEST_F(StubRegistry, TagListingIsBoundedInTotalAndSaysWhereItStopped) {
  // Every page holds two tags and links to the next; `pages` of them in all (0: endless).
  struct Case {
    std::string name;
    int pages;
    TagListLimits limits;
    // Room set aside for one page before it is requested. In the bytes case a body has 38 bytes:
    // after two pages 76 + 200 fits within 300, after three 114 + 200 = 314 does not, so the
    // listing ends with three requests.
    std::size_t maxBody;
    std::vector<std::string> wantTags;
    int wantRequests;
    std::string wantIncomplete;  // "{bytes}" stands for the bytes of the pages served
  };
  const std::vector<Case> cases = {
      {"tags bound within a page", 0, {.Requests = 100, .Tags = 5}, 1u << 20, {"t0", "t1", "t2", "t3", "t4"}, 3,
       "tag list incomplete: stopped at 5 tags"},
      {"tags bound at a page's end with more to come", 0, {.Requests = 100, .Tags = 4}, 1u << 20,
       {"t0", "t1", "t2", "t3"}, 2, "tag list incomplete: stopped at 4 tags"},
      {"tags bound reached by the last page: the list is whole", 2, {.Requests = 100, .Tags = 4}, 1u << 20,
       {"t0", "t1", "t2", "t3"}, 2, ""},
      // Pages of 37 bytes, each read with room for 200: a fourth would not surely fit in 300.
      {"bytes bound: no page that might not fit is asked for", 0, {.Requests = 100, .Tags = 1000, .Bytes = 300}, 200,
       {"t0", "t1", "t2", "t3", "t4", "t5"}, 3, "tag list incomplete: stopped after {bytes} bytes"},
  };
  std::atomic<int> pages = 0;
  std::atomic<std::size_t> served = 0;
  int limit = 0;
  start([&](const StubRequest&) {
    int n = pages++;
    // Page n is the last one when n + 1 reaches limit: with 2, page 0 links on and page 1 does
    // not. A limit of 0 leaves the chain without an end.
    const std::string next = limit != 0 && n + 1 >= limit ? "" : "</v2/team/app/tags/list?page=" + std::to_string(n + 1) + R"(>; rel="next")";
    auto page = tagsPage({"t" + std::to_string(2 * n), "t" + std::to_string(2 * n + 1)}, next);
    served += page.Body.size();
    return page;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages = 0;
    served = 0;
    limit = c.pages;
    HttpOptions options;
    options.ExtraCAFile = pki_->CACert;
    options.MaxBody = c.maxBody;
    Client client("brasklet/test", nullptr, HttpClient(options), c.limits);
    auto tags = client.ListTags(Context::Background(), ref());
    ASSERT_TRUE(tags.has_value()) << tags.error().Text();
    EXPECT_EQ(tags->Tags, c.wantTags);
    EXPECT_EQ(pages.load(), c.wantRequests);
    std::string want = c.wantIncomplete;
    if (auto at = want.find("{bytes}"); at != std::string::npos) want.replace(at, 7, std::to_string(served.load()));
    EXPECT_EQ(tags->Incomplete, want);
    EXPECT_LE(served.load(), c.limits.Bytes);
  }
}

// Both links lead to the stub's own port. One differs from the registry in host name alone and the
// other in scheme alone, so a refusal comes down to that one difference. A followed https link
// would bring the tag "stolen" into the list.
TEST_F(StubRegistry, NextLinkToAnotherHostOrSchemeEndsTheListingWithTheTagsSoFar) {
  for (const std::string host : {"https://localhost:", "http://127.0.0.1:"}) {
    SCOPED_TRACE(host);
    std::string next;
    start([&next](const StubRequest& req) {
      if (req.Target == "/v2/team/app/tags/list") return tagsPage({"1.0.0"}, "<" + next + R"(>; rel="next")");
      return tagsPage({"stolen"});
    });
    next = host + std::to_string(server_->Port()) + "/v2/team/app/tags/list?last=1.0.0";
    Client client("brasklet/test", nullptr, http());
    auto tags = client.ListTags(Context::Background(), ref());
    ASSERT_TRUE(tags.has_value()) << tags.error().Text();
    EXPECT_EQ(tags->Tags, std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(tags->Incomplete, "tag list incomplete: next page " + Quote(next) + " not followed");
    EXPECT_EQ(server_->Requests().size(), 1u);
  }
}

TEST_F(StubRegistry, RedirectKeepsTheTokenOnItsHostAndDropsItElsewhere) {
  // HEAD is challenged, the token is fetched from the realm on the same stub, the retried HEAD is redirected:
  // first within the host, then to another host name of the same server.
  std::string realm, otherHost;
  start([&](const StubRequest& req) {
    if (req.Target.starts_with("/token")) return StubResponse{200, {}, R"({"token":"t0k3n"})"};
    if (req.Target == "/v2/team/app/manifests/1.0.0") {
      if (req.Header("authorization").empty()) {
        return StubResponse{401, {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"stub\",scope=\"repository:team/app:pull\""}}, ""};
      }
      return StubResponse{307, {{"Location", "/same-host/manifest"}}, ""};
    }
    if (req.Target == "/same-host/manifest") return StubResponse{302, {{"Location", otherHost + "/other-host/manifest"}}, ""};
    if (req.Target == "/other-host/manifest") return StubResponse{200, {{"Docker-Content-Digest", "sha256:moved"}}, ""};
    return StubResponse{500, {}, ""};
  });
  realm = base() + "/token";
  otherHost = "https://localhost:" + std::to_string(server_->Port());
  AnonymousAuth auth(http(), "brasklet/test");
  Client client("brasklet/test", &auth, http());
  auto digest = client.HeadManifest(Context::Background(), ref());
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(*digest, "sha256:moved");

  std::map<std::string, std::string> authorization;
  // A later request for the same target overwrites an earlier one, so the manifest entry holds the
  // retried HEAD. at() below throws for a target that was not requested, which fails the test as
  // well.
  for (const auto& r : server_->Requests()) authorization[r.Target] = r.Header("authorization");
  // The scope is percent-encoded, with : as %3A and / as %2F, and comes before service although
  // the challenge names service first. The token request carries no authorization of its own.
  EXPECT_EQ(authorization.at("/token?scope=repository%3Ateam%2Fapp%3Apull&service=stub"), "");
  EXPECT_EQ(authorization.at("/same-host/manifest"), "Bearer t0k3n");
  EXPECT_EQ(authorization.at("/other-host/manifest"), "");
}

// Four callers make five calls each on one Client and one AnonymousAuth, switching between HEAD
// and tag listing. The challenge names the same scope for both kinds of call, so a token fetched
// for one can serve the other.
TEST_F(StubRegistry, ConcurrentCallersShareOneClientAndItsTokenCache) {
  std::string realm;
  std::atomic<int> tokens = 0;
  start([&](const StubRequest& req) {
    if (req.Target.starts_with("/token")) {
      ++tokens;
      return StubResponse{200, {}, R"({"token":"shared"})"};
    }
    if (req.Header("authorization") != "Bearer shared") {
      return StubResponse{401, {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"stub\",scope=\"s\""}}, ""};
    }
    if (req.Target.find("/tags/list") != std::string::npos) return tagsPage({"1.0.0"});
    return StubResponse{200, {{"Docker-Content-Digest", "sha256:c"}}, ""};
  });
  realm = base() + "/token";
  AnonymousAuth auth(http(), "brasklet/test");
  Client client("brasklet/test", &auth, http());
  std::atomic<int> failures = 0;
  {
    // The jthreads join when this block ends, so failures and tokens are final before they are
    // checked.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < 5; ++k) {
          bool ok = (i + k) % 2 == 0 ? client.HeadManifest(Context::Background(), ref()).has_value()
                                     : client.ListTags(Context::Background(), ref()).has_value();
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // Callers that miss at the same moment may each fetch; after that the cache answers.
  EXPECT_GE(tokens, 1);
  EXPECT_LE(tokens, 4);
}

// Ten redirects are followed after the first request, which makes 11 requests; the answer to the
// eleventh is again a redirect and ends the call. The error names the URL first asked for, not the
// last hop.
TEST_F(StubRegistry, ElevenRedirectsAreOneTooMany) {
  std::atomic<int> hops = 0;
  start([&hops](const StubRequest&) { return StubResponse{302, {{"Location", "/hop/" + std::to_string(++hops)}}, ""}; });
  Client client("brasklet/test", nullptr, http());
  auto digest = client.HeadManifest(Context::Background(), ref());
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().Text(), "network: HEAD " + base() + "/v2/team/app/manifests/1.0.0: stopped after 10 redirects");
  EXPECT_EQ(server_->Requests().size(), 11u);
}

TEST_F(StubRegistry, BodiesAreReadUpToOneMiB) {
  // A valid list just over the limit cannot be decoded from its first MiB; one just under can.
  auto bodyOf = [](std::size_t bytes) {
    std::vector<std::string> tags;
    // An estimate of the JSON size: about 30 bytes around the list, then 1000 characters, two
    // quotes and a comma for a tag. The loop can pass the wanted size by up to 1002, which the
    // margin of 2000 absorbs: the lower list has 1044 tags and about 1,047,160 bytes, below the
    // limit of 1,048,576, and the upper one 1048 tags and about 1,051,170.
    std::size_t size = 30;
    while (size < bytes) {
      tags.push_back(std::string(1000, 'x'));
      size += 1003;
    }
    return tags;
  };
  std::vector<std::string> tags;
  start([&tags](const StubRequest&) { return tagsPage(tags); });
  Client client("brasklet/test", nullptr, http());

  tags = bodyOf((1u << 20) - 2000);
  auto under = client.ListTags(Context::Background(), ref());
  ASSERT_TRUE(under.has_value()) << under.error().Text();
  EXPECT_EQ(under->Tags.size(), tags.size());

  tags = bodyOf((1u << 20) + 2000);
  auto over = client.ListTags(Context::Background(), ref());
  ASSERT_FALSE(over.has_value());
  // A body cut at the limit is a parse error, not a shorter list: the JSON breaks off in the
  // middle.
  EXPECT_TRUE(over.error().Text().starts_with("parse: decode tags-list body: ")) << over.error().Text();
}

TEST_F(StubRegistry, AnswersBecomeClassifiedErrors) {
  struct Case {
    std::string name;
    StubResponse manifest;
    std::string want;  // after "HEAD <url>"
  };
  const std::vector<Case> cases = {
      {"unexpected status", {500, {}, ""}, ": unexpected status 500"},
      {"no digest header", {200, {}, ""}, ": missing Docker-Content-Digest header"},
      {"basic challenge", {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, ""}, ": 401 without Bearer challenge (header=\"Basic realm=\\\"r\\\"\")"},
      {"not found", {404, {}, ""}, ": 404 (image or tag missing)"},
  };
  // Keyed by case name, so a new case needs an entry here too; at() throws otherwise.
  const std::map<std::string, std::string> classes = {{"unexpected status", "network"},
                                                      {"no digest header", "parse"},
                                                      {"basic challenge", "auth"},
                                                      {"not found", "not_found"}};
  StubResponse current;
  start([&current](const StubRequest&) { return current; });
  Client client("brasklet/test", nullptr, http());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.manifest;
    auto got = client.HeadManifest(Context::Background(), ref());
    ASSERT_FALSE(got.has_value());
    const std::string cls = classes.at(c.name);
    EXPECT_EQ(got.error().Text(), cls + ": HEAD " + base() + "/v2/team/app/manifests/1.0.0" + c.want);
    ASSERT_NE(classOf(got.error()), nullptr);
    EXPECT_EQ(classOf(got.error())->str(), cls);
  }
  auto headers = server_->Requests().front().Headers;
  EXPECT_EQ(headers.at("accept"),
            "application/vnd.oci.image.index.v1+json,application/vnd.docker.distribution.manifest.list.v2+json,"
            "application/vnd.oci.image.manifest.v1+json,application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_FALSE(headers.contains("authorization"));
}

// The registry answers 401 with a Bearer challenge and then accepts any token at all; what varies
// is the realm and its answer. An empty want means that the exchange succeeds and HEAD gives a
// digest.
TEST_F(StubRegistry, TokenExchangeFailuresAreAuthErrors) {
  struct Case {
    std::string name;
    std::string realmPath;  // empty: the realm is a plain-http URL
    StubResponse token;
    std::string want;  // after "auth: bearer token exchange: "
  };
  std::string realmBase;
  const std::vector<Case> cases = {
      {"access_token only is enough", "/token", {200, {}, R"({"access_token":"a"})"}, ""},
      {"no token in the answer", "/token", {200, {}, R"({"expires_in":60})"}, "realm response missing token and access_token fields"},
      {"not JSON", "/token", {200, {}, "<html>"}, "decode realm response: invalid JSON"},
      {"realm answers 503", "/token", {503, {}, ""}, "realm GET {base}/token?scope=repository%3Ateam%2Fapp%3Apull&service=stub: status 503"},
      {"plain-http realm", "", {200, {}, R"({"token":"t"})"}, "realm \"http://127.0.0.1:{port}/token\" is not an https URL"},
  };
  StubResponse token;
  std::string challenge;
  start([&](const StubRequest& req) {
    if (req.Target.starts_with("/token")) return token;
    if (req.Header("authorization").empty()) return StubResponse{401, {{"WWW-Authenticate", challenge}}, ""};
    return StubResponse{200, {{"Docker-Content-Digest", "sha256:ok"}}, ""};
  });
  // Puts in the address and port, which exist only once the server is started. The first
  // occurrence of each placeholder is replaced, so a text may use each of them once.
  auto fill = [this](std::string text) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{base}", base()}, {"{port}", std::to_string(server_->Port())}}) {
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token = c.token;
    std::string realm = c.realmPath.empty() ? fill("http://127.0.0.1:{port}/token") : base() + c.realmPath;
    challenge = "Bearer realm=\"" + realm + "\",service=\"stub\",scope=\"repository:team/app:pull\"";
    server_->ClearRequests();
    // A new AnonymousAuth starts without tokens; a shared one could answer from its cache and skip
    // the realm under test.
    AnonymousAuth auth(http(), "brasklet/test");
    Client client("brasklet/test", &auth, http());
    auto got = client.HeadManifest(Context::Background(), ref());
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "auth: bearer token exchange: " + fill(c.want));
    EXPECT_EQ(classOf(got.error())->str(), "auth");
    if (c.realmPath.empty()) {
      EXPECT_EQ(server_->Requests().size(), 1u);  // the realm was never asked
    }
  }
}

// The query is decoded, joined with the challenge's scope and service, and written again in key
// order. A plus sign is read as a space and comes out as %20, %2b becomes %2B, and %7E a bare ~.
// Scope and service in the realm itself give way to the challenge's values. A broken escape such
// as %zz is taken as literal text, so its percent sign becomes %25.
TEST_F(StubRegistry, RealmQueryReachesTheTokenEndpointAsWritten) {
  struct Case {
    std::string query;  // of the realm
    std::string want;   // the token request's query
  };
  const std::vector<Case> cases = {
      {"account=a%2Bb", "account=a%2Bb&scope=s&service=stub"},
      {"account=a+b", "account=a%20b&scope=s&service=stub"},
      {"account=a%20b%2b", "account=a%20b%2B&scope=s&service=stub"},
      {"z=1&a=%7E", "a=~&scope=s&service=stub&z=1"},
      {"service=old&scope=old", "scope=s&service=stub"},
      {"bad=%zz", "bad=%25zz&scope=s&service=stub"},
  };
  start([](const StubRequest&) { return StubResponse{200, {}, R"({"token":"t"})"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server_->ClearRequests();
    AnonymousAuth auth(http(), "brasklet/test");
    auto token = auth.AnonymousBearer(Context::Background(),
                                      "Bearer realm=\"" + base() + "/token?" + c.query + "\",service=\"stub\",scope=\"s\"");
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].Target, "/token?" + c.want);
  }
}

TEST_F(StubRegistry, StalledAnswersEndWithTheHeaderLimitOrTheContext) {
  start([this](const StubRequest&) {
    // Stalls far beyond both time bounds below, yet ends as soon as the server is stopped;
    // otherwise joining the connection threads at teardown could take the full 30 seconds.
    server_->WaitStopped(30s);
    return StubResponse{200, {{"Docker-Content-Digest", "sha256:late"}}, ""};
  });
  Client slow("brasklet/test", nullptr, http(300ms));
  auto started = std::chrono::steady_clock::now();
  auto timedOut = slow.HeadManifest(Context::Background(), ref());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Text(), "network: HEAD " + base() + "/v2/team/app/manifests/1.0.0: timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // This client keeps the 20-second header limit, so an end within 10 seconds has to come from the
  // cancel after 200ms.
  Client client("brasklet/test", nullptr, http());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  started = std::chrono::steady_clock::now();
  auto cancelled = client.ListTags(ctx, ref());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), Context::ErrCanceled())) << cancelled.error().Text();
  EXPECT_EQ(classOf(cancelled.error())->str(), "network");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(StubRegistry, PrivateCAComesFromSSLCertFile) {
  start([](const StubRequest&) { return StubResponse{200, {{"Docker-Content-Digest", "sha256:trusted"}}, ""}; });
  ::unsetenv("SSL_CERT_FILE");
  // Built without the test CA, so the handshake is refused and the handler is not reached. The
  // failure counts as network and keeps its UrlRequest kind.
  Client untrusting("brasklet/test", nullptr, HttpClient());
  auto refused = untrusting.HeadManifest(Context::Background(), ref());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(classOf(refused.error())->str(), "network");
  EXPECT_TRUE(refused.error().HasKind(ErrorKind::UrlRequest));

  ::setenv("SSL_CERT_FILE", pki_->CACert.c_str(), 1);
  // Built after the variable is set, and the variable stays set through the request, so the test
  // holds whether it is read at construction or on connecting.
  Client trusting("brasklet/test", nullptr, HttpClient());
  auto digest = trusting.HeadManifest(Context::Background(), ref());
  ::unsetenv("SSL_CERT_FILE");
  // Checked after the variable is removed: ASSERT leaves the test at once on failure and would
  // otherwise pass the setting on to later tests.
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(*digest, "sha256:trusted");
}

}  // namespace
}  // namespace brasklet::imageupdate
