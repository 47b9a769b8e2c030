// The webhook intake over real HTTP on loopback, against a real SQLite file: every Forgejo delivery of the
// fixtures, every credential header, the job-order rules, the resilience gate and malformed input, in one
// table run in order; then every captured delivery of the three forges on its own route, and the input
// that only the GitLab and GitHub routes see. Each row checks the answer, the project's stored status, the dispatch wake-up, the
// row's log line and the authentication attributes of its access-log line; at the end no log line may
// contain a credential that was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "resilience/Manager.h"
#include "http/HttpServer.h"
#include "http/Middleware.h"
#include "http/Router.h"
#include "statestore/SQLiteStore.h"
#include "support/FormEncoding.h"
#include "statestore/SqliteConnection.h"
#include "webhook/WebhookSignatures.h"
#include "webhook/Handler.h"
#include "statestore/StoreTestSupport.h"
#include "support/HttpClient.h"
#include "support/ManualClock.h"

using brasklet::testing::formEncode;

namespace brasklet::webhook {
namespace {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Given both to the handler and to the server options, so the two agree on the largest accepted
// body: 32768 bytes pass, 32769 do not.
constexpr std::int64_t kBodyLimit = 32 * 1024;
const std::string kTokenOne = "first-token-7fa2c913";
const std::string kTokenTwo = "second-token-0b88e4d1";
// Seeded under the job "main" only, so when "main" refuses a delivery for it, no other job can
// take it.
const std::string kRegistered = "acme/api-server";

// Signs with the second token unless told otherwise, so an ordinary signed row also shows that the
// search goes past the first configured token.
std::string sign(std::string_view body, std::string_view token = kTokenTwo) {
  return webhook::computeHMAC256(body, token);
}


// What the access-log line of a request shows of authentication.
struct AuthLog {
  // None means the line has no auth_required at all, as when a request is settled before a job's
  // credentials matter. NotRequired means auth_required is false and nothing else is logged;
  // Required adds the methods tried and the result.
  enum Kind { None, NotRequired, Required } kind = None;
  // Header name and whether it verified, in the order the service tried them, which need not be
  // the order they were sent in.
  std::vector<std::pair<std::string, bool>> methods;
  bool ok = false;
};
AuthLog noAuthLog() { return {}; }
AuthLog notRequired() { return {AuthLog::NotRequired, {}, false}; }
AuthLog required(std::vector<std::pair<std::string, bool>> methods, bool ok) {
  return {AuthLog::Required, std::move(methods), ok};
}

// One request with everything it must lead to. Fields left at their defaults are still checked: no
// answer means an empty body, no scheduled project means no project may be scheduled, and a
// default auth means the access-log line must not mention authentication.
struct Row {
  std::string name;
  std::string path = "/webhook/v1/forgejo";
  // Without the question mark and already percent-encoded; runRow puts it into the request target
  // as it stands.
  std::string query;
  HeaderList headers;
  std::string body;
  // Send only the headers, announcing this Content-Length, and expect the answer without the body.
  std::optional<std::size_t> announceOnly;
  // Must be set by each row, as no HTTP answer has status 0.
  int status = 0;
  std::optional<Json> answer;  // no value: an empty body without a content type
  // The job and project whose status must end "scheduled" (and nothing else scheduled); empty: none.
  std::string scheduledJob;
  std::string scheduledProject;
  std::string logMessage;  // a line the request must write; empty: not checked
  AuthLog auth;
  // State the breaker is brought to before the request. It is applied for every row, so a row that
  // leaves it false closes a breaker opened by an earlier one.
  bool breakerOpen = false;
};

// Runs the real router, middleware, handler and store behind a loopback server on its own thread.
// Tests describe requests as Row values and hand them to runRow; the database, the breaker and the
// replay queue live on from row to row within one test.
class WebhookIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.ClearStoreVariables();
    // The blank in front, the empty entry between the commas and the blanks around the second
    // token must all vanish, leaving exactly two tokens.
    env.Set("BRASKLET_WEBHOOK_SECRET", " " + kTokenOne + " ,, " + kTokenTwo);
    logger = Logger(sink, LogLevel::Debug);
    // Opening the store comes before the seeding below, which writes to tables that must already
    // exist.
    auto opened = statestore::SQLiteStore::Open(dir.File("renovate.db"), logger);
    ASSERT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    // The jobs in store order: "main" demands authentication, "open" does not, "off" has webhooks off.
    exec(R"sql(DELETE FROM renovate_jobs;
      INSERT INTO renovate_jobs (name, webhook_enabled, webhook_auth_enabled) VALUES
        ('main', 1, 1), ('open', 1, 0), ('off', 0, 0);
      INSERT INTO projects (job_name, full_name, status) VALUES
        ('main', 'acme/api-server', 'completed'), ('main', 'acme/shared', 'completed'),
        ('open', 'acme/shared', 'completed'), ('open', 'acme/open-only', 'completed'),
        ('off', 'acme/off-only', 'completed');)sql");

    // With a threshold of 1 a single reported rapid failure opens the breaker, and with a cap of 1
    // a second project finds the replay queue full. The breaker rows depend on both numbers.
    resilience::Config config;
    config.RapidFailThreshold = 1;
    config.ReplayQueueCap = 1;
    manager = std::make_unique<resilience::Manager>(config, logger);
    handler = std::make_unique<Handler>(*store, logger, kBodyLimit, clock);
    // The handler gets a plain pointer, so the manager must live as long as the handler. Declaring
    // it earlier ensures that, since members are destroyed in reverse order.
    handler->SetResilience(manager.get());
    // Called on a server thread while the test thread reads the count, hence the atomic.
    handler->SetOnScheduled([this] { ++wakes; });

    auto group = router.WithPrefix("/webhook/v1");
    // The lambdas look up the handler member on each request rather than binding the object, so a
    // test may put a new Handler in place without registering the routes again.
    group.Handle("POST", "/forgejo", [this](http::Request& r, http::ResponseWriter& w) { handler->HandleForgejo(r, w); });
    group.Handle("POST", "/schedule", [this](http::Request& r, http::ResponseWriter& w) { handler->HandleSchedule(r, w); });
    group.Handle("POST", "/gitlab", [this](http::Request& r, http::ResponseWriter& w) { handler->HandleGitLab(r, w); });
    group.Handle("POST", "/github", [this](http::Request& r, http::ResponseWriter& w) { handler->HandleGitHub(r, w); });
    // The access log is the outermost layer, so its line covers whatever the inner layers answer
    // and is written after they have returned.
    server = std::make_unique<http::HttpServer>(
        http::accessLogMiddleware(logger, http::csrfMiddleware(logger, router.AsHandler())), serverOptions());
    // Listening before the thread starts means the port is known and connections can already wait,
    // so no row has to poll for the server to come up.
    auto listened = server->Listen();
    ASSERT_TRUE(listened) << listened.error().Text();
    serving = std::jthread([this] { (void)server->Serve(); });
  }

  static http::ServerOptions serverOptions() {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free one; runRow asks the server for the number it got.
    options.port = "0";
    options.maxBodyBytes = kBodyLimit;
    return options;
  }

  void TearDown() override {
    // The order matters: closing the server makes Serve return, assigning an empty jthread joins
    // the serving thread, and only then are the server and the store taken down. The null checks
    // cover a SetUp that stopped early.
    if (server) server->Close();
    serving = {};
    server.reset();
    if (store) (void)store->Close();
  }

  // Works on the database file through a connection of its own, beside the store's, so the test
  // can seed and reset rows without going through the code under test.
  void exec(const std::string& sql) {
    auto conn = statestore::SqliteConnection::Open(dir.File("renovate.db"), statestore::SqliteConnection::Mode::ReadWrite);
    ASSERT_TRUE(conn);
    auto st = conn->Exec(sql);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // "job project" of every project whose status is "scheduled".
  std::set<std::string> scheduledProjects() {
    auto conn = statestore::SqliteConnection::Open(dir.File("renovate.db"), statestore::SqliteConnection::Mode::ReadOnly);
    EXPECT_TRUE(conn);
    std::set<std::string> out;
    // The failed expectation is already recorded; returning the empty set just avoids using a
    // connection that did not open.
    if (!conn) return out;
    auto stmt = conn->Prepare("SELECT job_name, full_name FROM projects WHERE status = 'scheduled'");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->Step()) out.insert(stmt->Text(0) + " " + stmt->Text(1));
    return out;
  }

  // Acts only when the state has to change, so consecutive rows with the breaker open keep the
  // same replay queue. Opening relies on the threshold of 1; closing resets the manager.
  void setBreaker(bool open) {
    bool isOpen = manager->Snapshot().State == resilience::StateOpen;
    if (open && !isOpen) {
      manager->Report("__discovery__", resilience::SourceCron, resilience::OutcomeRapidFailure, std::chrono::seconds(1), 1);
    } else if (!open && isOpen) {
      // Keeps the summary of the latest real reset, which names the projects that were waiting in
      // the replay queue.
      lastReset = manager->Reset("test");
    }
  }

  static std::string fixture(const std::string& name) { return forgeFixture("forgejo", name); }
  // Binary mode keeps the bytes as they are on disk, which matters because signatures are computed
  // over them. A file that cannot be opened yields an empty string.
  static std::string forgeFixture(const std::string& forge, const std::string& name) {
    std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/" + forge + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void runRow(const Row& row, std::set<std::string>& sentCredentials);

  // Starts at the current time in whole seconds and stands still until a test advances it, so
  // delivery ids age only when the test says so.
  brasklet::testing::ManualClock clock;
  statestore::testing::ScopedEnv env;
  statestore::testing::TempDir dir;
  // Shared with the logger, so the test can read and clear what the service wrote.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  Logger logger;
  std::unique_ptr<statestore::SQLiteStore> store;
  std::unique_ptr<resilience::Manager> manager;
  std::unique_ptr<Handler> handler;
  http::Router router;
  std::unique_ptr<http::HttpServer> server;
  std::jthread serving;
  std::atomic<int> wakes{0};
  std::optional<resilience::ResetSummary> lastReset;
};

// Brings the state to a known start, sends the request, then compares the answer, the database,
// the wake-ups and the log. sentCredentials grows over the rows of a test, so a credential sent
// earlier must not turn up in a later row's lines either.
void WebhookIntakeTest::runRow(const Row& row, std::set<std::string>& sentCredentials) {
  SCOPED_TRACE(row.name);
  // Takes back what the previous row scheduled, so that any "scheduled" status found afterwards
  // comes from this request.
  exec("UPDATE projects SET status = 'completed'");
  setBreaker(row.breakerOpen);
  // Cleared after the breaker change, so lines written by opening or resetting it are not taken
  // for the request's own.
  sink->Clear();
  // Rows compare the difference, since the counter runs on through the whole test.
  const int wakesBefore = wakes.load();
  for (const auto& [name, value] : row.headers) {
    if (name.find("Signature") != std::string::npos || name == "Authorization" || name == "X-Gitlab-Token") {
      // The whole header value is kept, including any "Bearer " or "sha256=" in front. The bare
      // tokens are looked for separately at the end.
      sentCredentials.insert(value);
    }
  }

  const std::string target = row.path + (row.query.empty() ? "" : "?" + row.query);
  const int port = server->Port();
  const auto started = std::chrono::steady_clock::now();
  std::optional<brasklet::testing::HttpResponse> answer;
  // Written by hand on a raw connection, because the request must announce a length and then send
  // no body. If the service waited for the announced bytes, no answer would come.
  if (row.announceOnly) {
    brasklet::testing::HttpConn conn(port);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : row.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(*row.announceOnly) + "\r\n\r\n";
    ASSERT_TRUE(conn.Send(head));
    answer = conn.ReadResponse();
  } else {
    answer = brasklet::testing::HttpDo(port, "POST", target, row.headers, row.body);
  }
  // Generous: no row may stall the service, but a loaded machine must not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  ASSERT_TRUE(answer) << "no answer";
  // A wrong status ends the row here, with the body printed, since the checks below would only add
  // noise.
  ASSERT_EQ(answer->status, row.status) << answer->body;
  if (row.answer) {
    EXPECT_EQ(answer->Header("Content-Type"), "application/json");
    ASSERT_TRUE(Json::accept(answer->body)) << answer->body;
    // Json is the ordered variant, whose objects compare member by member in sequence, so the
    // order of the members in the answer counts as well.
    EXPECT_EQ(Json::parse(answer->body), *row.answer);
    EXPECT_TRUE(answer->body.ends_with("}\n"));
  } else {
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(answer->HasHeader("Content-Type"));
  }

  std::set<std::string> expected;
  if (!row.scheduledProject.empty()) expected.insert(row.scheduledJob + " " + row.scheduledProject);
  // Comparing the whole set also catches a project scheduled by mistake or under the wrong job.
  EXPECT_EQ(scheduledProjects(), expected);
  // A scheduled project wakes the dispatcher exactly once; a refused, ignored or queued delivery
  // must not wake it at all.
  EXPECT_EQ(wakes.load() - wakesBefore, expected.empty() ? 0 : 1);

  // The access-log line is written after the handler returns, possibly just after the answer arrived.
  std::optional<Json> access;
  // Up to 200 tries 10 ms apart, so about two seconds at most, and no wait when the line is
  // already there.
  for (int i = 0; i < 200 && !access; ++i) {
    for (const auto& record : sink->Records()) {
      if (record.value("msg", "") == "http request") access = record;
    }
    if (!access) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)["status"], row.status);
  switch (row.auth.kind) {
    case AuthLog::None:
      EXPECT_FALSE(access->contains("auth_required")) << access->dump();
      break;
    case AuthLog::NotRequired:
      // Indexing a member that is absent adds a null, which then differs from false, so a missing
      // attribute fails the test instead of ending it.
      EXPECT_EQ((*access)["auth_required"], false);
      EXPECT_FALSE(access->contains("auth_methods"));
      EXPECT_FALSE(access->contains("auth_result"));
      break;
    case AuthLog::Required: {
      EXPECT_EQ((*access)["auth_required"], true);
      Json methods = Json::array();
      for (const auto& [type, verified] : row.auth.methods) methods.push_back(Json{{"type", type}, {"verified", verified}});
      // Compared as a whole array, so the order of the tries and the absence of further ones are
      // part of the check. With no credentials sent, it must be present and empty.
      EXPECT_EQ((*access)["auth_methods"], methods);
      EXPECT_EQ((*access)["auth_result"], row.auth.ok ? "ok" : "failed");
      break;
    }
  }
  if (!row.logMessage.empty()) {
    bool found = false;
    for (const auto& record : sink->Records()) found = found || record.value("msg", "") == row.logMessage;
    EXPECT_TRUE(found) << "no log line " << row.logMessage;
  }
  // Looks at all lines of this row, not just the access log, for both configured tokens and for
  // each credential value sent so far, wrong ones included.
  for (const auto& line : sink->Lines()) {
    for (const auto& secret : {kTokenOne, kTokenTwo}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& credential : sentCredentials) {
      EXPECT_EQ(line.find(credential), std::string::npos) << line;
    }
  }
}

// The members stand in the order the service writes them, which runRow's comparison needs.
Json scheduledAnswer(const std::string& project = kRegistered) {
  return Json{{"message", "renovate job scheduled"}, {"repository", project}};
}
Json errorAnswer(const std::string& text) { return Json{{"error", text}}; }

// Builds the whole table first and runs it at the end in the order built. Most rows stand alone,
// but the breaker rows at the end share the replay queue and must keep their sequence.
TEST_F(WebhookIntakeTest, DeliveriesCredentialsJobOrderGateAndBadInput) {
  std::vector<Row> rows;
  const auto signedAs = [](const std::string& event, const std::string& body) {
    return HeaderList{{"X-Forgejo-Event", event},
                                                            {"X-Forgejo-Signature", sign(body)}};
  };

  // Every captured delivery, authenticated for "main", as the fixture index says.
  const Json cases = Json::parse(fixture("cases.json"));
  // The index gives the status, the answer and whether a project is scheduled; the expected log
  // line and authentication follow from these. A delivery that schedules something was verified,
  // whereas ignored ones and those for an unknown project are settled without authentication
  // attributes.
  for (const auto& c : cases["cases"]) {
    Row row;
    row.name = c["file"].get<std::string>();
    row.query = "job=main";
    row.body = fixture(row.name);
    row.headers = signedAs(c["X-Forgejo-Event"].get<std::string>(), row.body);
    row.status = c["status"].get<int>();
    row.answer = c["answer"];
    if (c["schedulesProject"].get<bool>()) {
      row.scheduledJob = "main";
      row.scheduledProject = cases["registeredProject"].get<std::string>();
      row.auth = required({{"X-Forgejo-Signature", true}}, true);
      row.logMessage = "received Forgejo event";
    } else if (row.status == 200) {
      row.logMessage = "ignoring Forgejo webhook event";
    } else {
      row.logMessage = "webhook rejected: project not discovered";
    }
    rows.push_back(row);
  }

  const std::string push = fixture("push-branch.json");
  const std::string tagPush = fixture("push-tag.json");
  // Made over the fixture's exact bytes. It holds only for rows that send push unchanged, not for
  // a body parsed and written out again.
  const std::string sig = sign(push);
  // Sends the branch push with the given credential headers and no job filter, so the jobs are
  // tried in store order. Leaving out scheduledJob says that nothing may be scheduled.
  const auto withHeaders = [&](std::string name, HeaderList credentials,
                               int status, Json answer, AuthLog auth, std::string scheduledJob = "") {
    Row row;
    row.name = std::move(name);
    row.body = push;
    row.headers = {{"X-Forgejo-Event", "push"}};
    for (auto& c : credentials) row.headers.push_back(std::move(c));
    row.status = status;
    row.answer = std::move(answer);
    row.auth = std::move(auth);
    if (!scheduledJob.empty()) {
      row.scheduledJob = std::move(scheduledJob);
      row.scheduledProject = kRegistered;
    }
    return row;
  };
  const Json unauthorized = errorAnswer("unauthorized");

  // Every credential header, each alone.
  rows.push_back(withHeaders("gitea signature", {{"X-Gitea-Signature", sig}}, 202, scheduledAnswer(),
                             required({{"X-Gitea-Signature", true}}, true), "main"));
  // This row and the next show that the "sha256=" prefix is accepted on this header but not
  // demanded.
  rows.push_back(withHeaders("hub signature with its prefix", {{"X-Hub-Signature-256", "sha256=" + sig}}, 202,
                             scheduledAnswer(), required({{"X-Hub-Signature-256", true}}, true), "main"));
  rows.push_back(withHeaders("hub signature under the first token", {{"X-Hub-Signature-256", sign(push, kTokenOne)}},
                             202, scheduledAnswer(), required({{"X-Hub-Signature-256", true}}, true), "main"));
  rows.push_back(withHeaders("bearer token", {{"Authorization", "Bearer " + kTokenOne}}, 202, scheduledAnswer(),
                             required({{"Authorization", true}}, true), "main"));
  // Header names match in any case, yet the log gives the name in its usual spelling. Blanks
  // around the token are dropped.
  rows.push_back(withHeaders("bearer token with spaces around it", {{"authorization", "Bearer   " + kTokenTwo + " "}},
                             202, scheduledAnswer(), required({{"Authorization", true}}, true), "main"));
  rows.push_back(withHeaders("authorization without a scheme is the token", {{"Authorization", kTokenTwo}}, 202,
                             scheduledAnswer(), required({{"Authorization", true}}, true), "main"));
  rows.push_back(withHeaders("gitlab token", {{"X-Gitlab-Token", kTokenOne}}, 202, scheduledAnswer(),
                             required({{"X-Gitlab-Token", true}}, true), "main"));
  // Wrong credentials.
  rows.push_back(withHeaders("lower-case bearer is compared whole", {{"Authorization", "bearer " + kTokenOne}}, 401,
                             unauthorized, required({{"Authorization", false}}, false)));
  // Authentication was demanded and nothing was offered, so the log shows an empty list of methods
  // and a failed result.
  rows.push_back(withHeaders("no credential at all", {}, 401, unauthorized, required({}, false)));
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  rows.push_back(withHeaders("upper-case signature", {{"X-Forgejo-Signature", upper}}, 401, unauthorized,
                             required({{"X-Forgejo-Signature", false}}, false)));
  // A correctly made signature, but over the tag push, so it must not verify for the branch push
  // that is sent.
  rows.push_back(withHeaders("signature of another body", {{"X-Forgejo-Signature", sign(tagPush)}}, 401, unauthorized,
                             required({{"X-Forgejo-Signature", false}}, false)));
  rows.push_back(withHeaders("gitlab token with one more character", {{"X-Gitlab-Token", kTokenOne + "x"}}, 401,
                             unauthorized, required({{"X-Gitlab-Token", false}}, false)));
  // Sent in the reverse of the order expected in the log: the service goes by its own fixed order
  // of header names, not by their position in the request.
  rows.push_back(withHeaders(
      "every header wrong, tried in order",
      {{"X-Gitlab-Token", "nope-1"}, {"Authorization", "Bearer nope-2"}, {"X-Hub-Signature-256", "sha256=nope-3"},
       {"X-Gitea-Signature", "nope-4"}, {"X-Forgejo-Signature", "nope-5"}},
      401, unauthorized,
      required({{"X-Forgejo-Signature", false}, {"X-Gitea-Signature", false}, {"X-Hub-Signature-256", false},
                {"Authorization", false}, {"X-Gitlab-Token", false}},
               false)));
  // A credential that fails does not end the check. Both tries are logged, and the second decides.
  rows.push_back(withHeaders("a wrong credential, then a right one",
                             {{"X-Gitea-Signature", sign(tagPush)}, {"Authorization", "Bearer " + kTokenTwo}}, 202,
                             scheduledAnswer(),
                             required({{"X-Gitea-Signature", false}, {"Authorization", true}}, true), "main"));
  // The GitLab token is missing from the expected methods because nothing is tried after the first
  // success.
  rows.push_back(withHeaders("the first verified header ends the check",
                             {{"X-Forgejo-Signature", sig}, {"X-Gitlab-Token", "never-looked-at"}}, 202,
                             scheduledAnswer(), required({{"X-Forgejo-Signature", true}}, true), "main"));
  {
    // A tag push is answered with 200 although its signature is wrong, and no authentication is
    // logged: whether an event is of interest is settled before any job's credentials are checked.
    Row row = withHeaders("ignored events need no credentials", {{"X-Forgejo-Signature", "wrong"}}, 200,
                          Json{{"message", "event ignored"}, {"reason", "not a branch push"}}, noAuthLog());
    row.body = tagPush;
    rows.push_back(row);
  }

  // Job order and job resolution. acme/shared is in "main" (authentication) and "open" (none).
  const auto pushFor = [&](const std::string& project) {
    // Writing the JSON out again changes its bytes, so a signature over the fixture no longer
    // fits. The resolution rows that need a credential therefore send a token, which does not
    // depend on the body.
    Json body = Json::parse(push);
    body["repository"]["full_name"] = project;
    return body.dump();
  };
  const auto resolution = [&](std::string name, std::string query, std::string project, int status, Json answer,
                              AuthLog auth, std::string scheduledJob, std::string logMessage,
                              HeaderList credentials = {}) {
    Row row;
    row.name = std::move(name);
    row.query = std::move(query);
    row.body = pushFor(project);
    row.headers = {{"X-Forgejo-Event", "push"}};
    for (auto& c : credentials) row.headers.push_back(std::move(c));
    row.status = status;
    row.answer = std::move(answer);
    row.auth = std::move(auth);
    if (!scheduledJob.empty()) {
      row.scheduledJob = std::move(scheduledJob);
      row.scheduledProject = project;
    }
    row.logMessage = std::move(logMessage);
    return row;
  };
  // "main" comes first but refuses for want of credentials; "open" also has the project and asks
  // for none. The access log shows only the job that took the delivery, so the failed try at
  // "main" leaves no trace there.
  rows.push_back(resolution("a job without authentication after a failed one takes the delivery", "", "acme/shared",
                            202, scheduledAnswer("acme/shared"), notRequired(), "open", "received Forgejo event"));
  // The same project with a valid token stops at "main", the first job in store order, and "open"
  // is not scheduled.
  rows.push_back(resolution("valid credentials go to the first job", "", "acme/shared", 202,
                            scheduledAnswer("acme/shared"), required({{"X-Gitlab-Token", true}}, true), "main",
                            "received Forgejo event", {{"X-Gitlab-Token", kTokenTwo}}));
  // With the filter, "open" is no longer a candidate, so the same delivery without credentials
  // ends in 401.
  rows.push_back(resolution("the job filter keeps the job that fails", "job=main", "acme/shared", 401, unauthorized,
                            required({}, false), "", "webhook rejected: authentication failed"));
  rows.push_back(resolution("a job filter naming no job", "job=nosuch", kRegistered, 404,
                            errorAnswer("no matching job found for this webhook request"), noAuthLog(), "",
                            "webhook rejected: no matching job"));
  const Json disabled = errorAnswer(
      "webhooks are not enabled on the matched job; set webhook_enabled=1 in the database or enable via the UI");
  rows.push_back(resolution("the filtered job has webhooks off", "job=off", "acme/off-only", 400, disabled, noAuthLog(),
                            "", "webhook rejected: webhooks disabled on matched job"));
  // No job has this project. "main" and "open" alone would give 404, but "off" is among the
  // candidates with its webhooks disabled, and that answer takes precedence.
  rows.push_back(resolution("a disabled job outweighs jobs without the project", "", "acme/not-registered", 400,
                            disabled, noAuthLog(), "", "webhook rejected: webhooks disabled on matched job"));
  // The filter on "open" keeps "off" out of the search, which would otherwise turn the 404 into
  // the 400 of the row above.
  rows.push_back(resolution("project names compare exactly", "job=open", "Acme/Open-Only", 404,
                            errorAnswer("project not found in job; ensure discovery has run and the project is "
                                        "registered"),
                            noAuthLog(), "", "webhook rejected: project not discovered"));

  // The generic schedule call.
  {
    // One Row is changed step by step and copied into the table at each stage. Whatever is not set
    // again carries over, so inserting or moving a step here changes the rows after it.
    Row row;
    row.name = "schedule a project of a job without authentication";
    row.path = "/webhook/v1/schedule";
    row.query = "project=acme%2Fopen-only";
    // Unlike a delivery, which answers 202 with JSON, a successful schedule call answers 200 with
    // an empty body; leaving answer unset checks that.
    row.status = 200;
    row.scheduledJob = "open";
    row.scheduledProject = "acme/open-only";
    row.logMessage = "manually scheduled project via webhook";
    row.auth = notRequired();
    rows.push_back(row);

    row.name = "schedule with a signature over the empty body";
    row.query = "project=" + formEncode(kRegistered) + "&job=main";
    // The call has no body, so the signature is over zero bytes. It proves knowledge of the token
    // but does not cover the project named in the query.
    row.headers = {{"X-Forgejo-Signature", sign("")}};
    row.scheduledJob = "main";
    row.scheduledProject = kRegistered;
    row.auth = required({{"X-Forgejo-Signature", true}}, true);
    rows.push_back(row);

    row.name = "schedule without credentials for a job that demands them";
    row.headers = {};
    row.status = 401;
    row.answer = unauthorized;
    // Cleared because the previous step had set them; otherwise the refused call would be expected
    // to schedule the project.
    row.scheduledJob = row.scheduledProject = "";
    row.auth = required({}, false);
    row.logMessage = "webhook rejected: authentication failed";
    rows.push_back(row);

    row.name = "schedule without a project";
    row.query = "job=main";
    row.status = 400;
    row.answer = errorAnswer("missing project query parameter");
    // The missing parameter is noticed before any job is looked at, so authentication does not
    // appear in the log.
    row.auth = noAuthLog();
    row.logMessage = "schedule rejected: missing project query parameter";
    rows.push_back(row);

    row.name = "schedule of a name that is not UTF-8";
    // The two escapes decode to bytes that are not UTF-8. The name is simply one that no project
    // has and leads to the ordinary 404.
    row.query = "project=%FF%FE&job=open";
    row.status = 404;
    row.answer = errorAnswer("project not found in job; ensure discovery has run and the project is registered");
    row.logMessage = "webhook rejected: project not discovered";
    rows.push_back(row);

    row.name = "schedule body over the limit";
    row.query = "project=acme%2Fopen-only";
    // One byte over the limit. The schedule call does not need its body as input, yet the limit
    // still applies to it.
    row.body = std::string(kBodyLimit + 1, 'x');
    row.status = 413;
    row.answer = errorAnswer("request body too large");
    row.logMessage = "schedule rejected: request body too large";
    rows.push_back(row);
  }

  // Other encodings of the same delivery.
  {
    Row row;
    row.name = "Gitea's event header alone";
    row.body = push;
    // The Forgejo route takes Gitea's event header as well; the log line still says Forgejo.
    row.headers = {{"X-Gitea-Event", "push"}, {"X-Gitea-Signature", sig}};
    row.status = 202;
    row.answer = scheduledAnswer();
    row.scheduledJob = "main";
    row.scheduledProject = kRegistered;
    row.auth = required({{"X-Gitea-Signature", true}}, true);
    row.logMessage = "received Forgejo event";
    rows.push_back(row);

    // Forgejo and Gitea sign the JSON payload before they form-encode it.
    row.name = "form content type, signed over the payload";
    // What is sent is the escaped form, while the signature in the headers is over the JSON before
    // escaping. The service has to decode the field first and verify afterwards.
    row.body = "payload=" + formEncode(push);
    row.headers = {{"X-Forgejo-Event", "push"}, {"Content-Type", "application/x-www-form-urlencoded"},
                   {"X-Forgejo-Signature", sign(push)}};
    row.auth = required({{"X-Forgejo-Signature", true}}, true);
    rows.push_back(row);

    row.name = "form content type with other fields and parameters";
    // Other fields are skipped and the first payload field counts, so the second one has no
    // effect. The content type below is recognised in any letter case and with a charset
    // parameter.
    row.body = "a=1&payload=" + formEncode(push) + "&payload=ignored";
    row.headers = {{"X-Forgejo-Event", "push"},
                   {"Content-Type", "Application/X-WWW-Form-URLEncoded; charset=utf-8"},
                   {"X-Gitea-Signature", sign(push)}};
    row.auth = required({{"X-Gitea-Signature", true}}, true);
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "form content type, signed over the form body as sent";
    row.body = "payload=" + formEncode(push);
    row.headers = {{"X-Forgejo-Event", "push"}, {"Content-Type", "application/x-www-form-urlencoded"},
                   {"X-Forgejo-Signature", sign(row.body)}};
    // Refused on this route: a Forgejo signature over the escaped form does not fit the decoded
    // payload. GitHub's route works the other way round, as the last test table with a form body
    // shows.
    row.status = 401;
    row.answer = errorAnswer("unauthorized");
    row.auth = required({{"X-Forgejo-Signature", false}}, false);
    rows.push_back(row);
  }
  {
    Row row;
    row.status = 202;
    row.answer = scheduledAnswer();
    row.scheduledJob = "main";
    row.scheduledProject = kRegistered;
    row.auth = required({{"X-Forgejo-Signature", true}}, true);
    row.logMessage = "received Forgejo event";

    row.name = "JSON body at exactly the limit";
    // Blanks after a JSON value are allowed, so padding reaches exactly 32768 bytes without
    // changing the content. The signature covers the padding as well.
    row.body = push + std::string(kBodyLimit - push.size(), ' ');
    row.headers = signedAs("push", row.body);
    rows.push_back(row);

    row.name = "null members are zero values";
    // Null is taken like an absent member, and an unknown member such as "extra" is skipped. Only
    // the branch reference and the project name carry values here, and they are enough to
    // schedule.
    row.body = R"({"ref":"refs/heads/main","before":null,"after":null,"action":null,"pull_request":null,)"
               R"("issue":null,"repository":{"id":null,"name":null,"full_name":"acme/api-server"},"extra":[1,{}]})";
    row.headers = signedAs("push", row.body);
    rows.push_back(row);
  }

  // Bad input: each is answered and changes nothing.
  const auto bad = [&](std::string name, std::string body, int status, Json answer, std::string logMessage,
                       std::string event = "push") {
    Row row;
    row.name = std::move(name);
    row.body = std::move(body);
    // Signs row.body, not the parameter, which has been moved from by now. The signature is always
    // valid, so the rejection can only come from the input itself. An empty event name leaves the
    // event header out altogether.
    row.headers = event.empty() ? HeaderList{{"X-Forgejo-Signature", sign(row.body)}}
                                : signedAs(event, row.body);
    row.status = status;
    row.answer = std::move(answer);
    row.logMessage = std::move(logMessage);
    return row;
  };
  const Json undecodable = errorAnswer("failed to decode payload");
  const std::string decodeLine = "failed to decode Forgejo webhook payload";
  rows.push_back(bad("missing event header", push, 400, errorAnswer("missing X-Forgejo-Event header"),
                     "webhook rejected: missing X-Forgejo-Event header", ""));
  rows.push_back(bad("body one byte over the limit", push + std::string(kBodyLimit + 1 - push.size(), ' '), 413,
                     errorAnswer("request body too large"), "webhook rejected: request body too large"));
  {
    // The length alone, 32769, must bring the 413, with none of the body sent.
    Row row = bad("oversized body refused from its Content-Length alone", "", 413,
                  errorAnswer("request body too large"), "webhook rejected: request body too large");
    row.headers = {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Signature", sig}};
    row.announceOnly = static_cast<std::size_t>(kBodyLimit + 1);
    rows.push_back(row);
  }
  // After the first complete value only blanks may follow; a second value makes the whole body
  // undecodable.
  rows.push_back(bad("two JSON values", push + " {}", 400, undecodable, decodeLine));
  rows.push_back(bad("a JSON list", "[" + push + "]", 400, undecodable, decodeLine));
  rows.push_back(bad("an empty body", "", 400, undecodable, decodeLine));
  rows.push_back(bad("truncated body", push.substr(0, push.size() / 2), 400, undecodable, decodeLine));
  {
    // Each of these starts from a freshly parsed fixture, so a row contains exactly one member of
    // the wrong type. A wrong type is refused, in contrast to null, which is accepted above.
    Json body = Json::parse(push);
    body["ref"] = 42;
    rows.push_back(bad("a number where a string goes", body.dump(), 400, undecodable, decodeLine));
    body = Json::parse(push);
    body["repository"]["id"] = "7";
    rows.push_back(bad("a string where a number goes", body.dump(), 400, undecodable, decodeLine));
    body = Json::parse(push);
    // The number has the right JSON type but is not whole; it must be refused rather than cut to
    // 1.
    body["repository"]["id"] = 1.5;
    rows.push_back(bad("a fraction where an integer goes", body.dump(), 400, undecodable, decodeLine));
    body = Json::parse(fixture("pr-merged-any-body.json"));
    body["pull_request"]["merged"] = "true";
    rows.push_back(bad("a string where a boolean goes", body.dump(), 400, undecodable, decodeLine, "pull_request"));
    body = Json::parse(push);
    body["repository"] = "acme/api-server";
    rows.push_back(bad("a string where an object goes", body.dump(), 400, undecodable, decodeLine));
  }
  // About 8 KB, far below the size limit, but 4000 levels deep. The depth alone leads to the 400,
  // even though it sits in a member the service does not use.
  rows.push_back(bad("deep nesting", R"({"repository":{"full_name":"acme/api-server"},"ref":"refs/heads/main","x":)" +
                                         std::string(4000, '[') + std::string(4000, ']') + "}",
                     400, undecodable, decodeLine));
  {
    std::string ticked = fixture("issue-dashboard-edited-ticked.json");
    std::string title = "\"title\": \"";
    auto at = ticked.find(title);
    ASSERT_NE(at, std::string::npos);
    // The bytes go into the text directly, since the JSON library refuses by default to write out
    // strings that are not UTF-8.
    ticked.insert(at + title.size(), "\xff\xfe bad ");
    rows.push_back(bad("invalid UTF-8 in a title", ticked, 400, undecodable, decodeLine, "issues"));
  }
  rows.push_back(bad("form body without a payload field", "payload2=x", 400, undecodable, decodeLine));
  {
    // The escape ends after one hex digit. With the form content type set, this fails while the
    // field is being decoded, before there is any JSON to read.
    Row row = bad("form body with a broken escape", "payload=%7", 400, undecodable, decodeLine);
    row.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    rows.push_back(row);
  }

  // The resilience gate: refused deliveries are queued once, the queue holds one project.
  {
    // Authentication still comes first, so the log shows a verified signature. The project is then
    // queued instead of scheduled: its status stays unchanged and nobody is woken. Note that
    // "queued" is the string "true", not a boolean.
    Row row = withHeaders("breaker open: queued for replay", {{"X-Forgejo-Signature", sig}}, 202,
                          Json{{"project", kRegistered}, {"queued", "true"}},
                          required({{"X-Forgejo-Signature", true}}, true));
    row.breakerOpen = true;
    row.logMessage = "webhook queued for replay";
    rows.push_back(row);
    rows.push_back(row);  // the same project again: already queued, still accepted
    // The queue's single place is held by the project from the two rows before, so another project
    // gets 503. It is taken by "open", which needs no credentials.
    Row full = resolution("breaker open: replay queue full", "", "acme/shared", 503,
                          Json{{"error", "replay queue full"}, {"project", "acme/shared"}}, notRequired(), "",
                          "webhook replay queue full");
    full.breakerOpen = true;
    rows.push_back(full);
    // A direct schedule call is carried out even while the breaker is open, in contrast to a
    // delivery.
    Row schedule;
    schedule.name = "breaker open: the schedule call passes no gate";
    schedule.path = "/webhook/v1/schedule";
    schedule.query = "project=acme%2Fopen-only";
    schedule.status = 200;
    schedule.scheduledJob = "open";
    schedule.scheduledProject = "acme/open-only";
    schedule.auth = notRequired();
    schedule.breakerOpen = true;
    rows.push_back(schedule);
    // curl -d '' sends the form content type with an empty body: the signature covers that body as sent.
    schedule.name = "breaker open: a schedule call signed over its empty form body";
    schedule.query = "project=" + formEncode(kRegistered) + "&job=main";
    schedule.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forgejo-Signature", sign("")}};
    schedule.scheduledJob = "main";
    schedule.scheduledProject = kRegistered;
    schedule.auth = required({{"X-Forgejo-Signature", true}}, true);
    rows.push_back(schedule);
    // Running this row closes the breaker, and that reset is what fills lastReset for the check at
    // the end. The delivery is then scheduled as usual.
    rows.push_back(withHeaders("breaker closed again", {{"X-Forgejo-Signature", sig}}, 202, scheduledAnswer(),
                               required({{"X-Forgejo-Signature", true}}, true), "main"));
  }

  std::set<std::string> sentCredentials;
  for (const auto& row : rows) runRow(row, sentCredentials);

  ASSERT_TRUE(lastReset);
  // The project was refused twice but is listed once, and acme/shared, turned away by the full
  // queue, is not listed.
  EXPECT_THAT(lastReset->ReplayedProjects, ::testing::ElementsAre(kRegistered));
}

// Forgejo's form delivery of push-branch.json, every header as Forgejo sends it, under a delivery id of ours.
struct FormDelivery {
  std::string payload;  // the JSON that was signed
  std::string body;     // payload=<the JSON, url-encoded>
  HeaderList headers;
};

// Reads the recorded headers, the payload they were signed over and the form body from the
// fixtures. Only the headers whose names end in "-Delivery" get the new id; the recorded
// signatures stay valid because they cover the payload and not the headers.
FormDelivery forgejoFormDelivery(const std::string& deliveryID) {
  const auto read = [](const std::string& name) {
    std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/forgejo/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const Json recorded = Json::parse(read("form/push-branch.headers.json"));
  FormDelivery delivery{read(recorded["payload"].get<std::string>()), read("form/push-branch.form"), {}};
  for (const auto& [name, value] : recorded["headers"].items()) {
    // The same id comes under several header names, and all of them have to change together, since
    // any one of them can mark the delivery as a repeat.
    const bool isID = name.ends_with("-Delivery");
    delivery.headers.emplace_back(name, isID ? deliveryID : value.get<std::string>());
  }
  // The recorded signatures were made with this secret, so changing kTokenTwo without recording
  // again would make them fail.
  EXPECT_EQ(recorded["secret"], kTokenTwo);
  return delivery;
}

TEST_F(WebhookIntakeTest, FormDeliveriesAreVerifiedOverTheirPayload) {
  std::set<std::string> sentCredentials;
  // Each send in this test has an id of its own. Reusing one that was accepted would bring the
  // duplicate answer instead of the result being tested.
  const FormDelivery sent = forgejoFormDelivery("7d1c5a0e-0001-4000-8000-000000000001");
  ASSERT_FALSE(sent.body.empty());
  ASSERT_EQ(sent.body.find('{'), std::string::npos) << "the form body carries the JSON escaped";

  Row row;
  row.name = "Forgejo's form delivery as it sends it";
  row.query = "job=main";
  row.body = sent.body;
  row.headers = sent.headers;
  row.status = 202;
  row.answer = scheduledAnswer();
  row.scheduledJob = "main";
  row.scheduledProject = kRegistered;
  row.auth = required({{"X-Forgejo-Signature", true}}, true);
  row.logMessage = "received Forgejo event";
  runRow(row, sentCredentials);

  // The signature covers the payload, not how it was escaped.
  row.name = "the same payload escaped otherwise";
  row.headers = forgejoFormDelivery("7d1c5a0e-0001-4000-8000-000000000002").headers;
  row.body = sent.body;
  // A slash may stand unescaped in a form value, so the decoded payload stays the same. Each pass
  // removes one escape and adds none, so the loop ends.
  for (std::size_t at; (at = row.body.find("%2F")) != std::string::npos;) row.body.replace(at, 3, "/");
  // Hex digits of an escape may be in either case. The search is for the upper-case form only, so
  // replaced places are not found again.
  for (std::size_t at; (at = row.body.find("%7B")) != std::string::npos;) row.body.replace(at, 3, "%7b");
  ASSERT_NE(row.body, sent.body);
  runRow(row, sentCredentials);

  // One changed byte of the payload: every signature Forgejo sent fails.
  const std::string after = "ef98532add3b2feb7a137426bba1248724367df5";
  // Without this check a changed fixture would pass unnoticed into the replace below, which needs
  // a valid position.
  ASSERT_NE(sent.body.find(after), std::string::npos);
  row.name = "a tampered payload";
  row.headers = forgejoFormDelivery("7d1c5a0e-0001-4000-8000-000000000003").headers;
  row.body = sent.body;
  // Only the last character differs, 5 becoming 6, so the payload stays valid JSON of the same
  // length and the signature is the sole reason for refusal.
  row.body.replace(row.body.find(after), after.size(), "ef98532add3b2feb7a137426bba1248724367df6");
  row.status = 401;
  row.answer = errorAnswer("unauthorized");
  row.scheduledJob = row.scheduledProject = "";
  // All three signature headers of the recorded delivery are tried and listed, each failing.
  row.auth = required({{"X-Forgejo-Signature", false}, {"X-Gitea-Signature", false}, {"X-Hub-Signature-256", false}},
                      false);
  row.logMessage = "webhook rejected: authentication failed";
  runRow(row, sentCredentials);

  row.name = "a payload field put in front of the signed one";
  row.headers = forgejoFormDelivery("7d1c5a0e-0001-4000-8000-000000000004").headers;
  // The added field comes first, so it is the one that is read: the answer is that of a tag push,
  // not of the signed branch push behind it.
  row.body = "payload=" + formEncode(fixture("push-tag.json")) + "&" + sent.body;
  row.answer = Json{{"message", "event ignored"}, {"reason", "not a branch push"}};
  row.status = 200;
  row.auth = noAuthLog();
  row.logMessage = "ignoring Forgejo webhook event";
  runRow(row, sentCredentials);
  Json pushed = Json::parse(sent.payload);
  // Now the field in front is a branch push for another project. The recorded signatures do not
  // cover it, so it is refused; the genuine payload further back must not lend it its signature.
  pushed["repository"]["full_name"] = "acme/shared";
  row.body = "payload=" + formEncode(pushed.dump()) + "&" + sent.body;
  row.status = 401;
  row.answer = errorAnswer("unauthorized");
  row.auth = required({{"X-Forgejo-Signature", false}, {"X-Gitea-Signature", false}, {"X-Hub-Signature-256", false}},
                      false);
  // "open" also has acme/shared and asks for no credentials, so without the filter it would take
  // this delivery and hide the failed check.
  row.query = "job=main";
  row.logMessage = "webhook rejected: authentication failed";
  runRow(row, sentCredentials);
}

// Goes through the life of a delivery id: remembered once an authenticated delivery is taken, not
// by refused ones, kept over a restart and dropped after a day. The steps share one database, so
// an id used in one step is known in all later ones.
TEST_F(WebhookIntakeTest, ReplayedDeliveriesAreIgnored) {
  exec("INSERT INTO projects (job_name, full_name, status) VALUES ('main', 'platform/backend/billing-api', 'completed')");
  std::set<std::string> sentCredentials;
  const std::string push = fixture("push-branch.json");
  const Json duplicate{{"message", "duplicate delivery ignored"}};
  const AuthLog signedOK = required({{"X-Forgejo-Signature", true}}, true);

  // Describes a delivery that is taken and scheduled. The query and the answer are built before
  // job and project are moved into the row, and the order of those lines must stay so.
  const auto scheduledRow = [](std::string name, std::string path, std::string body, HeaderList headers, AuthLog auth,
                               std::string project = kRegistered, std::string job = "main") {
    Row row;
    row.name = std::move(name);
    row.path = std::move(path);
    row.query = "job=" + job;
    row.body = std::move(body);
    row.headers = std::move(headers);
    row.status = 202;
    row.answer = scheduledAnswer(project);
    row.scheduledJob = std::move(job);
    row.scheduledProject = std::move(project);
    row.auth = std::move(auth);
    return row;
  };
  // Turns a row into its repeat: same request, but 200, nothing scheduled and no wake-up. The
  // expected authentication is left as it was, because a repeat is still verified before it is
  // called a duplicate.
  const auto replayOf = [&](Row row) {
    row.name += ", sent again";
    row.status = 200;
    row.answer = duplicate;
    row.scheduledJob = row.scheduledProject = "";
    row.logMessage = "duplicate webhook delivery ignored";
    return row;
  };
  const std::string formID = "7d1c5a0e-0002-4000-8000-000000000001";
  const FormDelivery form = forgejoFormDelivery(formID);
  Row forgejo = scheduledRow("Forgejo's form delivery", "/webhook/v1/forgejo", form.body, form.headers, signedOK);
  // The id becomes known here; the two repeats below and the checks after the restart build on
  // this first delivery.
  runRow(forgejo, sentCredentials);
  runRow(replayOf(forgejo), sentCredentials);
  // The id counts under any of the names it comes with, on any route.
  runRow(replayOf(scheduledRow("its JSON under GitHub's id header alone", "/webhook/v1/forgejo", push,
                               {{"X-Forgejo-Event", "push"}, {"X-GitHub-Delivery", formID},
                                {"X-Forgejo-Signature", sign(push)}},
                               signedOK)),
         sentCredentials);

  const std::string glPush = forgeFixture("gitlab", "push-branch.json");
  const std::string ghPush = forgeFixture("github", "push-branch.json");
  // One row for each further header an id can come in, plus a very long id. Each is sent twice, so
  // it must first be taken and then be recognised, which also shows that the id is read on each of
  // the three routes.
  const std::vector<Row> forges = {
      scheduledRow("Gitea's id", "/webhook/v1/forgejo", push,
                   {{"X-Gitea-Event", "push"}, {"X-Gitea-Delivery", "gitea-1"}, {"X-Gitea-Signature", sign(push)}},
                   required({{"X-Gitea-Signature", true}}, true)),
      scheduledRow("GitLab's id", "/webhook/v1/gitlab", glPush,
                   {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Event-UUID", "gitlab-1"}, {"X-Gitlab-Token", kTokenOne}},
                   required({{"X-Gitlab-Token", true}}, true)),
      scheduledRow("GitHub's id", "/webhook/v1/github", ghPush,
                   {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "github-1"},
                    {"X-Hub-Signature-256", "sha256=" + sign(ghPush)}},
                   required({{"X-Hub-Signature-256", true}}, true)),
      scheduledRow("an id of 1000 bytes", "/webhook/v1/forgejo", push,
                   {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Delivery", std::string(1000, 'i')},
                    {"X-Forgejo-Signature", sign(push)}},
                   signedOK),
  };
  for (const Row& row : forges) {
    runRow(row, sentCredentials);
    runRow(replayOf(row), sentCredentials);
  }

  // A sender without the credentials cannot make an id count as seen before the real delivery comes.
  {
    // Signed with a token the service does not know and carrying the id of the genuine delivery
    // that follows. The refusal must leave the id unused, or the genuine one would be called a
    // duplicate.
    Row forged = scheduledRow("a forged delivery with the next id", "/webhook/v1/forgejo", push,
                              {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Delivery", "next-1"},
                               {"X-Forgejo-Signature", sign(push, "guessed")}},
                              required({{"X-Forgejo-Signature", false}}, false));
    forged.status = 401;
    forged.answer = errorAnswer("unauthorized");
    forged.scheduledJob = forged.scheduledProject = "";
    runRow(forged, sentCredentials);
    runRow(scheduledRow("the real delivery with that id", "/webhook/v1/forgejo", push,
                        {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Delivery", "next-1"},
                         {"X-Forgejo-Signature", sign(push)}},
                        signedOK),
           sentCredentials);
  }

  // A job without authentication takes what anyone sends; its deliveries are not remembered.
  {
    Json body = Json::parse(push);
    body["repository"]["full_name"] = "acme/open-only";
    Row open = scheduledRow("a delivery to a job without authentication", "/webhook/v1/forgejo", body.dump(),
                            {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Delivery", "open-1"}}, notRequired(),
                            "acme/open-only", "open");
    // Sent twice with the same id and scheduled both times. runRow resets the status in between,
    // so the second scheduling is really seen.
    runRow(open, sentCredentials);
    runRow(open, sentCredentials);
  }

  // The schedule call carries no delivery id of its own and is never taken for a repeat.
  {
    Row schedule;
    schedule.name = "a schedule call with a delivery id";
    schedule.path = "/webhook/v1/schedule";
    schedule.query = "project=" + formEncode(kRegistered) + "&job=main";
    // The id header is present but has no effect on this route: both calls schedule the project.
    schedule.headers = {{"X-Forgejo-Delivery", "schedule-1"}, {"X-Forgejo-Signature", sign("")}};
    schedule.status = 200;
    schedule.scheduledJob = "main";
    schedule.scheduledProject = kRegistered;
    schedule.auth = signedOK;
    runRow(schedule, sentCredentials);
    runRow(schedule, sentCredentials);
  }

  // A delivery that was not taken forgets its id: the forge's retry goes through.
  {
    Json body = Json::parse(push);
    body["repository"]["full_name"] = "acme/shared";
    // Occupies the only place in the replay queue, through "open" and without an id, so that the
    // next delivery finds it full.
    Row fill = scheduledRow("breaker open: the replay queue takes its one project", "/webhook/v1/forgejo", body.dump(),
                            {{"X-Forgejo-Event", "push"}}, notRequired(), "acme/shared", "open");
    fill.status = 202;
    fill.answer = Json{{"project", "acme/shared"}, {"queued", "true"}};
    fill.scheduledJob = fill.scheduledProject = "";
    fill.breakerOpen = true;
    runRow(fill, sentCredentials);
    // Verified and then turned away with 503. Its id must not stay behind as seen, because the
    // delivery had no effect.
    Row retried = scheduledRow("breaker open, queue full", "/webhook/v1/forgejo", push,
                               {{"X-Forgejo-Event", "push"}, {"X-Forgejo-Delivery", "retry-1"},
                                {"X-Forgejo-Signature", sign(push)}},
                               signedOK);
    retried.status = 503;
    retried.answer = Json{{"error", "replay queue full"}, {"project", kRegistered}};
    retried.scheduledJob = retried.scheduledProject = "";
    retried.breakerOpen = true;
    runRow(retried, sentCredentials);
    // Same headers and therefore the same id. Running this row closes the breaker first, and the
    // delivery is now scheduled instead of being called a duplicate.
    runRow(scheduledRow("the forge's retry once the breaker is closed", "/webhook/v1/forgejo", push,
                        retried.headers, signedOK),
           sentCredentials);
  }

  // The memory outlives a restart.
  server->Close();
  // Joins the serving thread, so no request is still using the store when it is closed on the next
  // line.
  serving = {};
  ASSERT_TRUE(store->Close());
  auto reopened = statestore::SQLiteStore::Open(dir.File("renovate.db"), logger);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  store = std::move(*reopened);
  // The old handler was bound to the previous store, so it has to be replaced before the server
  // takes requests again. The routes need no change, as they look the handler up on each call.
  handler = std::make_unique<Handler>(*store, logger, kBodyLimit, clock);
  handler->SetResilience(manager.get());
  handler->SetOnScheduled([this] { ++wakes; });
  // The new server gets a port of its own; runRow asks for it each time, so the rows need not
  // know.
  server = std::make_unique<http::HttpServer>(
      http::accessLogMiddleware(logger, http::csrfMiddleware(logger, router.AsHandler())), serverOptions());
  ASSERT_TRUE(server->Listen());
  serving = std::jthread([this] { (void)server->Serve(); });
  // Neither the handler nor the store object that saw the first delivery exists any more, so the
  // id must have come from the database file.
  runRow(replayOf(forgejo), sentCredentials);

  // A day later the id is forgotten.
  clock.Advance(std::chrono::hours(24));
  // Exactly 24 hours after the first delivery the id still counts, as the clock has stood still
  // since then. One second more and it is gone; the repeat sent in between does not extend the
  // time.
  runRow(replayOf(forgejo), sentCredentials);
  clock.Advance(std::chrono::seconds(1));
  runRow(forgejo, sentCredentials);
}

// One forge's route, its fixtures and how a delivery to it is authenticated for the job "main".
struct ForgeRoute {
  std::string forge;  // as log lines name it
  std::string fixtures;
  std::string path;
  std::string eventHeader;
  std::string credentialHeader;
  // Makes the credential for a given body. Forgejo and GitHub sign the body, the latter with a
  // prefix, while GitLab sends the token itself and ignores the body.
  std::string (*credential)(const std::string& body);
};

const ForgeRoute kForgejoRoute{"Forgejo", "forgejo", "/webhook/v1/forgejo", "X-Forgejo-Event", "X-Forgejo-Signature",
                               [](const std::string& body) { return sign(body); }};
const ForgeRoute kGitLabRoute{"GitLab", "gitlab", "/webhook/v1/gitlab", "X-Gitlab-Event", "X-Gitlab-Token",
                              [](const std::string&) { return kTokenTwo; }};
const ForgeRoute kGitHubRoute{"GitHub", "github", "/webhook/v1/github", "X-GitHub-Event", "X-Hub-Signature-256",
                              [](const std::string& body) { return "sha256=" + sign(body); }};

// First runs the captured deliveries of all three forges through one loop, then a table of altered
// GitLab and GitHub input. Both parts use the job filter "main", so a refusal cannot be covered up
// by a job without authentication.
TEST_F(WebhookIntakeTest, EveryForgeDeliveryAndTheNewRoutesBadInput) {
  exec("INSERT INTO projects (job_name, full_name, status) VALUES ('main', 'platform/backend/billing-api', 'completed')");
  std::set<std::string> sentCredentials;
  // Counts the results recorded so far in this test. A row has passed if the count is the same
  // before and after it, which works because a fatal failure in runRow leaves only runRow and the
  // loop goes on.
  const auto failuresSoFar = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };

  // Every captured delivery of each forge, authenticated for "main", as that forge's fixture index says.
  for (const ForgeRoute& route : {kForgejoRoute, kGitLabRoute, kGitHubRoute}) {
    const Json cases = Json::parse(forgeFixture(route.fixtures, "cases.json"));
    int passed = 0;
    int total = 0;
    for (const auto& c : cases["cases"]) {
      Row row;
      row.name = route.forge + " " + c["file"].get<std::string>();
      row.path = route.path;
      row.query = "job=main";
      row.body = forgeFixture(route.fixtures, c["file"].get<std::string>());
      // The index stores the event under the forge's own header name, so the same string serves as
      // key here and as header below.
      const std::string event = c[route.eventHeader].get<std::string>();
      row.headers = {{route.eventHeader, event}, {route.credentialHeader, route.credential(row.body)}};
      row.status = c["status"].get<int>();
      row.answer = c["answer"];
      if (c["schedulesProject"].get<bool>()) {
        row.scheduledJob = "main";
        row.scheduledProject = cases["registeredProject"].get<std::string>();
        row.auth = required({{route.credentialHeader, true}}, true);
        row.logMessage = "received " + route.forge + " event";
      } else if (event == "ping") {
        // A ping is also answered with 200, so its case has to come before the general one for
        // status 200, which expects the line for ignored events.
        row.logMessage = "received GitHub ping";
      } else if (row.status == 200) {
        row.logMessage = "ignoring " + route.forge + " webhook event";
      } else {
        row.logMessage = "webhook rejected: project not discovered";
      }
      const auto before = failuresSoFar();
      runRow(row, sentCredentials);
      ++total;
      if (failuresSoFar() == before) ++passed;
    }
    std::cout << route.forge << ": " << passed << "/" << total << " fixture cases passed\n";
    EXPECT_EQ(passed, total) << route.forge;
  }

  // Input that only the new routes see: each answered, and only the valid ones schedule anything.
  const std::string glPush = forgeFixture("gitlab", "push-branch.json");
  const std::string ghPush = forgeFixture("github", "push-branch.json");
  const Json undecodable = errorAnswer("failed to decode payload");
  const Json unauthorized = errorAnswer("unauthorized");
  // Adds no credential by itself and leaves auth at "nothing logged". Rows in which a job checks
  // the token have to set auth themselves.
  const auto glRow = [&](std::string name, std::string event, std::string body, int status, Json answer,
                         std::string logMessage, HeaderList credentials) {
    Row row;
    row.name = "GitLab: " + std::move(name);
    row.path = kGitLabRoute.path;
    row.query = "job=main";
    if (!event.empty()) row.headers.emplace_back("X-Gitlab-Event", std::move(event));
    for (auto& c : credentials) row.headers.push_back(std::move(c));
    row.body = std::move(body);
    row.status = status;
    row.answer = std::move(answer);
    row.logMessage = std::move(logMessage);
    return row;
  };
  // The body is signed before it is moved into the row. With signedBody false no signature header
  // is added, and the caller supplies a wrong one or none.
  const auto ghRow = [&](std::string name, std::string event, std::string body, int status, Json answer,
                         std::string logMessage, bool signedBody = true) {
    Row row;
    row.name = "GitHub: " + std::move(name);
    row.path = kGitHubRoute.path;
    row.query = "job=main";
    if (!event.empty()) row.headers.emplace_back("X-GitHub-Event", std::move(event));
    if (signedBody) row.headers.emplace_back("X-Hub-Signature-256", "sha256=" + sign(body));
    row.body = std::move(body);
    row.status = status;
    row.answer = std::move(answer);
    row.logMessage = std::move(logMessage);
    return row;
  };
  const HeaderList goodToken{{"X-Gitlab-Token", kTokenOne}};
  std::vector<Row> rows;

  {
    Row row = glRow("a nested-group repository", "Push Hook", "", 202,
                    scheduledAnswer("platform/backend/billing-api"), "received GitLab event", goodToken);
    Json body = Json::parse(glPush);
    // The body can be changed after the credentials were chosen, because GitLab's token does not
    // depend on it. The name has two slashes and must be matched as a whole.
    body["project"]["path_with_namespace"] = "platform/backend/billing-api";
    row.body = body.dump();
    row.scheduledJob = "main";
    row.scheduledProject = "platform/backend/billing-api";
    row.auth = required({{"X-Gitlab-Token", true}}, true);
    rows.push_back(row);
  }
  {
    // Same length as the real token and different only in the last character, so neither a length
    // check nor a comparison of the beginning would be enough to refuse it.
    Row row = glRow("wrong token", "Push Hook", glPush, 401, unauthorized, "webhook rejected: authentication failed",
                    {{"X-Gitlab-Token", kTokenTwo.substr(0, kTokenTwo.size() - 1) + "0"}});
    row.auth = required({{"X-Gitlab-Token", false}}, false);
    rows.push_back(row);
  }
  {
    Row row = glRow("no token for a job that demands one", "Push Hook", glPush, 401, unauthorized,
                    "webhook rejected: authentication failed", {});
    row.auth = required({}, false);
    rows.push_back(row);
  }
  // The token is valid and an event header is present, but under Forgejo's name; each route reads
  // its own.
  rows.push_back(glRow("missing event header, Forgejo's does not count", "", glPush, 400,
                       errorAnswer("missing X-Gitlab-Event header"), "webhook rejected: missing X-Gitlab-Event header",
                       {{"X-Forgejo-Event", "push"}, {"X-Gitlab-Token", kTokenOne}}));
  rows.push_back(glRow("a body that is not JSON", "Push Hook", "ref=refs/heads/main", 400, undecodable,
                       "failed to decode GitLab webhook payload", goodToken));
  rows.push_back(glRow("a body over the limit", "Push Hook", glPush + std::string(kBodyLimit + 1 - glPush.size(), ' '),
                       413, errorAnswer("request body too large"), "webhook rejected: request body too large",
                       goodToken));
  // GitLab calls this event "Push Hook". The name "push" counts as an unsupported event and is
  // ignored with 200, not refused.
  rows.push_back(glRow("Forgejo's event names are not GitLab's", "push", glPush, 200,
                       Json{{"message", "event ignored"}, {"reason", "unsupported event type: push"}},
                       "ignoring GitLab webhook event", goodToken));
  {
    Json body = Json::parse(forgeFixture("gitlab", "mr-renovate-updated-rebase-ticked.json"));
    body["object_attributes"]["description"] = 7;
    rows.push_back(glRow("a number where the description goes", "Merge Request Hook", body.dump(), 400, undecodable,
                         "failed to decode GitLab webhook payload", goodToken));
    // Taken out of the same document after the row above was made. A missing object is no decoding
    // error, unlike a wrong type inside it, and leads to an ignored event.
    body.erase("object_attributes");
    rows.push_back(glRow("a merge request hook without its attributes", "Merge Request Hook", body.dump(), 200,
                         Json{{"message", "event ignored"}, {"reason", "no pull request in payload"}},
                         "ignoring GitLab webhook event", goodToken));
    body = Json::parse(forgeFixture("gitlab", "mr-human-updated-ticked.json"));
    // Only the state is changed from the captured update. That is enough for the delivery to be
    // taken and the project scheduled.
    body["object_attributes"]["state"] = "merged";
    Row merged = glRow("a human merge request in state merged", "Merge Request Hook", body.dump(), 202,
                       scheduledAnswer(), "received GitLab event", goodToken);
    merged.scheduledJob = "main";
    merged.scheduledProject = kRegistered;
    merged.auth = required({{"X-Gitlab-Token", true}}, true);
    rows.push_back(merged);
    body = Json::parse(forgeFixture("gitlab", "issue-dashboard-updated-ticked.json"));
    // Null decodes like a missing text, so the event is ignored for having no body, while the
    // number above was an error.
    body["object_attributes"]["description"] = nullptr;
    rows.push_back(glRow("an issue without a description", "Issue Hook", body.dump(), 200,
                         Json{{"message", "event ignored"}, {"reason", "no issue body"}},
                         "ignoring GitLab webhook event", goodToken));
  }

  {
    Row row = ghRow("signature of another body", "push", ghPush, 401, unauthorized,
                    "webhook rejected: authentication failed", false);
    // Added by hand because the helper would have signed the right body. The signature itself is
    // well made, just over the tag push.
    row.headers.emplace_back("X-Hub-Signature-256", "sha256=" + sign(forgeFixture("github", "push-tag.json")));
    row.auth = required({{"X-Hub-Signature-256", false}}, false);
    rows.push_back(row);
    // Reuses the row above with its 401 and its failed method; only the name and the headers
    // change.
    row.name = "GitHub: upper-case hex is not the signature";
    std::string upper = sign(ghPush);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    row.headers = {{"X-GitHub-Event", "push"}, {"X-Hub-Signature-256", "sha256=" + upper}};
    rows.push_back(row);
  }
  rows.push_back(ghRow("missing event header", "", ghPush, 400, errorAnswer("missing X-GitHub-Event header"),
                       "webhook rejected: missing X-GitHub-Event header"));
  // The signature over this body is valid, so the refusal is down to the content alone.
  rows.push_back(ghRow("a body that is not JSON", "push", "<xml/>", 400, undecodable,
                       "failed to decode GitHub webhook payload"));
  rows.push_back(ghRow("a body over the limit", "push", ghPush + std::string(kBodyLimit + 1 - ghPush.size(), ' '), 413,
                       errorAnswer("request body too large"), "webhook rejected: request body too large"));
  rows.push_back(ghRow("event names compare exactly", "Push", ghPush, 200,
                       Json{{"message", "event ignored"}, {"reason", "unsupported event type: Push"}},
                       "ignoring GitHub webhook event"));
  {
    Row row = ghRow("ping needs no credentials and no job", "ping", forgeFixture("github", "ping.json"), 200,
                    Json{{"message", "pong"}}, "received GitHub ping", false);
    // Names a job that does not exist and sends no signature: the ping is answered before jobs and
    // credentials come into play.
    row.query = "job=nosuch";
    rows.push_back(row);
  }
  {
    // GitHub signs the body as sent, also in the form encoding.
    Row row = ghRow("form content type, signed over the form body", "push", "payload=" + formEncode(ghPush), 202,
                    scheduledAnswer(), "received GitHub event");
    // The helper signed the escaped form, which is right for GitHub. The same way of signing is
    // refused on the Forgejo route.
    row.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    row.scheduledJob = "main";
    row.scheduledProject = kRegistered;
    row.auth = required({{"X-Hub-Signature-256", true}}, true);
    rows.push_back(row);
  }
  {
    Json body = Json::parse(forgeFixture("github", "pr-merged-any-body.json"));
    body["pull_request"]["merged"] = "yes";
    rows.push_back(ghRow("a string where merged goes", "pull_request", body.dump(), 400, undecodable,
                         "failed to decode GitHub webhook payload"));
  }

  for (const auto& row : rows) runRow(row, sentCredentials);
}

// Records each job whose discovery a delivery asked for; the answer it gives is set by the test.
class RecordingDiscovery final : public DiscoveryStarter {
 public:
  // Called on a server thread while the test thread collects with Take, so the list is guarded by
  // the mutex.
  Result<DiscoveryStart> RequestDiscovery(const Context&, std::string_view job) override {
    std::lock_guard lock(mu_);
    jobs_.emplace_back(job);
    return answer;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands over the list and leaves an empty one, so each row sees just the requests it caused.
    return std::exchange(jobs_, {});
  }
  // Set by the test before a request is sent, not while one is running.
  DiscoveryStart answer = DiscoveryStart::Started;

 private:
  std::mutex mu_;
  std::vector<std::string> jobs_;
};

// A repository created on Forgejo, Gitea or GitHub is no project of any job yet: the delivery, authenticated as
// any other, starts the discovery of the job that takes it, once, and schedules nothing itself.
TEST_F(WebhookIntakeTest, ARepositoryCreatedStartsOneDiscoveryOfItsJob) {
  // The handler keeps only a pointer to this local object, so it must be unset before the test
  // body ends; the last case below does that.
  RecordingDiscovery discoveries;
  handler->SetDiscovery(&discoveries);
  std::set<std::string> sentCredentials;
  const std::string forgejo = fixture("repository-created.json");
  const std::string github = forgeFixture("github", "repository-created.json");
  const std::string created = "acme/new-service";
  // The members are in the order the service writes them, as the comparison in runRow is sensitive
  // to it.
  const auto answer = [&](std::string_view message, std::string_view job) {
    return Json{{"message", message}, {"job", job}, {"repository", created}};
  };
  struct Case {
    Row row;
    std::vector<std::string> discovered;
    DiscoveryStart reply = DiscoveryStart::Started;
  };
  std::vector<Case> cases;
  // Leaves the scheduled job and project empty, so runRow also checks that the delivery changed no
  // project status and woke no dispatcher.
  const auto add = [&](std::string name, std::string path, std::string query, HeaderList headers, std::string body,
                       int status, Json expected, std::string logMessage, AuthLog auth,
                       std::vector<std::string> discovered, DiscoveryStart reply = DiscoveryStart::Started) {
    Row row;
    row.name = std::move(name);
    row.path = std::move(path);
    row.query = std::move(query);
    row.headers = std::move(headers);
    row.body = std::move(body);
    row.status = status;
    row.answer = std::move(expected);
    row.logMessage = std::move(logMessage);
    row.auth = std::move(auth);
    cases.push_back({std::move(row), std::move(discovered), reply});
  };
  const std::string forgejoPath = "/webhook/v1/forgejo";
  const std::string githubPath = "/webhook/v1/github";
  add("Forgejo, signed for the job", forgejoPath, "job=main",
      {{"X-Forgejo-Event", "repository"}, {"X-Forgejo-Signature", sign(forgejo)}}, forgejo, 202,
      answer("discovery started", "main"), "discovery requested for created repository",
      required({{"X-Forgejo-Signature", true}}, true), {"main"});
  add("Gitea's header alone", forgejoPath, "job=main",
      {{"X-Gitea-Event", "repository"}, {"X-Gitea-Signature", sign(forgejo)}}, forgejo, 202,
      answer("discovery started", "main"), "received Forgejo event", required({{"X-Gitea-Signature", true}}, true),
      {"main"});
  add("GitHub, signed for the job", githubPath, "job=main",
      {{"X-GitHub-Event", "repository"}, {"X-Hub-Signature-256", "sha256=" + sign(github)}}, github, 202,
      answer("discovery started", "main"), "received GitHub event", required({{"X-Hub-Signature-256", true}}, true),
      {"main"});
  // Sends the same delivery as the case before. It carries no delivery id, so it is not taken for
  // a repeat, and the different answer comes from the Queued reply alone.
  add("a discovery under way takes one more after it", githubPath, "job=main",
      {{"X-GitHub-Event", "repository"}, {"X-Hub-Signature-256", "sha256=" + sign(github)}}, github, 202,
      answer("discovery queued", "main"), "discovery requested for created repository",
      required({{"X-Hub-Signature-256", true}}, true), {"main"}, DiscoveryStart::Queued);
  // The signature is over the body plus one blank, so it is well formed but wrong, and the job
  // must not be asked for a discovery.
  add("a wrong signature starts nothing", forgejoPath, "job=main",
      {{"X-Forgejo-Event", "repository"}, {"X-Forgejo-Signature", sign(forgejo + " ")}}, forgejo, 401,
      errorAnswer("unauthorized"), "webhook rejected: authentication failed",
      required({{"X-Forgejo-Signature", false}}, false), {});
  // "main" comes first and refuses for want of credentials, then "open" takes it. The expected
  // list has one entry: a job that refused is not discovered as well.
  add("no job named: the first that takes it, one without authentication", forgejoPath, "",
      {{"X-Forgejo-Event", "repository"}}, forgejo, 202, answer("discovery started", "open"),
      "discovery requested for created repository", notRequired(), {"open"});
  add("a job with webhooks off", forgejoPath, "job=off", {{"X-Forgejo-Event", "repository"}}, forgejo, 400,
      errorAnswer("webhooks are not enabled on the matched job; set webhook_enabled=1 in the database or enable via "
                  "the UI"),
      "webhook rejected: webhooks disabled on matched job", noAuthLog(), {});
  {
    Json deleted = Json::parse(forgejo);
    // Only the action differs from the captured delivery. The changed document is signed anew, so
    // the answer does not hang on a bad signature.
    deleted["action"] = "deleted";
    add("a deleted repository is left to the next discovery", forgejoPath, "job=main",
        {{"X-Forgejo-Event", "repository"}, {"X-Forgejo-Signature", sign(deleted.dump())}}, deleted.dump(), 200,
        Json{{"message", "event ignored"}, {"reason", "repository action is not created"}},
        "ignoring Forgejo webhook event", noAuthLog(), {});
  }
  for (const auto& c : cases) {
    discoveries.answer = c.reply;
    runRow(c.row, sentCredentials);
    // Checks both the job and the number of requests; an empty list means that no discovery was
    // asked for.
    EXPECT_EQ(discoveries.Take(), c.discovered) << c.row.name;
  }

  // Without a discovery to start, the intake says so.
  handler->SetDiscovery(nullptr);
  Row row;
  row.name = "no discovery";
  row.query = "job=open";
  row.headers = {{"X-Forgejo-Event", "repository"}};
  row.body = forgejo;
  // The event is valid and "open" would take it, so the only thing lacking is the discovery: the
  // answer is 503 and not a success that starts nothing.
  row.status = 503;
  row.answer = errorAnswer("discovery not available");
  row.auth = notRequired();
  runRow(row, sentCredentials);
}

}  // namespace
}  // namespace brasklet::webhook
