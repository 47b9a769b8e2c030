// What a careless or hostile client can send the server: bodies the JSON reader cannot take, header values
// of a megabyte, a body limit given as 0. Real loopback HTTP, a real store file and the real webhook intake;
// the server must answer each request and go on serving.
#include <gtest/gtest.h>

#include "core/Encoding.h"
#include "cmd/brasklet/ResilienceAPIAdapter.h"
#include "server/ServerTestSupport.h"
#include "http/Middleware.h"
#include "http/RequestBody.h"
#include "webhook/Handler.h"

namespace brasklet::server {
namespace {

using brasklet::testing::HttpDo;
using brasklet::testing::HttpResponse;
using testing::FakeDiscovery;
using testing::FakeExecutor;
using testing::linesWithMsg;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives a real server on a loopback port with bodies, headers, names and paths an ordinary client
// would not send, and checks the answers and, in some tests, the log lines they leave. The fixture
// opens a store in a temporary directory; a test then calls start() with a body limit, sends
// requests through call() and reads the log back from the shared sink. start() must come before
// call(), which needs the server's port. Tests without the fixture exercise JSON decoding, header
// cutting and URL text directly, with no server.
class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store logs to a sink of its own, so the tests that count lines in sink_ do not see its
    // messages.
    auto opened = statestore::SQLiteStore::Open((dir_.Path() / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
  }

  void TearDown() override {
    // Users go before what they use: the server's webhook routes hold a raw pointer to the
    // handler, and both were built on the store.
    server_.reset();
    webhooks_.reset();
    store_.reset();
  }

  void start(std::int64_t maxRequestBody) {
    // The handler and the server each get the limit, so the API and webhook routes of one test run
    // under the same value.
    webhooks_ = std::make_unique<webhook::Handler>(*store_, Logger(sink_, LogLevel::Debug), maxRequestBody);
    server_ = std::make_unique<Server>(*store_, &discovery_, NextRunFunc{}, &executor_, Logger(sink_, LogLevel::Debug),
                                       "v1", maxRequestBody);
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number
    // comes from Port() after Start().
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    server_->SetExitFunc([](int status) { FAIL() << "listener failed with exit status " << status; });
    server_->SetResilience(&resilienceAPI_);
    // The lambdas copy this raw pointer, so the handler must outlive the server that calls them.
    auto* hooks = webhooks_.get();
    server_->SetWebhook({
        .forgejo = [hooks](http::Request& r, http::ResponseWriter& w) { hooks->HandleForgejo(r, w); },
        .gitlab = [hooks](http::Request& r, http::ResponseWriter& w) { hooks->HandleGitLab(r, w); },
        .github = [hooks](http::Request& r, http::ResponseWriter& w) { hooks->HandleGitHub(r, w); },
        .schedule = [hooks](http::Request& r, http::ResponseWriter& w) { hooks->HandleSchedule(r, w); },
    });
    server_->Start();
    // A failed ASSERT here leaves start() only; the test that called it carries on.
    ASSERT_GT(server_->Port(), 0);
  }

  // A missing answer marks the test failed but does not stop it: the caller gets a default
  // HttpResponse and its own checks still run.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    Headers headers = {}) {
    auto r = HttpDo(server_->Port(), method, target, std::move(headers), body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : HttpResponse{};
  }

  testing::TempDir dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  FakeExecutor executor_;
  FakeDiscovery discovery_;
  resilience::Manager manager_{resilience::Config{}, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error)};
  // Initialised from manager_, so it has to stay declared after it.
  service::ResilienceAPIAdapter resilienceAPI_{manager_};
  std::unique_ptr<webhook::Handler> webhooks_;
  std::unique_ptr<Server> server_;
};

// Bodies that the JSON reader refuses in every way it can: each must be an answer, not the end of the process.
std::vector<std::pair<std::string, std::string>> crashBodies() {
  // 1e999 is valid JSON grammar but lies beyond the largest double, about 1.8e308. The NUL case
  // passes its length, 17, because a string built from the bare literal would end at the NUL.
  return {
      {"overflowing number", R"({"renovateJob":1e999})"},
      {"overflowing negative number", R"({"renovateJob":"default","project":-1e999})"},
      {"overflowing number at the top", "1e999"},
      {"invalid UTF-8", "{\"renovateJob\":\"\xff\xfe\",\"project\":\"x\"}"},
      {"lone surrogate escape", R"({"renovateJob":"\ud800","project":"x"})"},
      {"nesting far too deep", std::string(100000, '[') + std::string(100000, ']')},
      {"objects nested too deep", [] {
         // The text is well formed, with 5000 opening and 5000 closing braces around the 1, so its
         // depth is the only reason to refuse it.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(5000, '}');
         return s;
       }()},
      {"control character in a string", std::string("{\"renovateJob\":\"a\x01\"}")},
      {"NUL byte", std::string("{\"renovateJob\":\0}", 17)},
  };
}

TEST_F(HostileRequests, CrashBodiesOnEveryPostRouteAnswerAndTheServerServesOn) {
  // 1 MiB is well above the largest body here, the 200,000 brackets, so every body reaches the
  // JSON reader instead of being refused for its size.
  start(1 << 20);
  // The routes that decode a JSON body answer 400 "invalid request body"; the webhook routes answer by
  // their own rules (a decode failure, no matching job, ...), the others ignore the body. None may fail with
  // 500 or leave the client without an answer.
  struct Route {
    std::string target;
    Headers headers;
    int status;       // 0: any answer below 500
    std::string body;  // expected answer when non-empty
  };
  const std::vector<Route> routes = {
      {"/api/v1/renovate", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"/api/v1/renovate/all", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"/api/v1/renovate/cancel", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"/api/v1/discovery/start", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"/api/v1/executionOptions", {}, 400, "{\"error\":\"invalid request body\"}\n"},
      {"/api/v1/breaker/reset", {}, 200, ""},
      {"/api/v1/breaker/bypass/owner/repo", {}, 204, ""},
      {"/webhook/v1/forgejo", {{"X-Forgejo-Event", "push"}}, 400, "{\"error\":\"failed to decode payload\"}\n"},
      {"/webhook/v1/gitlab", {{"X-Gitlab-Event", "Push Hook"}}, 400, "{\"error\":\"failed to decode payload\"}\n"},
      {"/webhook/v1/github", {{"X-GitHub-Event", "push"}}, 400, "{\"error\":\"failed to decode payload\"}\n"},
      {"/webhook/v1/schedule?project=owner/repo", {}, 0, ""},
  };
  // Every body goes to every route, 9 by 11, each followed by a health check.
  for (const auto& [name, body] : crashBodies()) {
    for (const auto& route : routes) {
      auto r = call("POST", route.target, body, route.headers);
      if (route.status != 0) {
        EXPECT_EQ(r.status, route.status) << name << " to " << route.target;
      }
      EXPECT_GT(r.status, 0) << name << " to " << route.target;
      EXPECT_LT(r.status, 500) << name << " to " << route.target;
      if (!route.body.empty()) {
        EXPECT_EQ(r.body, route.body) << name << " to " << route.target;
      }
      // The next request on a new connection is answered.
      auto health = call("GET", "/healthz");
      // ASSERT ends the test at the first pair after which the server no longer answers; later
      // pairs would only repeat the failure and hide which one caused it.
      ASSERT_EQ(health.status, 200) << "after " << name << " to " << route.target;
    }
  }
}

TEST(RequestBody, DecodingReportsEveryReaderFailureAsAValue) {
  struct Case {
    std::string name;
    std::string body;
    // Says that the body was already cut while being received. In the case that sets it, the 8
    // bytes are far below the limit of 64, so only this flag makes the result "too large" rather
    // than "invalid".
    bool bodyTooLarge;
    // In bytes; 0 and -1 both select 2 MiB. 3 << 19 is 1.5 MiB and fits, 3 << 20 is 3 MiB and does
    // not.
    std::int64_t limit;
    // What counts is where the reader stops. With a limit of 8, the stray bracket at byte 6 is
    // invalid although the body is longer, and a 7-byte object is accepted although blanks run
    // past the limit. An 18-byte object under a limit of 10 is still open at the cut, so it is too
    // large.
    enum { ok, invalid, tooLarge } want;
  } cases[] = {
      {"an object", R"({"a":1})", false, 64, Case::ok},
      {"trailing content is not read", R"({"a":1} {"b")", false, 64, Case::ok},
      {"empty", "", false, 64, Case::invalid},
      {"overflow", "[1e999]", false, 64, Case::invalid},
      {"invalid UTF-8", "\"\xc3\x28\"", false, 64, Case::invalid},
      {"512 levels", std::string(512, '[') + std::string(512, ']'), false, 4096, Case::ok},
      {"513 levels", std::string(513, '[') + std::string(513, ']'), false, 4096, Case::invalid},
      {"cut by the limit", R"({"a":"0123456789"})", false, 10, Case::tooLarge},
      {"malformed before the limit", R"({"a":]    )", false, 8, Case::invalid},
      {"complete within the limit, longer body", R"({"a":1}          )", false, 8, Case::ok},
      {"the server stopped reading", R"({"a":"01)", true, 64, Case::tooLarge},
      {"limit 0 means 2 MiB", R"({"a":")" + std::string(3 << 19, 'x') + "\"}", false, 0, Case::ok},
      {"limit -1 means 2 MiB", R"({"a":")" + std::string(3 << 20, 'x') + "\"}", false, -1, Case::tooLarge},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Body = c.body;
    req.BodyTooLarge = c.bodyTooLarge;
    auto decoded = http::DecodeJSONBody(req, c.limit);
    switch (c.want) {
      case Case::ok:
        EXPECT_TRUE(decoded) << c.name << ": " << (decoded ? "" : decoded.error().Text());
        break;
      case Case::invalid:
        // ASSERT rather than EXPECT, because the next line reads the error, which exists only
        // after a failure.
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_TRUE(decoded.error().Is(http::ErrInvalidBody())) << c.name << ": " << decoded.error().Text();
        break;
      case Case::tooLarge:
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_TRUE(http::isMaxBytesError(decoded.error())) << c.name << ": " << decoded.error().Text();
        break;
    }
  }
}

TEST_F(HostileRequests, ABodyLimitOfZeroMeansTwoMebibytesEverywhere) {
  // Were 0 taken literally, even the small bodies would be refused; were it taken as no limit, the
  // 3 MiB ones would pass.
  start(0);
  // The bulk of the small body is a key the handlers ignore: a project name that long would be refused itself.
  const std::string small = R"({"renovateJob":"default","project":"owner/missing","padding":")" + std::string(3000, 'x') + "\"}";
  const std::string large = R"({"renovateJob":"default","project":")" + std::string(3 << 20, 'x') + "\"}";
  struct Case {
    std::string target;
    Headers headers;
    // A reference, so the 3 MiB string is not copied for each case; both strings must outlive the
    // array.
    const std::string& body;
    int status;  // 0: read and answered by the handler's later steps, whatever they say
  } cases[] = {
      {"/api/v1/renovate", {}, small, 500},  // decoded; the project does not exist
      {"/api/v1/renovate", {}, large, 413},
      {"/webhook/v1/schedule?project=owner/repo", {}, small, 0},
      {"/webhook/v1/schedule?project=owner/repo", {}, large, 413},
      {"/webhook/v1/forgejo", {{"X-Forgejo-Event", "push"}}, small, 200},  // decoded; no ref: ignored
      {"/webhook/v1/forgejo", {{"X-Forgejo-Event", "push"}}, large, 413},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.body, c.headers);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.target << " with " << c.body.size() << " bytes: " << r.body;
    } else {
      // Only the size decision matters here: anything but 413 shows that the body was accepted and
      // a later step answered.
      EXPECT_NE(r.status, 413) << c.target << " with " << c.body.size() << " bytes: " << r.body;
      EXPECT_LT(r.status, 500) << c.target << ": " << r.body;
    }
  }
}

TEST_F(HostileRequests, LongHeaderValuesReachTheLogCut) {
  // The limit applies to bodies, not headers: the headers below are far longer than 4096 bytes and
  // still get through.
  start(4096);
  // The longest value the HTTP parser takes in one field (its field storage counts in 16 bits).
  const std::string huge(60 << 10, 'h');
  // With the scheme the value is 61,447 bytes, still below the 65,535 that 16 bits can count.
  auto r = call("POST", "/api/v1/renovate", "{}", {{"Origin", "http://" + huge}});
  EXPECT_EQ(r.status, 403);
  r = call("POST", "/webhook/v1/forgejo", "{}", {{"X-Forgejo-Event", huge}});
  EXPECT_EQ(r.status, 200);
  // Base64 makes the credentials a third longer than the name.
  r = call("POST", "/api/v1/breaker/reset", "", {{"Authorization", "Basic " + EncodeBase64(huge.substr(0, 40 << 10) + ":pw")}});
  // The 40,963 bytes of name and password encode to 54,620, which fit in one field; a name of 60
  // KiB would have grown to 81,924.
  EXPECT_EQ(r.status, 200);

  // The marker comes on top of the limit, so a cut value is longer than kMaxLoggedHeaderBytes by
  // the marker's length.
  const std::string cut = std::string(http::kMaxLoggedHeaderBytes, 'h') + std::string(http::kCutMarker);
  auto origin = linesWithMsg(*sink_, "request rejected: origin not allowed");
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0]["origin"], "http://" + std::string(http::kMaxLoggedHeaderBytes - 7, 'h') + std::string(http::kCutMarker));
  auto ignored = linesWithMsg(*sink_, "ignoring Forgejo webhook event");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["event"], cut);
  auto reset = linesWithMsg(*sink_, "breaker reset via API");
  ASSERT_EQ(reset.size(), 1u);
  // The actor is the user name from the decoded credentials; the cut applies after decoding, not
  // to the Base64 text.
  EXPECT_EQ(reset[0]["actor"], cut);
  // Catches a long value in any other field or message: one uncut copy of these headers would push
  // its line far past 4096 bytes.
  for (const auto& line : sink_->Lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
}

// Every value a request chooses is cut in the log lines as the header values are: the method, the path, query
// parameters, project and repository names in bodies and payloads.
TEST_F(HostileRequests, RequestValuesInLogLinesAreCut) {
  // The push payloads below exceed 60 KiB, so the 4096 used for the header test would refuse them
  // before any name was logged.
  start(1 << 20);
  const std::string huge(60 << 10, 'p');
  const std::string cut = std::string(http::kMaxLoggedHeaderBytes, 'p') + std::string(http::kCutMarker);
  // Long but within the bound of a project name: it is cut in the log line all the same.
  const std::string longName(400, 'p');
  // Equal to cut: 400 and 61,440 letters both exceed the limit, and the cut text does not show the
  // original length.
  const std::string longCut = std::string(http::kMaxLoggedHeaderBytes, 'p') + std::string(http::kCutMarker);

  // The order of these requests matters, since the checks below pick log lines by position: this
  // one must be the first access line and the odd method the second.
  EXPECT_EQ(call("GET", "/" + huge).status, 404);
  EXPECT_EQ(call(std::string(1000, 'M'), "/api/v1/version").status, 405);
  EXPECT_EQ(call("POST", "/api/v1/renovate", R"({"renovateJob":"default","project":")" + longName + "\"}").status, 500);
  EXPECT_EQ(call("POST", "/webhook/v1/schedule?project=" + huge).status, 404);
  auto push = [](const std::string& ref, const std::string& repository) {
    return R"({"ref":")" + ref + R"(","after":"1234","repository":{"full_name":")" + repository + "\"}}";
  };
  EXPECT_EQ(call("POST", "/webhook/v1/forgejo", push("refs/tags/v1", huge), {{"X-Forgejo-Event", "push"}}).status, 200);
  // Same repository as the line before, but a branch instead of a tag: the tag push is ignored
  // with 200, while this one goes on to the project lookup and fails there.
  EXPECT_EQ(call("POST", "/webhook/v1/forgejo", push("refs/heads/main", huge), {{"X-Forgejo-Event", "push"}}).status,
            404);

  auto access = linesWithMsg(*sink_, "http request");
  ASSERT_FALSE(access.empty());
  // The leading slash takes one byte of the limit, so one letter fewer remains.
  EXPECT_EQ(access[0]["path"], "/" + cut.substr(0, http::kMaxLoggedHeaderBytes - 1) + std::string(http::kCutMarker));
  EXPECT_EQ(access[1]["method"], std::string(http::kMaxLoggedHeaderBytes, 'M') + std::string(http::kCutMarker));
  auto scheduleFailed = linesWithMsg(*sink_, "failed to schedule project");
  ASSERT_EQ(scheduleFailed.size(), 1u);
  EXPECT_EQ(scheduleFailed[0]["project"], longCut);
  auto notDiscovered = linesWithMsg(*sink_, "webhook rejected: project not discovered");
  // One line from the schedule call and one from the branch push, in that order; the tag push
  // never gets as far as this message.
  ASSERT_EQ(notDiscovered.size(), 2u);
  EXPECT_EQ(notDiscovered[0]["event"], "schedule");
  EXPECT_EQ(notDiscovered[0]["repository"], cut);
  EXPECT_EQ(notDiscovered[1]["event"], "push");
  EXPECT_EQ(notDiscovered[1]["repository"], cut);
  auto ignored = linesWithMsg(*sink_, "ignoring Forgejo webhook event");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["repository"], cut);
  // A backstop for the 60 KiB values only: the 1000-byte method or the 400-byte name could appear
  // uncut and still fit, which is why they are compared exactly above.
  for (const auto& line : sink_->Lines()) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
}

// One header value longer than the parser can hold in a field (but within the 1 MiB header limit) costs its
// own connection only.
TEST_F(HostileRequests, AHeaderValueTooLongForOneFieldDropsOnlyItsConnection) {
  start(4096);
  // 71,680 bytes is just over what 16 bits can count, and 1,024,000 is just under the 1,048,576 of
  // the header limit.
  for (std::size_t size : {std::size_t{70} << 10, std::size_t{1000} << 10}) {
    // HttpDo is used directly because call() would record a missing answer as a failure, and here
    // the connection may close without one.
    auto r = HttpDo(server_->Port(), "GET", "/api/v1/version", {{"Origin", "http://" + std::string(size, 'h')}}, "");
    if (r) {
      EXPECT_GE(r->status, 400) << size;
    }
    EXPECT_EQ(call("GET", "/healthz").status, 200) << "after a value of " << size << " bytes";
  }
  // One line for each of the two sizes; the health checks must add none.
  EXPECT_EQ(linesWithMsg(*sink_, "connection dropped after an error").size(), 2u);
}

// The limit is inclusive: 256 bytes stay whole and 257 are cut. When the limit falls inside a
// character, the cut moves back to its start, so 254 or 255 bytes may remain before the marker.
TEST(LoggedHeaderValue, CutsAtAByteLimitWithoutSplittingACharacter) {
  const std::string marker(http::kCutMarker);
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"short", "short"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + marker},
      // "é" is two bytes; the 256th byte would be its first half.
      {std::string(255, 'a') + "\xc3\xa9" + "b", std::string(255, 'a') + marker},
      // "€" is three bytes starting at byte 254.
      {std::string(254, 'a') + "\xe2\x82\xac" + "b", std::string(254, 'a') + marker},
      {std::string(253, 'a') + "\xe2\x82\xac" + "b", std::string(253, 'a') + "\xe2\x82\xac" + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(http::loggedHeaderValue(c.value), c.want) << c.value.size();
}

// Builds the server by hand because start() sets no token and already starts listening; here the
// token is set before Start().
TEST_F(HostileRequests, EveryApiRouteIsGuardedByTheToken) {
  webhooks_ = std::make_unique<webhook::Handler>(*store_, Logger(sink_, LogLevel::Debug), 4096);
  server_ = std::make_unique<Server>(*store_, &discovery_, NextRunFunc{}, &executor_, Logger(sink_, LogLevel::Debug),
                                     "v1", 4096);
  server_->SetListenAddress("127.0.0.1", "0");
  server_->SetStaticDir((dir_.Path() / "no-static").string());
  server_->SetResilience(&resilienceAPI_);
  server_->SetAPIToken("t0ken");
  server_->Start();
  // The list is kept by hand, so a new API route is covered only once it is added here.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/version"},          {"GET", "/api/v1/image-status"},
      {"GET", "/api/v1/renovatejobs"},     {"POST", "/api/v1/renovate"},
      {"POST", "/api/v1/renovate/all"},    {"POST", "/api/v1/renovate/cancel"},
      {"GET", "/api/v1/logs"},             {"GET", "/api/v1/logs/live"},
      {"GET", "/api/v1/history"},          {"GET", "/api/v1/history/summary"},
      {"POST", "/api/v1/discovery/start"}, {"POST", "/api/v1/executionOptions"},
      {"GET", "/api/v1/breaker/state"},    {"POST", "/api/v1/breaker/reset"},
      {"POST", "/api/v1/breaker/bypass/a/b"},
  };
  for (const auto& [method, target] : routes) {
    // The body cannot be decoded, so a route that read it before checking the token would answer
    // 400 instead of 401.
    auto r = call(method, target, R"({"renovateJob":1e999})");
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << target;
    r = call(method, target, "{}", {{"Authorization", "Bearer t0ken"}});
    // With the token each route answers "{}" in its own way, so the test asks only that the
    // refusal is gone.
    EXPECT_NE(r.status, 401) << method << " " << target;
  }
}

TEST(UrlText, QueryValuesAndPathsDecodeAndEncodeAsClientsWriteThem) {
  struct QueryCase {
    std::string rawQuery;
    std::string key;
    std::string want;
  } queries[] = {
      {"project=owner%2Frepo&renovate=default", "project", "owner/repo"},
      {"project=a+b%2Bc", "project", "a b+c"},
      {"p=1&p=2", "p", "1"},
      {"x=%zz&p=ok", "p", "ok"},         // a malformed pair spoils only itself
      {"p=%zz&p=ok", "p", ""},           // the first value counts, malformed reads as empty
      {"%zz=1&p=%E2%82%AC", "p", "\xe2\x82\xac"},
      {"p", "p", ""},
      {"p=<raw>\"", "p", "<raw>\""},     // bytes a query should not hold raw are taken as they are
      {"", "p", ""},
      {"&&p=1", "p", "1"},
  };
  // Query() works on the raw text, so a request with nothing but RawQuery set is enough.
  for (const auto& c : queries) {
    http::Request req;
    req.RawQuery = c.rawQuery;
    EXPECT_EQ(req.Query(c.key), c.want) << c.rawQuery;
  }
  // With false a plus sign stays as it is; in the query cases above it becomes a space, and only
  // %2B gives a plus.
  EXPECT_EQ(http::PercentDecode("a%2Fb+c", false), std::optional<std::string>("a/b+c"));
  // An escape cut short yields no value at all, which callers can tell apart from an empty string.
  EXPECT_EQ(http::PercentDecode("a%2", false), std::nullopt);
  // The expected string is built by count, since one made from the literal "\0" would be empty.
  EXPECT_EQ(http::PercentDecode("%00", false), std::optional<std::string>(std::string(1, '\0')));
  // Slashes stay, so the path keeps its segments, while ? and # are escaped because they would
  // otherwise end the path.
  EXPECT_EQ(http::EscapePath("/a b/?#%\\\r\n/$&+,:;=@~"), "/a%20b/%3F%23%25%5C%0D%0A/$&+,:;=@~");
  // Escaping goes byte by byte with upper-case hex digits, so a two-byte character becomes two
  // escapes.
  EXPECT_EQ(http::EscapePath("/\xc3\xa9"), "/%C3%A9");
}

}  // namespace
}  // namespace brasklet::server
