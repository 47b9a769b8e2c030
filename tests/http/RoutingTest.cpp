// Router, static files and the two middlewares, over real loopback HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "http/HostCheck.h"
#include "http/HttpServer.h"
#include "http/Middleware.h"
#include "http/Router.h"
#include "http/StaticFiles.h"
#include "support/HttpClient.h"

namespace brasklet::http {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;
namespace fs = std::filesystem;

// Runs an HttpServer on a background thread for the lifetime of the object. The thread works on
// server_ through this, so the object must stay where it was built until the destructor has
// joined. server_ is declared before thread_, so the server exists before the thread that uses it.
class Served {
 public:
  // Port "0" lets the system pick a free port, so tests can run side by side. Listen comes before
  // the thread starts, so Port() can already be used when the constructor returns.
  explicit Served(Handler handler) : server_(std::move(handler), ServerOptions{.host = "127.0.0.1", .port = "0"}) {
    EXPECT_TRUE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // Close has to come first: it makes Serve return, and without that the join would wait forever.
  // Destroying a std::thread that is still joinable would end the process.
  ~Served() {
    server_.Close();
    thread_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

// Builds a handler whose answer shows which route ran and what it captured. On a route without a
// project variable nothing follows the space, so the expected bodies read "health " or "run " with
// a trailing space. The name is captured by copy because the handler outlives this call.
Handler named(std::string name) {
  return [name](Request& req, ResponseWriter& w) { (void)w.Write(name + " " + req.Var("project")); };
}

// Going up from the root stays at the root: "/a/b/../../.." has one ".." too many and still gives
// "/". A trailing slash survives only if the input ends in one, so "/a/b/" keeps it while "/a/."
// becomes "/a".
TEST(CleanPath, ResolvesSegmentsAndKeepsTheTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},         {"", "/"},           {"//a", "/a"},     {"/a//b", "/a/b"},
               {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},   {"/a/b/", "/a/b/"},
               {"/a/..", "/"},     {"/a/../", "/"},     {"/a/.", "/a"},    {"/a/b/../../..", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// A known path with the wrong method gives 405, an unknown path 404, and a GET route also answers
// HEAD. The trailing slash counts, so "/healthz/" is not "/healthz". The pattern ".+" also takes
// slashes, and it matches the decoded path: "owner%2Frepo" and "owner/repo" both give
// "owner/repo". It needs at least one character, so "/bypass/" with nothing after it is a 404.
TEST(Router, RoutesByPathAndMethod) {
  Router router;
  router.Handle("GET", "/healthz", named("health"));
  // Routes added through api are registered in router under the prefix, which is why serving
  // router alone reaches them.
  auto api = router.WithPrefix("/api/v1");
  api.Handle("POST", "/renovate", named("run"));
  api.Handle("POST", "/renovate/all", named("all"));
  api.Handle("POST", "/breaker/bypass/{project:.+}", named("bypass"));
  Served served(router.AsHandler());

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", 200, "health "},
      {"HEAD", "/healthz", 200, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"POST", "/api/v1/renovate", 200, "run "},
      {"POST", "/api/v1/renovate/all", 200, "all "},
      {"GET", "/api/v1/renovate", 405, ""},
      {"POST", "/api/v1/breaker/bypass/owner/repo", 200, "bypass owner/repo"},
      {"POST", "/api/v1/breaker/bypass/owner%2Frepo", 200, "bypass owner/repo"},
      {"POST", "/api/v1/breaker/bypass/a%20b", 200, "bypass a b"},
      {"GET", "/api/v1/breaker/bypass/owner/repo", 405, ""},
      {"POST", "/api/v1/breaker/bypass/", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = HttpDo(served.Port(), c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Each request is a POST although only a GET route exists, and some targets match no route at all.
// A 301 instead of 405 or 404 therefore shows that the path is cleaned before route and method are
// looked at. For example, "/x/%3Fy/.?q=1" decodes to the path "/x/?y/.", cleans to "/x/?y", is
// encoded again as "/x/%3Fy" and gets its query "?q=1" back.
TEST(Router, UncleanPathsRedirectBeforeRouting) {
  Router router;
  router.Handle("GET", "/healthz", named("health"));
  Served served(router.AsHandler());
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//healthz", "/healthz"},
      {"/a/../healthz", "/healthz"},
      {"/./healthz?x=1", "/healthz?x=1"},
      {"/a//b/", "/a/b/"},
      {"/%2e%2e/healthz", "/healthz"},
      // The location is written encoded: a decoded "?" stays in the path, backslashes cannot make it read
      // as another host, line breaks cannot end the header.
      {"/x/%3Fy/.?q=1", "/x/%3Fy?q=1"},
      {"/%5C%5Cevil.example/.", "/%5C%5Cevil.example"},
      {"//%0D%0ASet-Cookie:%20a=b/", "/%0D%0ASet-Cookie:%20a=b/"},
      {"/caf%C3%A9//menu", "/caf%C3%A9/menu"},
  };
  for (const auto& c : cases) {
    auto r = HttpDo(served.Port(), "POST", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
  }
}

// With a prefix route on "/", a GET to a path registered only for POST falls through to that route
// instead of ending in 405.
TEST(Router, CatchAllTakesMethodMismatches) {
  Router router;
  router.Handle("POST", "/api/v1/renovate", named("run"));
  router.HandlePrefix("/", named("ui"));
  Served served(router.AsHandler());
  auto r = HttpDo(served.Port(), "GET", "/api/v1/renovate");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ui ");
}

// Builds a fresh tree for each test. The served root is "static"; secret.txt lies beside it, so
// any answer holding its text came from outside the root. Two symlinks inside the root lead there,
// link.txt directly to the file and "up" to the parent directory. The random suffix keeps parallel
// runs out of each other's files.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("brasklet-static-" + std::to_string(rd()));
    fs::create_directories(dir_ / "static" / "pages");
    fs::create_directories(dir_ / "static" / "assets");
    fs::create_directories(dir_ / "static" / "empty");
    write(dir_ / "static" / "index.html", "<h1>index</h1>");
    write(dir_ / "static" / "app.js", "let x = 1;");
    write(dir_ / "static" / "assets" / "index.html", "assets index");
    write(dir_ / "static" / "assets" / "style.css", "body{}");
    write(dir_ / "secret.txt", "secret");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "static" / "link.txt");
    fs::create_directory_symlink(dir_, dir_ / "static" / "up");
  }
  // remove_all deletes symlinks without following them, so "up", which points back at dir_, causes
  // no loop.
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next request. Opening it truncates, so a second write replaces the old content.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path dir_;
};

// A POST to an existing file gives 405 but to a missing one 404, so whether the file exists
// decides before the method does. A null type in the table means that the Content-Type is not
// checked.
TEST_F(StaticFiles, ServesFilesAndNeverAFileOutsideTheRoot) {
  Router router;
  std::string root = (dir_ / "static").string() + "/";
  router.HandlePrefix("/", FileServer(root));
  Served served(router.AsHandler());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"GET", "/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"GET", "/assets/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/assets/", 200, "assets index", "text/html; charset=utf-8"},
      {"GET", "/", 200, "<h1>index</h1>", "text/html; charset=utf-8"},
      {"GET", "/missing.txt", 404, "404 page not found\n", nullptr},
      {"POST", "/app.js", 405, "", nullptr},
      {"POST", "/missing.txt", 404, "404 page not found\n", nullptr},
      // Symlinks that lead out of the root.
      {"GET", "/link.txt", 404, "404 page not found\n", nullptr},
      {"GET", "/up/secret.txt", 404, "404 page not found\n", nullptr},
      // Encoded dots and slashes resolve inside the root (after the redirect to the clean path).
      {"GET", "/%2e%2e/secret.txt", 301, "", nullptr},
      {"GET", "/..%2fsecret.txt", 301, "", nullptr},
      {"GET", "/assets%2f..%2f..%2fsecret.txt", 301, "", nullptr},
      {"GET", "/%2e%2e%2fsecret.txt", 301, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = HttpDo(served.Port(), c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    if (c.type) {
      EXPECT_EQ(r->Header("Content-Type"), c.type) << c.target;
    }
    // The redirect alone does not show where the path ends up, so its target is fetched too.
    // "/assets%2f..%2f..%2fsecret.txt" decodes to "/assets/../../secret.txt" and cleans to
    // "/secret.txt"; there is no such file under static, hence the 404.
    if (c.status == 301) {
      auto followed = HttpDo(served.Port(), "GET", r->Header("Location"));
      ASSERT_TRUE(followed);
      EXPECT_EQ(followed->status, 404) << c.target << " -> " << r->Header("Location");
    }
  }
  // HEAD reports the size of the file, here the 10 bytes of "let x = 1;".
  auto head = HttpDo(served.Port(), "HEAD", "/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "10");
  // A directory named without its slash is redirected to the form with one.
  auto dir = HttpDo(served.Port(), "GET", "/empty");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->status, 301);
  EXPECT_EQ(dir->Header("Location"), "/empty/");
}

TEST_F(StaticFiles, TheHandlerAloneRefusesUncleanPaths) {
  // Without the router in front, the handler still resolves the path inside its root.
  Served served([root = (dir_ / "static").string()](Request& req, ResponseWriter& w) {
    // The real target "/x" is already clean; the path under test travels in the query and replaces
    // req.Path just before the file handler runs. In "/up/../../secret.txt" the symlink matters:
    // as text "/up/.." is the root, but followed on disk it is the parent of dir_.
    req.Path = req.Query("p");
    FileServer(root)(req, w);
  });
  for (const char* p : {"/../secret.txt", "/assets/../../secret.txt", "/up/../../secret.txt"}) {
    auto r = HttpDo(served.Port(), "GET", std::string("/x?p=") + p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << p;
  }
}

// The page does not exist at first, so the same handler has to go from 404 to "v1" to "v2" without
// being rebuilt. Its "not found\n" differs from the router's "404 page not found\n".
TEST_F(StaticFiles, ServeHTMLReadsThePageOnEveryRequest) {
  std::string page = (dir_ / "static" / "pages" / "logs.html").string();
  Served served([page](Request&, ResponseWriter& w) { ServeHTML(w, page); });
  auto missing = HttpDo(served.Port(), "GET", "/logs");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not found\n");
  write(page, "v1");
  auto first = HttpDo(served.Port(), "GET", "/logs");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "v1");
  EXPECT_EQ(first->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first->Header("Cache-Control"), "no-cache");
  write(page, "v2");
  EXPECT_EQ(HttpDo(served.Port(), "GET", "/logs")->body, "v2");
}

// The port stays in the result and user info, path and query are dropped. An empty string and
// nullopt differ: "null" is readable but has no host, while a non-numeric port or a missing scheme
// makes the value unreadable.
TEST(Origin, HostPartOfOriginValues) {
  EXPECT_EQ(originHost("http://a:8081"), "a:8081");
  EXPECT_EQ(originHost("https://user@a:8081/x?y"), "a:8081");
  EXPECT_EQ(originHost("http://[::1]:80"), "[::1]:80");
  EXPECT_EQ(originHost("null"), "");
  EXPECT_EQ(originHost("http://a:b"), std::nullopt);
  EXPECT_EQ(originHost(":x"), std::nullopt);
}

// The name comes back in lower case without port, brackets or a final dot. Brackets are accepted
// only around an IPv6 address, and such an address must have them: in a bare "::1" the colons
// cannot be told from a port separator.
TEST(HostCheck, HostNamesOfHostValues) {
  struct Case {
    std::string_view host;
    std::optional<std::string> want;
  } cases[] = {
      {"example.com", "example.com"},
      {"Example.COM:8081", "example.com"},
      {"example.com.", "example.com"},
      {"example.com:", "example.com"},
      {"127.0.0.1:8081", "127.0.0.1"},
      {"[::1]:8081", "::1"},
      {"[::1]", "::1"},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"[example.com]", std::nullopt},
      {"::1", std::nullopt},
      {"a:b", std::nullopt},
      {":8081", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostName(c.host), c.want) << c.host;
}

// Configured names go through the same normalising as the host, so "Ops.Example.org." admits
// "ops.example.org:443". Names match whole, without subdomains or suffixes, and a blank entry
// admits nothing. "127.1" does not count as an IP literal.
TEST(HostCheck, AllowedHostsAreIPLiteralsLocalhostAndTheGivenNames) {
  const AllowedHosts allowed({"brasklet.example.com", " ", "Ops.Example.org."}, {"buildhost", "buildhost.lan"});
  for (std::string_view host : {"127.0.0.1", "192.0.2.7:80", "[2001:db8::1]:8081", "localhost", "LOCALHOST:1",
                                "brasklet.example.com", "ops.example.org:443", "buildhost", "BuildHost.lan."}) {
    EXPECT_TRUE(allowed.Allows(host)) << host;
  }
  for (std::string_view host : {"example.com", "sub.brasklet.example.com", "brasklet.example.com.evil", "1.2.3.4.nip.io",
                                "localhost.evil", "127.1", "[localhost]", "a:b:c", "", " "}) {
    EXPECT_FALSE(allowed.Allows(host)) << host;
  }
  // "*", also with spaces around it, turns the check off entirely: even "a:b:c" passes, which
  // HostName refuses.
  EXPECT_TRUE(AllowedHosts({"*"}, {}).Allows("anything.example"));
  EXPECT_TRUE(AllowedHosts({" * "}, {}).Allows("a:b:c"));
  EXPECT_FALSE(AllowedHosts().Allows("example.com"));
}

// The access log wraps the origin check, which wraps the handler, so refused requests are logged
// as well. served_ must stay the last member: its thread uses the others through this, so they
// have to be built before it, and its destructor joins the thread before they are destroyed. The
// handler reads auth_ on each request, so a test sets it before sending.
class Middlewares : public ::testing::Test {
 protected:
  Middlewares()
      : sink_(std::make_shared<MemoryLogSink>()),
        logger_(sink_, LogLevel::Debug),
        served_(accessLogMiddleware(logger_, csrfMiddleware(logger_, [this](Request& req, ResponseWriter& w) {
                                      handled_++;
                                      if (req.Path == "/webhook") {
                                        SetAuthOnResponse(w, auth_);
                                        w.WriteHeader(202);
                                      }
                                      if (req.Path == "/missing") w.WriteHeader(404);
                                    }))) {}

  // Picks the records with exactly this message, in the order they were logged, so warnings and
  // access lines can be counted apart.
  std::vector<nlohmann::ordered_json> lines(std::string_view msg) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink_->Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<MemoryLogSink> sink_;
  Logger logger_;
  std::atomic<int> handled_{0};
  AuthResult auth_;
  Served served_;
};

TEST_F(Middlewares, OriginCheckComparesTheHostByteForByte) {
  const std::string host = "127.0.0.1:" + std::to_string(served_.Port());
  struct Case {
    const char* method;
    std::string origin;  // empty: no header
    bool passes;
  } cases[] = {
      {"POST", "http://evil.example", false},
      {"POST", "http://" + host, true},
      {"POST", "https://" + host, true},
      {"POST", "http://127.0.0.1", false},
      {"POST", "null", false},
      {"POST", "HTTP://" + host + "/page", true},
      {"POST", "http://LOCALHOST:1", false},
      {"DELETE", "http://evil.example", false},
      {"PUT", "http://evil.example", false},
      {"GET", "http://evil.example", true},
      {"PATCH", "http://evil.example", true},
      {"post", "http://evil.example", true},
      {"POST", "", true},
  };
  for (const auto& c : cases) {
    // Emptying the sink makes the counts of one below refer to this case alone.
    sink_->Clear();
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto r = HttpDo(served_.Port(), c.method, "/api/v1/renovate", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.passes ? 200 : 403) << c.method << " " << c.origin;
    auto warns = lines("request rejected: origin not allowed");
    if (c.passes) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    EXPECT_EQ(r->body, "{\"error\":\"origin not allowed\"}\n");
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    EXPECT_EQ(warns[0]["origin"], c.origin);
    EXPECT_EQ(warns[0]["host"], host);
    // The refused request still gets its access line, at INFO, with the 403 set by the inner
    // middleware.
    auto access = lines("http request");
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["status"], 403);
    EXPECT_EQ(access[0]["level"], "INFO");
  }
}

TEST_F(Middlewares, AccessLogLineCarriesStatusDurationRemoteAndAuth) {
  auth_ = AuthResult{.Required = true, .Methods = {{"X-Hub-Signature-256", false}, {"Authorization", true}}, .Success = true};
  ASSERT_TRUE(HttpDo(served_.Port(), "POST", "/webhook"));
  ASSERT_TRUE(HttpDo(served_.Port(), "GET", "/missing"));
  ASSERT_TRUE(HttpDo(served_.Port(), "GET", "/healthz"));
  ASSERT_TRUE(HttpDo(served_.Port(), "GET", "/x/readyz"));
  auto access = lines("http request");
  ASSERT_EQ(access.size(), 4u);
  // The order of the keys is part of the check. ordered_json keeps them as they were inserted;
  // plain nlohmann::json would sort them.
  std::vector<std::string> keys;
  for (auto& [k, v] : access[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "method", "path", "status", "duration", "remote",
                                            "auth_required", "auth_methods", "auth_result"}));
  EXPECT_EQ(access[0]["status"], 202);
  EXPECT_EQ(access[0]["auth_methods"].dump(),
            R"([{"type":"X-Hub-Signature-256","verified":false},{"type":"Authorization","verified":true}])");
  // The overall result follows Success, although one of the two methods was not verified.
  EXPECT_EQ(access[0]["auth_result"], "ok");
  // Duration and client port change from run to run, so only the unit's last letter and the
  // address are compared.
  EXPECT_TRUE(access[0]["duration"].get<std::string>().ends_with("s"));
  EXPECT_TRUE(access[0]["remote"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(access[1]["status"], 404);
  // Only the "/webhook" branch attaches an auth result, so other paths log no auth fields at all.
  EXPECT_FALSE(access[1].contains("auth_required"));
  // Health probes are logged at DEBUG, also below another path as in "/x/readyz". They show up
  // here because the fixture's logger is set to Debug.
  EXPECT_EQ(access[2]["level"], "DEBUG");
  EXPECT_EQ(access[3]["level"], "DEBUG");

  // A job that demands no authentication shows only auth_required.
  sink_->Clear();
  auth_ = AuthResult{};
  ASSERT_TRUE(HttpDo(served_.Port(), "POST", "/webhook"));
  access = lines("http request");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0]["auth_required"], false);
  EXPECT_FALSE(access[0].contains("auth_methods"));
  EXPECT_FALSE(access[0].contains("auth_result"));
}

}  // namespace
}  // namespace brasklet::http
