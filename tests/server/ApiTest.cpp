// The server's routes and the JSON API over real loopback HTTP against a real store file, a real resilience
// manager and metrics recorder. The discovery agent and (here) the executor are recording stand-ins; the
// executor's live-log and cancel paths run against the Engine in LiveLogTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "http/HostCheck.h"
#include "http/Http.h"
#include "server/JobList.h"
#include "cmd/brasklet/ResilienceAPIAdapter.h"
#include "server/ServerTestSupport.h"
#include "support/ManualClock.h"

namespace brasklet::server {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;
using brasklet::testing::HttpResponse;
using testing::execSQL;
using testing::FakeDiscovery;
using testing::FakeExecutor;
using testing::linesWithMsg;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The same value goes to the Server constructor and into the body tests, which pad a request to
// exactly 4096 bytes and announce 4097 in another. Changing it moves both sides together.
constexpr std::int64_t kBodyLimit = 4096;

// Each test gets a fresh store file in its own temporary directory. The server is not started in
// SetUp: a test first seeds rows, fakes and replays, then calls start(), and only after that
// call(), which needs the bound port. Checks on the result go through HTTP, the store, the fakes
// or the captured log lines.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath_ = (dir_.Path() / "state.db").string();
    // The store logs into a sink of its own, so its lines never reach sink_, where tests count
    // lines by message and would be thrown off by extra ones.
    auto opened = statestore::SQLiteStore::Open(dbPath_, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    // A newly created store file already holds a job named "default". Many tests add projects to
    // it without inserting a job, so its absence has to fail here rather than later in a less
    // clear place.
    auto job = store_->GetRenovateJob(ctx_, "default");
    ASSERT_TRUE(job);
    job_ = *job;
    auto recorder = metrics::Recorder::New(metrics::ModeAll);
    ASSERT_TRUE(recorder);
    recorder_ = std::move(*recorder);
  }

  // The server was handed a reference to the store, so it has to be gone before the store closes.
  // Swapping the two resets would leave a running server with a destroyed store.
  void TearDown() override {
    server_.reset();
    store_.reset();
  }

  // Starts the server; `configure` runs before Start.
  void start(const std::function<void(Server&)>& configure = {}) {
    // The schedule callback stands in for a cron parser: "@daily" gives the zero time, any other
    // expression a fixed moment in 2030. Jobs inserted by addJob carry "@daily", so their
    // nextSchedule shows as 0001-01-01T00:00:00Z, while the "default" job shows
    // 2030-01-02T03:04:05Z.
    server_ = std::make_unique<Server>(
        *store_, &discovery_,
        [](std::string_view expr) { return expr == "@daily" ? kZeroTime : *ParseRFC3339("2030-01-02T03:04:05Z"); },
        &executor_, Logger(sink_, LogLevel::Debug), "v0.8.0", kBodyLimit);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The port really bound is read back through Port() once the server runs.
    server_->SetListenAddress("127.0.0.1", "0");
    // This directory is never created, so the UI routes are off and "/" answers 404. A test that
    // wants the UI sets another directory in its configure function, which runs later and
    // therefore wins.
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    // The exit function is replaced so that a listener error shows up as a test failure instead of
    // ending the test process.
    server_->SetExitFunc([](int status) { FAIL() << "listener failed with exit status " << status; });
    // A configure function replaces the default wiring, it does not add to it. A test that passes
    // one and still needs the breaker or metrics routes has to call SetResilience and SetMetrics
    // itself; otherwise those routes answer 501.
    if (configure) {
      configure(*server_);
    } else {
      server_->SetResilience(&resilienceAPI_);
      server_->SetMetrics(recorder_.get());
    }
    server_->Start();
    // An ASSERT in a helper leaves only the helper, so the test body goes on after a failed start.
    // The failure is recorded all the same.
    ASSERT_GT(server_->Port(), 0);
  }

  // Sends one request and returns the answer. If no answer could be read, the failure is recorded
  // with method and target and an empty HttpResponse comes back, so a caller can go on comparing
  // fields without testing for a missing value. It needs a started server.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    Headers headers = {}) {
    auto r = HttpDo(server_->Port(), method, target, std::move(headers), body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : HttpResponse{};
  }

  // Reconciles rather than appends: afterwards the job holds exactly these names, and a project
  // left out of the list is removed. The cache test relies on that to drop org/b. New projects
  // start as "scheduled", so a test that needs another state has to set it.
  void addProjects(const std::string& job, const std::vector<std::string>& names) {
    records::RenovateJob j;
    j.Name = job;
    ASSERT_TRUE(store_->ReconcileProjects(ctx_, j, names));
  }

  // Inserts the row straight into the database file instead of going through the store. The name
  // is pasted into the SQL text, so it must not contain a single quote.
  void addJob(const std::string& name) {
    execSQL(dbPath_, "INSERT INTO renovate_jobs (name, schedule) VALUES ('" + name + "', '@daily')");
  }

  // Sets only the status and leaves the other fields of the update at their defaults. The store
  // takes the project before the job, the reverse of this helper's parameters.
  void setStatus(const std::string& job, const std::string& project, const records::RenovateProjectStatus& status) {
    statestore::RenovateStatusUpdate update;
    update.Status = status;
    ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, project, {job}, update));
  }

  // Reads the status from the store, not from the API, so a route's effect is checked
  // independently of its answer. An unknown project gives an empty string, which equals no state
  // name and makes the comparison fail visibly.
  std::string statusOf(const std::string& job, const std::string& project) {
    auto projects = store_->GetProjectsForRenovateJob(ctx_, {job});
    EXPECT_TRUE(projects);
    for (const auto& p : *projects) {
      if (p.Name == project) return p.Status.str();
    }
    return "";
  }

  Context ctx_ = Context::Background();
  // Declared ahead of the store and the server, so the directory is destroyed after them and the
  // database file stays in place while they are in use.
  testing::TempDir dir_;
  std::string dbPath_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  records::RenovateJob job_;
  // Receives the server's log lines from Debug level up. The lower level matters because access
  // lines for health paths are written at debug and would otherwise be missing from the counts.
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  FakeExecutor executor_;
  FakeDiscovery discovery_;
  // The manager has its own sink for the same reason as the store: its lines must not mix with
  // those the tests look for in sink_.
  resilience::Manager manager_{resilience::Config{}, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error)};
  // Built from manager_, so it has to be declared after it. Tests seed and inspect the manager
  // directly while the server reaches the same object through this adapter.
  service::ResilienceAPIAdapter resilienceAPI_{manager_};
  std::unique_ptr<metrics::Recorder> recorder_;
  std::unique_ptr<Server> server_;
};

// One server and one store serve the whole table, so a case sees what earlier cases did. The four
// webhook handlers answer with four different codes, 202, 203, 204 and 200, which shows that each
// path reaches its own handler and not a neighbour's.
TEST_F(Api, EveryRouteAnswersItsMethodsWithTheExpectedStatus) {
  addProjects("default", {"owner/a"});
  // The cancel case needs a project that the store sees as running; for one that is merely
  // scheduled the route answers 500. For the same reason the cancel row stands before the rows
  // that trigger the project.
  setStatus("default", "owner/a", records::ProjectState::Running);
  // Gives the stored-log route something to stream. The live-log row expects 404 even so, because
  // it asks the executor for a container and the fake holds none.
  ASSERT_TRUE(store_->StoreProjectLogs(ctx_, {"default"}, "owner/a", "{\"msg\":\"x\"}\n"));
  start([this](Server& s) {
    s.SetResilience(&resilienceAPI_);
    s.SetMetrics(recorder_.get());
    s.SetWebhook({.forgejo = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(202); },
                  .gitlab = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(203); },
                  .github = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); },
                  .schedule = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); }});
  });
  const std::string job = R"({"renovateJob":"default","project":"owner/a"})";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/healthz", "", 200},
      {"HEAD", "/healthz", "", 200},
      {"POST", "/healthz", "", 405},
      {"GET", "/readyz", "", 200},
      {"POST", "/webhook/v1/forgejo", "{}", 202},
      {"GET", "/webhook/v1/forgejo", "", 405},
      {"POST", "/webhook/v1/schedule", "", 200},
      {"POST", "/webhook/v1/gitlab", "{}", 203},
      {"GET", "/webhook/v1/gitlab", "", 405},
      {"POST", "/webhook/v1/github", "{}", 204},
      {"GET", "/api/v1/version", "", 200},
      {"POST", "/api/v1/version", "", 405},
      {"GET", "/api/v1/image-status", "", 200},
      {"GET", "/api/v1/renovatejobs", "", 200},
      {"HEAD", "/api/v1/renovatejobs", "", 200},
      {"POST", "/api/v1/renovatejobs", "", 405},
      {"POST", "/api/v1/renovate/cancel", job, 200},
      {"GET", "/api/v1/renovate/cancel", "", 405},
      {"POST", "/api/v1/renovate", job, 200},
      {"GET", "/api/v1/renovate", "", 405},
      {"POST", "/api/v1/renovate/all", R"({"renovateJob":"default"})", 200},
      {"GET", "/api/v1/logs?renovate=default&project=owner/a", "", 200},
      {"POST", "/api/v1/logs", "", 405},
      {"GET", "/api/v1/logs/live?project=owner/a", "", 404},
      {"GET", "/api/v1/history?renovateJob=default&project=owner/a", "", 200},
      {"POST", "/api/v1/history", "", 405},
      {"GET", "/api/v1/history/summary?renovateJob=default", "", 200},
      {"POST", "/api/v1/history/summary", "", 405},
      {"POST", "/api/v1/discovery/start", R"({"renovateJob":"default"})", 202},
      {"POST", "/api/v1/executionOptions", R"({"renovateJob":"default","debug":true})", 200},
      {"GET", "/api/v1/breaker/state", "", 200},
      {"POST", "/api/v1/breaker/state", "", 405},
      {"POST", "/api/v1/breaker/reset", "", 200},
      {"GET", "/api/v1/breaker/reset", "", 405},
      {"POST", "/api/v1/breaker/bypass/owner/repo", "", 204},
      {"GET", "/api/v1/breaker/bypass/owner/repo", "", 405},
      {"GET", "/metrics", "", 200},
      {"GET", "/", "", 404},
      {"GET", "/api/v1/nothing", "", 404},
      {"GET", "/api/v1/renovatejobs/", "", 404},
      {"GET", "/api//renovatejobs", "", 301},
  };
  // The rows run in the order written. The last ones pin down path matching: a trailing slash
  // after renovatejobs is a different, unknown path and gives 404, while a doubled slash is
  // answered with a 301, which the client reports and does not follow.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
  }
}

// Exactly three requests are made, and the access-log check at the end counts on that: /healthz
// first, then the version, then "/". Adding a call in between shifts the indices used there.
TEST_F(Api, HealthVersionAndNotFoundBodies) {
  start();
  auto health = call("GET", "/healthz");
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(call("GET", "/api/v1/version").body, "{\"version\":\"v0.8.0\"}\n");
  auto missing = call("GET", "/");
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(linesWithMsg(*sink_, "no ./static directory found, UI routes disabled").size(), 1u);
  // Access-log lines of health paths are at debug level, every other at info.
  auto access = linesWithMsg(*sink_, "http request");
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(access[0]["level"], "DEBUG");
  EXPECT_EQ(access[1]["level"], "INFO");
}

// The well-formed bodies name a project the store does not have. Passing the decoder therefore
// shows as a 500 from scheduling, clearly apart from the 400 and 413 of the decoder, and no row
// changes between cases.
TEST_F(Api, BodyDecodingAnswers400And413) {
  start();
  // The string value alone is already 4096 characters long, so the limit falls in the middle of a
  // JSON token and not in trailing white space.
  std::string big = R"({"renovateJob":"default","project":")" + std::string(kBodyLimit, 'x') + "\"}";
  std::string atLimit = R"({"renovateJob":"default","project":"owner/none"})";
  // Pads with spaces, which JSON allows after a value. The object is 48 bytes long, so 4048 spaces
  // bring the body to exactly 4096; the case after it adds a single space and must be refused.
  atLimit += std::string(kBodyLimit - atLimit.size(), ' ');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"empty body", "", 400, R"({"error":"invalid request body"})"},
      {"white space only", "  \n", 400, R"({"error":"invalid request body"})"},
      {"malformed", "{\"renovateJob\":", 400, R"({"error":"invalid request body"})"},
      {"a list", "[]", 400, R"({"error":"invalid request body"})"},
      {"wrong type", R"({"renovateJob":1,"project":"a"})", 400, R"({"error":"invalid request body"})"},
      {"empty object", "{}", 400, R"({"error":"missing required parameters"})"},
      {"null", "null", 400, R"({"error":"missing required parameters"})"},
      {"one field", R"({"renovateJob":"default"})", 400, R"({"error":"missing required parameters"})"},
      {"trailing content is not read", R"({"renovateJob":"default","project":"owner/none"} trailing)", 500,
       R"({"error":"failed to schedule project"})"},
      {"keys in other case", R"({"RenovateJob":"default","PROJECT":"owner/none"})", 500,
       R"({"error":"failed to schedule project"})"},
      {"exactly at the limit", atLimit, 500, R"({"error":"failed to schedule project"})"},
      // An announced length over the limit is refused before the body is read.
      {"one byte over the limit", atLimit + " ", 413, R"({"error":"request body too large"})"},
      {"value cut by the limit", big, 413, R"({"error":"request body too large"})"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/renovate", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
  }
  // A body whose announced length passes the limit is refused before it is read.
  HttpConn conn(server_->Port());
  // Only the head is sent, announcing 4097 bytes that never follow. A server that waited for the
  // body before answering would leave ReadResponse without a response.
  conn.Send("POST /api/v1/renovate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
  // None of these wrote a log line of its own.
  EXPECT_EQ(linesWithMsg(*sink_, "failed to schedule project").size(), 3u);
}

// Checks the order of effects: the row becomes scheduled and the executor is woken once. The
// project starts as completed because a new row is already scheduled and the change would not
// show.
TEST_F(Api, TriggeringAProjectSchedulesItAndWakesDispatch) {
  addProjects("default", {"owner/a"});
  setStatus("default", "owner/a", records::ProjectState::Completed);
  start();
  auto r = call("POST", "/api/v1/renovate", R"({"renovateJob":"default","project":"owner/a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"renovate job triggered\"}\n");
  EXPECT_EQ(statusOf("default", "owner/a"), "scheduled");
  EXPECT_EQ(executor_.wakes.load(), 1);

  auto unknown = call("POST", "/api/v1/renovate", R"({"renovateJob":"default","project":"owner/none"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "{\"error\":\"failed to schedule project\"}\n");
  auto errors = linesWithMsg(*sink_, "failed to schedule project");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["project"], "owner/none");
  EXPECT_EQ(errors[0]["error"], "project not found");
  // Still 1 after the second request: a trigger that failed in the store must not wake the
  // executor.
  EXPECT_EQ(executor_.wakes.load(), 1);
}

// The project p/scheduled gets no setStatus because new rows already have that state. The
// finished, failed and cancelled projects are moved back to scheduled, while the running one keeps
// its state.
TEST_F(Api, TriggeringAllLeavesRunningAndScheduledProjectsAlone) {
  addProjects("default", {"p/running", "p/scheduled", "p/completed", "p/failed", "p/cancelled"});
  setStatus("default", "p/running", records::ProjectState::Running);
  setStatus("default", "p/completed", records::ProjectState::Completed);
  setStatus("default", "p/failed", records::ProjectState::Failed);
  setStatus("default", "p/cancelled", records::ProjectState::Cancelled);
  execSQL(dbPath_, "UPDATE projects SET last_run = '2026-01-01T00:00:00Z' WHERE full_name = 'p/scheduled'");
  start();
  auto r = call("POST", "/api/v1/renovate/all", R"({"renovateJob":"default"})");
  EXPECT_EQ(r.body, "{\"message\":\"all projects triggered\"}\n");
  EXPECT_EQ(statusOf("default", "p/running"), "running");
  for (const char* p : {"p/scheduled", "p/completed", "p/failed", "p/cancelled"}) EXPECT_EQ(statusOf("default", p), "scheduled") << p;
  // A job name the store does not know is no error on this route and answers 200. Only a missing
  // name is refused.
  EXPECT_EQ(call("POST", "/api/v1/renovate/all", R"({"renovateJob":"nobody"})").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/renovate/all", R"({})").body, "{\"error\":\"missing renovateJob\"}\n");
}

// Three situations differ here. A scheduled project cannot be cancelled and gives 500. A project
// running in the store with an empty container id is marked cancelled, but there is nothing to
// stop. One with a real id is marked cancelled and its container is stopped.
TEST_F(Api, CancelStopsOnlyARealContainer) {
  addProjects("default", {"p/idle", "p/reserved", "p/running"});
  setStatus("default", "p/reserved", records::ProjectState::Running);
  setStatus("default", "p/running", records::ProjectState::Running);
  executor_.running["p/reserved"] = "";  // a slot reservation: no container yet
  executor_.running["p/running"] = "c0ffee";
  start();
  // The status of p/idle was never set, so it is still scheduled. That, and not a missing row, is
  // why the cancel fails.
  auto idle = call("POST", "/api/v1/renovate/cancel", R"({"renovateJob":"default","project":"p/idle"})");
  EXPECT_EQ(idle.status, 500);
  EXPECT_EQ(idle.body, "{\"error\":\"failed to cancel project\"}\n");
  EXPECT_EQ(linesWithMsg(*sink_, "failed to cancel project").size(), 1u);

  for (const char* p : {"p/reserved", "p/running"}) {
    auto r = call("POST", "/api/v1/renovate/cancel", std::string(R"({"renovateJob":"default","project":")") + p + "\"}");
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "{\"message\":\"project cancelled\"}\n");
    EXPECT_EQ(statusOf("default", p), "cancelled");
  }
  // Both projects ended as cancelled in the store, yet the executor was asked to stop just the one
  // with a container id.
  EXPECT_EQ(executor_.cancelled, std::vector<std::string>{"p/running"});
  EXPECT_EQ(call("POST", "/api/v1/renovate/cancel", "{}").body, "{\"error\":\"missing required parameters\"}\n");
}

// Splits an event-stream body at the blank line that ends each event and returns the events
// without it. For example "data: 1\n\nevent: done\ndata: {}\n\n" gives two entries. Text after the
// last blank line is dropped, so an event that was cut off shows up as a missing entry.
std::vector<std::string> events(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Covers four kinds of stored log: one with mixed lines, one with a line too long to read, an
// empty one, and a project that does not exist. The first three answer with a stream; the last
// gets a plain JSON error, since nothing has been streamed yet.
TEST_F(Api, StoredLogStreamsJsonLinesAsEvents) {
  addProjects("default", {"p/a", "p/long", "p/empty"});
  // Of these lines, the empty one and the plain text one are skipped. The second JSON line is sent
  // without its surrounding spaces and carriage return, and "[1,2]" counts although no newline
  // ends it. That leaves three data events and the closing done event.
  std::string log = "{\"msg\":\"one\"}\n\n  plain text line\r\n  {\"msg\":\"two\"}  \r\n[1,2]";
  ASSERT_TRUE(store_->StoreProjectLogs(ctx_, {"default"}, "p/a", log));
  // The line is 1,048,586 bytes long: 1,048,576 letters plus ten bytes of JSON around them. That
  // is more than the log reader takes in one line.
  std::string longLine = "{\"msg\":\"" + std::string(1 << 20, 'x') + "\"}";
  ASSERT_TRUE(store_->StoreProjectLogs(ctx_, {"default"}, "p/long", "{\"msg\":\"before\"}\n" + longLine + "\n{\"msg\":\"after\"}\n"));
  // An empty log is not the same as no project: it streams nothing but the done event, whereas
  // p/none below answers 500.
  ASSERT_TRUE(store_->StoreProjectLogs(ctx_, {"default"}, "p/empty", ""));
  start();

  auto r = call("GET", "/api/v1/logs?renovate=default&project=p%2Fa");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(events(r.body), (std::vector<std::string>{"data: {\"msg\":\"one\"}", "data: {\"msg\":\"two\"}", "data: [1,2]",
                                                      "event: done\ndata: {}"}));

  auto longStream = call("GET", "/api/v1/logs?renovate=default&project=p/long");
  // The events before the long line are still delivered. The failure then arrives as an error
  // event inside the stream, no done event follows, and the line after the long one is not sent,
  // so a client can tell a broken stream from a finished one.
  EXPECT_EQ(events(longStream.body), (std::vector<std::string>{"data: {\"msg\":\"before\"}",
                                                               "event: error\ndata: {\"error\":\"stream read error\"}"}));
  auto readErrors = linesWithMsg(*sink_, "error reading log stream");
  ASSERT_EQ(readErrors.size(), 1u);
  EXPECT_EQ(readErrors[0]["project"], "p/long");

  EXPECT_EQ(events(call("GET", "/api/v1/logs?renovate=default&project=p/empty").body),
            std::vector<std::string>{"event: done\ndata: {}"});

  auto none = call("GET", "/api/v1/logs?renovate=default&project=p/none");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "{\"error\":\"failed to get logs\"}\n");
  EXPECT_EQ(linesWithMsg(*sink_, "failed to get logs").size(), 1u);
  EXPECT_EQ(call("GET", "/api/v1/logs?project=p/a").body, "{\"error\":\"missing renovate or project parameter\"}\n");
}

// A carriage return between JSON tokens is JSON white space, but a client of the event stream ends the data
// field there: each event must arrive as one field holding the whole JSON value.
TEST_F(Api, LogEventsCarryNoLineBreakOfTheirOwn) {
  addProjects("default", {"p/cr"});
  // Each carriage return between tokens becomes one space, so the two in the list give two spaces.
  // The one before a newline or at the end is trimmed away. The \r inside the string value is an
  // escape of two characters, not a line break, and stays as it is.
  ASSERT_TRUE(store_->StoreProjectLogs(ctx_, {"default"}, "p/cr", "{\"a\":\r1}\r\n[true,\r\rnull]\n{\"b\":\"\\r\"}\r"));
  start();
  auto r = call("GET", "/api/v1/logs?renovate=default&project=p/cr");
  EXPECT_EQ(events(r.body), (std::vector<std::string>{"data: {\"a\": 1}", "data: [true,  null]",
                                                      "data: {\"b\":\"\\r\"}", "event: done\ndata: {}"}));
  EXPECT_EQ(r.body.find('\r'), std::string::npos);
}

// An empty container id marks a slot that is reserved but has no container yet. For a live log
// that is the same as no entry at all, so both names get the same 404.
TEST_F(Api, LiveLogsOfAProjectWithoutAContainerAnswer404) {
  executor_.running["p/reserved"] = "";
  start();
  for (const char* p : {"p/none", "p/reserved"}) {
    auto r = call("GET", std::string("/api/v1/logs/live?project=") + p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "{\"error\":\"no running container for project\"}\n");
  }
  EXPECT_EQ(call("GET", "/api/v1/logs/live").body, "{\"error\":\"missing project parameter\"}\n");
}

TEST_F(Api, JobListShowsEveryJobWithItsProjects) {
  // Clears the variable for the first part of the test. A value inherited from the environment
  // would put the override form into every debugMode and break the checks below.
  testing::EnvVar level("RENOVATE_LOG_LEVEL", nullptr);
  addJob("nightly");
  addProjects("default", {"p/a", "p/b"});
  records::PRActivity activity;
  activity.Created = 1;
  activity.PRs = {{"renovate/x", 3, "Update x <to> 2 & more", records::PRActions::Created}};
  records::LogIssues issues;
  issues.WarnCount = 1;
  // The message holds a double quote, a newline and a two-byte UTF-8 character, so the comparison
  // with the store's own encoding also covers escaping.
  issues.Issues = {{40, "warn \"quoted\"\n\xc3\xa9"}};
  statestore::RenovateStatusUpdate done;
  done.Status = records::ProjectState::Completed;
  done.Duration = "1m2s";
  done.RenovateResultStatus = "onboarded";
  done.PRActivity = activity;
  done.LogIssues = issues;
  ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "p/a", {"default"}, done));
  // Gives the two projects different priorities. The test does not spell out the resulting order;
  // it takes the order from the store and expects the answer to follow it.
  execSQL(dbPath_, "UPDATE projects SET priority = 5 WHERE full_name = 'p/b'");
  // The comparison yields 1 or 0 in SQLite, so one statement switches debug on for "nightly" and
  // off for the other job.
  execSQL(dbPath_, "UPDATE renovate_jobs SET debug_mode = (name = 'nightly')");
  ASSERT_TRUE(store_->SetDiscoveryStatus(ctx_, "default", "failed", *ParseRFC3339("2026-03-04T05:06:07Z"), std::nullopt, "boom"));
  start();

  auto r = call("GET", "/api/v1/renovatejobs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << "a small list goes out whole";
  auto list = records::Json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  const auto& def = list[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : def.items()) keys.push_back(k);
  // Compares the keys as a list, so their order in the answer is part of the check as well as
  // their presence. A field added to the job list has to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "cronExpression", "nextSchedule", "projects", "platform",
                                            "executionOptions", "debugMode", "webhookEnabled", "discoveryStatus",
                                            "discoveryStarted", "discoveryError"}));
  EXPECT_EQ(def["nextSchedule"], "2030-01-02T03:04:05Z");
  EXPECT_EQ(def["discoveryStatus"], "failed");
  EXPECT_EQ(def["discoveryStarted"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(def["discoveryError"], "boom");
  EXPECT_EQ(def["debugMode"].dump(), R"({"enabled":false})");
  ASSERT_EQ(def["projects"].size(), 2u);
  // Each project is the store's row record, exactly as the store lists it.
  auto rows = store_->GetProjectsForRenovateJob(ctx_, {"default"});
  ASSERT_TRUE(rows);
  // Compares dumped text and not parsed values, so a difference in key order or number form inside
  // a project also fails the test.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(def["projects"][i].dump(), statestore::ToJSON((*rows)[i]).dump());
  }
  // The answer is HTML-safe, as the other JSON answers.
  EXPECT_NE(r.body.find("\\u003cto\\u003e 2 \\u0026 more"), std::string::npos);

  const auto& nightly = list[1];
  EXPECT_EQ(nightly["nextSchedule"], "0001-01-01T00:00:00Z");  // "@daily" does not parse here
  EXPECT_EQ(nightly["projects"].dump(), "[]");
  EXPECT_EQ(nightly["discoveryStatus"], "idle");
  // A job whose discovery has never started leaves the field out altogether; it is neither null
  // nor the zero time.
  EXPECT_FALSE(nightly.contains("discoveryStarted"));
  EXPECT_EQ(nightly["debugMode"].dump(), R"({"enabled":true})");
  EXPECT_EQ(nightly["executionOptions"].dump(), R"({"debug":true})");

  // The service's own RENOVATE_LOG_LEVEL overrides every job's option.
  testing::EnvVar info("RENOVATE_LOG_LEVEL", "info");
  auto overridden = records::Json::parse(call("GET", "/api/v1/renovatejobs").body);
  for (const auto& job : overridden) {
    EXPECT_EQ(job["debugMode"].dump(), R"({"enabled":false,"envOverride":{"name":"RENOVATE_LOG_LEVEL","value":"info"}})");
  }
}

// Stored results and times may be in the exact form the service writes or in some other form.
// Whichever it is, the answer must equal what reading the row and encoding it again gives. The
// expected text is computed from the store's rows and not written out, so the rule holds for odd
// rows too.
TEST_F(Api, JobListEncodesStoredResultsIdenticallyWhateverTheirStoredForm) {
  addProjects("default", {"p/canonical", "p/other-order", "p/broken", "p/escaped"});
  records::PRActivity activity;
  activity.Automerged = 2;
  activity.PRs = {{"b", 0, "", records::PRActions::Unchanged}};
  activity.Truncated = true;
  statestore::RenovateStatusUpdate done;
  done.Status = records::ProjectState::Completed;
  done.PRActivity = activity;
  ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "p/canonical", {"default"}, done));
  // Valid JSON in another shape: spaces after the colons, keys in another order and counts left
  // out. Copying it unchanged would give different bytes from encoding the record.
  execSQL(dbPath_, R"(UPDATE projects SET pr_activity = '{"created": 1, "automerged": 0}', log_issues = '{"errorCount":2,"warnCount":0,"issues":[]}' WHERE full_name = 'p/other-order')");
  // One column is not JSON at all, the other is JSON of the wrong kind, a list where an object
  // belongs. The row must still be listed, in the way the store reads it.
  execSQL(dbPath_, R"(UPDATE projects SET pr_activity = '{not json', log_issues = '[1]' WHERE full_name = 'p/broken')");
  execSQL(dbPath_, R"(UPDATE projects SET log_issues = '{"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"\u00e9\/x"}]}' WHERE full_name = 'p/escaped')");
  // Times as this service writes them, and as an older writer or a hand might have.
  execSQL(dbPath_, "UPDATE projects SET last_run = '2026-03-04T05:06:07.5Z', last_success = NULL WHERE full_name = 'p/canonical'");
  // The first time carries an offset: 07:06:07.5+02:00 is the same instant as 05:06:07.5Z. The
  // second uses lower-case t and z.
  execSQL(dbPath_, "UPDATE projects SET last_run = '2026-03-04T07:06:07.500000000+02:00', last_success = '2026-03-04t05:06:07z' WHERE full_name = 'p/other-order'");
  // Neither value is a usable time: the first is a word, and the second names 30 February, which
  // has the right shape but does not exist.
  execSQL(dbPath_, "UPDATE projects SET last_run = 'yesterday', last_success = '2026-02-30T00:00:00Z' WHERE full_name = 'p/broken'");
  execSQL(dbPath_, "UPDATE projects SET last_run = '2026-03-04T05:06:07.120Z', last_success = '0001-01-01T00:00:00Z' WHERE full_name = 'p/escaped'");
  start();
  auto list = records::Json::parse(call("GET", "/api/v1/renovatejobs").body);
  auto rows = store_->GetProjectsForRenovateJob(ctx_, {"default"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(list[0]["projects"].size(), rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(list[0]["projects"][i].dump(), statestore::ToJSON((*rows)[i]).dump()) << (*rows)[i].Name;
  }
}

// Text is canonical when encoding the record read from it gives back exactly the same bytes. A
// recogniser that accepts too much would let a wrong form into the answer, so most rows are near
// misses: an empty prs list or a false truncated flag written out, a space, swapped keys, 01, -0,
// 1.0, a number beyond 32 bits, or a missing field.
TEST(JobListText, CanonicalFormsAreRecognisedExactly) {
  struct Case {
    std::string text;
    // Picks the recogniser: true tests the text as pull request activity, false as log issues.
    bool activity;
    bool canonical;
  } cases[] = {
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, true},
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[{"branch":"b","number":7,"title":"t","action":"created"}],"truncated":true})", true, true},
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[]})", true, false},
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"truncated":false})", true, false},
      {R"({"automerged":0, "created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"created":1,"automerged":0,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"automerged":01,"created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"automerged":-0,"created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"automerged":1.0,"created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"automerged":99999999999,"created":1,"updated":0,"needsApproval":0,"unchanged":0})", true, false},
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[{"branch":"b","number":0,"action":""}]})", true, false},
      {R"({"automerged":0,"created":1,"updated":0,"needsApproval":0,"unchanged":0,"prs":[{"branch":"b","title":"","action":""}]})", true, false},
      {R"({"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"a\nb\u001f\"\\"}]})", false, true},
      {R"({"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"\u00e9"}]})", false, false},
      {R"({"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"\/"}]})", false, false},
      {R"({"warnCount":1,"errorCount":0,"issues":[{"level":40,"message":"\u000a"}]})", false, false},
      {"{\"warnCount\":1,\"errorCount\":0,\"issues\":[{\"level\":40,\"message\":\"\xc3\xa9\"}]}", false, true},
      {"{\"warnCount\":1,\"errorCount\":0,\"issues\":[{\"level\":40,\"message\":\"\xc3\"}]}", false, false},
      {R"({"warnCount":1,"errorCount":0} )", false, false},
  };
  for (const auto& c : cases) {
    bool got = c.activity ? isCanonicalPRActivity(c.text) : isCanonicalLogIssues(c.text);
    EXPECT_EQ(got, c.canonical) << c.text;
    // What is recognised is exactly what encoding the read record gives.
    if (got && c.activity) {
      EXPECT_EQ(records::ToJSON(*records::ParsePRActivity(c.text)).dump(), c.text);
    }
    if (got && !c.activity) {
      EXPECT_EQ(records::ToJSON(*records::ParseLogIssues(c.text)).dump(), c.text);
    }
  }
}

// The expected result is not listed but derived: a text is canonical if it parses and TimeText
// writes the same text back. The recogniser has to agree with that pair of functions on each
// sample, for valid and invalid times alike.
TEST(JobListText, TimesAreCopiedExactlyWhenWritingThemAgainGivesTheSameText) {
  // The samples sit on the edges: 29 February in 2000, 2024, 1900 and 2025; trailing zeros or a
  // tenth digit in the fraction; and the ends of the range that a signed 64-bit count of
  // nanoseconds since 1970 can hold, 1677-09-21 and 2262-04-11, each with a neighbour one
  // nanosecond away.
  for (std::string_view text : {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07.5Z", "2026-03-04T05:06:07.123456789Z",
                                "0001-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2026-03-04T05:06:07.50Z",
                                "2026-03-04T05:06:07.1234567891Z", "2026-03-04T05:06:07.Z", "2026-03-04t05:06:07Z",
                                "2026-03-04T05:06:07z", "2026-03-04T05:06:07+00:00", "2026-03-04 05:06:07Z",
                                "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-04T24:00:00Z",
                                "0001-01-01T00:00:01Z", "12026-03-04T05:06:07Z", "", "2026-03-04T05:06:07",
                                "2000-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
                                "2026-12-31T23:59:59.999999999Z", "2026-03-04T05:60:00Z", "2026-03-04T05:06:60Z",
                                "1677-09-21T00:12:43.145224193Z", "1677-09-21T00:12:43.145224192Z",
                                "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775808Z",
                                "1678-01-01T00:00:00Z", "2261-12-31T23:59:59Z", "2026-03-04T05:06:07.1a3Z",
                                "2026-03-04T05:06:07.-1Z", "2026-0a-04T05:06:07Z", "2026-03-04T05-06:07Z"}) {
    auto parsed = ParseRFC3339(text);
    const bool same = parsed && records::TimeText(*parsed) == text;
    EXPECT_EQ(isCanonicalTimeText(text), same) << text;
  }
  // And over many texts of the same shape with fields in and just out of their ranges.
  std::mt19937 random(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  for (int i = 0; i < 50000; ++i) {
    // Each range reaches just past what is valid: months 0 and 13, days 0 and 32, hour 24, minute
    // and second 60. The years 1670 to 2270 cross both ends of the 64-bit nanosecond range.
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", pick(1670, 2270), pick(0, 13), pick(0, 32),
                                   pick(0, 24), pick(0, 60), pick(0, 60));
    // Zero digits means no decimal point at all. Ten digits is one more than nanoseconds need, and
    // random digits now and then end in zero, which also makes a fraction non-canonical.
    if (const int digits = pick(0, 10); digits > 0) {
      text += '.';
      for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + pick(0, 9));
    }
    text += 'Z';
    auto parsed = ParseRFC3339(text);
    const bool same = parsed && records::TimeText(*parsed) == text;
    // ASSERT and not EXPECT, so a broken rule reports its first bad text instead of thousands.
    ASSERT_EQ(isCanonicalTimeText(text), same) << text;
  }
}

// Builds the list three ways: whole into one string, in pieces through a sink, and over HTTP. All
// three must give the same bytes.
TEST_F(Api, ALargeJobListGoesOutInPiecesThatMakeTheSameAnswer) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back("org/repo-" + std::to_string(i));
  addProjects("default", names);
  records::PRActivity activity;
  activity.Created = 2;
  activity.PRs = {{"renovate/a", 1, "Update dependency a to v2 <major> & more", records::PRActions::Created},
                  {"renovate/b", 2, "Update dependency b to v3.1.4", records::PRActions::Created}};
  statestore::RenovateStatusUpdate done;
  done.Status = records::ProjectState::Completed;
  done.Duration = "2m3s";
  done.PRActivity = activity;
  for (const auto& name : names) ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, name, {"default"}, done));

  // What the server adds to the rows, as start() sets it up.
  JobListExtras extras;
  // Returns the same moment as the callback in start() does for the "default" job. If the two
  // differed, the comparison of the HTTP body with this text would fail on nextSchedule alone.
  extras.nextSchedule = [](std::string_view) { return *ParseRFC3339("2030-01-02T03:04:05Z"); };
  std::string whole;
  ASSERT_TRUE(AppendJobList(ctx_, *store_, extras, whole));
  // Makes sure that 600 projects really fill several pieces. If the piece size grew beyond this
  // data, the checks below would no longer test the splitting.
  ASSERT_GT(whole.size(), 3 * kJobListPieceBytes);
  std::vector<std::string> pieces;
  std::string rest;
  // With a sink, each full piece is moved out to it and what remains at the end stays in the
  // caller's string. The complete answer is therefore the pieces in order followed by rest.
  ASSERT_TRUE(AppendJobList(ctx_, *store_, extras, rest, [&](std::string&& piece) {
    pieces.push_back(std::move(piece));
    return true;
  }));
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_GE(piece.size(), kJobListPieceBytes);
    // A piece is closed only between projects, so it may exceed the piece size by up to one
    // project's text. The 4096 bytes allowed here are ample for the short projects in this test,
    // but longer test data would need more.
    EXPECT_LT(piece.size(), kJobListPieceBytes + 4096) << "a piece ends after the project that fills it";
    joined += piece;
  }
  // The remainder is below a full piece, since otherwise it would have been handed to the sink.
  EXPECT_LT(rest.size(), kJobListPieceBytes);
  EXPECT_EQ(joined + rest, whole);

  // A sink that refuses a piece ends the list: nothing more is written and the call fails.
  int handed = 0;
  std::string cut;
  // The first piece is accepted, as 1 < 2, and the second refused, as 2 < 2 is false. The count
  // staying at 2 shows that the sink is not called again after a refusal.
  EXPECT_FALSE(AppendJobList(ctx_, *store_, extras, cut, [&](std::string&&) { return ++handed < 2; }));
  EXPECT_EQ(handed, 2);
  EXPECT_TRUE(cut.empty());

  // Over HTTP: the same answer, in chunks, with the answers of the rest of the API.
  start();
  auto r = call("GET", "/api/v1/renovatejobs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The HTTP body equals the built text with nothing added, so the newline that ends the answer
  // comes from AppendJobList itself.
  EXPECT_EQ(r.body, whole);
  auto list = records::Json::parse(r.body);
  auto rows = store_->GetProjectsForRenovateJob(ctx_, {"default"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(list[0]["projects"].size(), rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(list[0]["projects"][i].dump(), statestore::ToJSON((*rows)[i]).dump()) << (*rows)[i].Name;
  }
  // The connection serves on after a chunked answer.
  HttpConn conn(server_->Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send("GET /api/v1/renovatejobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto again = conn.ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, whole);
  }
}

// The job list keeps each project's text by the state of its row. An answer built with the cache is the fresh
// answer; and after any write of a row, by whatever path or process, that row is built again while the others
// come from the cache. (The cache is filled with marker texts, so the answer shows which projects came from it.)
TEST_F(Api, TheJobListKeepsProjectsBetweenAnswersAndBuildsEveryWrittenRowAgain) {
  const std::vector<std::string> names{"org/a", "org/b", "org/c", "org/d"};
  addProjects("default", names);
  addJob("other");
  // The name org/a is now in both jobs. The cache must keep the two rows apart, which is why six
  // entries are expected further down, four plus two, and not five distinct names.
  addProjects("other", {"org/a", "org/z"});
  JobListExtras extras;
  extras.nextSchedule = [](std::string_view) { return *ParseRFC3339("2030-01-02T03:04:05Z"); };
  JobListCache cache;
  // Builds the complete list without a sink. Passing nullptr builds everything from the rows and
  // serves as the reference for an answer made with the cache.
  auto answer = [&](JobListCache* with) {
    std::string text;
    EXPECT_TRUE(AppendJobList(ctx_, *store_, extras, text, {}, with));
    return text;
  };
  // The first call with the cache finds it empty and fills it. The comparison after the size check
  // is the one that is answered from kept entries.
  ASSERT_EQ(answer(&cache), answer(nullptr));
  EXPECT_EQ(cache.Size(), 6u);
  EXPECT_EQ(answer(&cache), answer(nullptr)) << "an answer from the cache is the fresh answer";

  // Brings the cache up to date with the rows, then puts a marker in place of every project it holds.
  auto markAll = [&] {
    (void)answer(&cache);
    // Works on a copy of the table and puts it in place with Keep, so a snapshot held elsewhere is
    // not changed under its reader. Only the texts are replaced; whatever else an entry uses to
    // recognise its row stays valid, and so the marker is served.
    auto table = std::make_shared<JobListCache::Table>(*cache.Snapshot());
    for (auto& [id, entry] : *table) {
      auto name = records::Json::parse(*entry.Text)["name"].get<std::string>();
      // The marker keeps the name, so a project can still be identified, and adds a "kept" field
      // that no real project has. The doubled braces are how fmt writes a literal brace.
      entry.Text = std::make_shared<const std::string>(fmt::format(R"({{"name":"{}","kept":true}})", name));
    }
    cache.Keep(table);
  };
  statestore::RenovateStatusUpdate done;
  done.Status = records::ProjectState::Completed;
  done.Duration = "1m";
  records::PRActivity activity;
  activity.Created = 1;
  done.PRActivity = activity;
  // One way of changing rows, with the outcome expected after it. By default org/b alone is
  // rebuilt and still listed.
  struct write {
    std::string what;
    std::function<void()> run;
    bool gone = false;  // the project is no longer listed
    std::set<std::string> built{"org/b"};  // the projects built again
  };
  // The order matters. The batched update puts org/b into the running state, which the cancel
  // after it needs, and scheduling then follows the cancel. Removing org/b comes last because
  // nothing adds it back.
  const std::vector<write> writes{
      {"a status update", [&] { ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "org/b", {"default"}, done)); }},
      {"a batched update",
       [&] {
         statestore::RenovateStatusUpdate running;
         running.Status = records::ProjectState::Running;
         // The predicate limits the batch to one row, so the other three projects must keep their
         // markers even though the call covers the whole job.
         ASSERT_TRUE(store_->UpdateProjectStatusBatched(
             ctx_, [](const records::ProjectStatus& p) { return p.Name == "org/b"; }, {"default"}, running));
       }},
      {"a cancel", [&] { ASSERT_TRUE(store_->CancelProjectJob(ctx_, "org/b", {"default"})); }},
      {"scheduling", [&] { ASSERT_TRUE(store_->MarkProjectsScheduled(ctx_, {"default"}, {"org/b"})); }},
      {"another instance on the same file",
       [&] {
         // The write goes through a second store object, so the store that builds the list has no
         // part in it. The change can be noticed only from the database file.
         auto other = statestore::SQLiteStore::Open(dbPath_, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
         ASSERT_TRUE(other);
         ASSERT_TRUE((*other)->UpdateProjectStatus(ctx_, "org/b", {"default"}, done));
       }},
      {"a hand-written statement", [&] { execSQL(dbPath_, "UPDATE projects SET priority = 7 WHERE full_name = 'org/b' AND job_name = 'default'"); }},
      {"removing and adding again",
       [&] {
         // Leaving org/b out deletes its row and the next call creates a new one with the same
         // name. The entry kept for the old row must not be served for the new one.
         addProjects("default", {"org/a", "org/c", "org/d"});
         addProjects("default", names);
       }},
      {"most rows at once",
       [&] {
         // Three of the four rows change between two answers, so rebuilding many rows at once is
         // covered as well as rebuilding a single one.
         for (const char* name : {"org/b", "org/c", "org/d"}) {
           ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, name, {"default"}, done));
         }
       },
       false,
       {"org/b", "org/c", "org/d"}},
      {"removing", [&] { addProjects("default", {"org/a", "org/c", "org/d"}); }, true},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    markAll();
    w.run();
    auto cached = records::Json::parse(answer(&cache));
    auto fresh = records::Json::parse(answer(nullptr));
    ASSERT_EQ(cached[0]["projects"].size(), fresh[0]["projects"].size());
    // Three projects remain after the removal and four after any other write. This guards against
    // the cached and the fresh answer agreeing on a wrong number.
    EXPECT_EQ(fresh[0]["projects"].size(), w.gone ? 3u : 4u);
    // Compares by position, so an answer from the cache must also keep the order of the fresh one,
    // for instance after the priority of org/b changed.
    for (std::size_t i = 0; i < fresh[0]["projects"].size(); ++i) {
      const auto& got = cached[0]["projects"][i];
      if (w.built.contains(got["name"].get<std::string>())) {
        EXPECT_EQ(got, fresh[0]["projects"][i]) << "the written row is built again";
      } else {
        // A project that was not written must still show the marker. Real text here would be
        // correct for a client but would mean that the row was rebuilt without need.
        EXPECT_EQ(got.value("kept", false), true) << got.dump();
      }
    }
    // No write touches the second job, not even its own org/a, so all of its projects must still
    // come from the cache.
    for (const auto& p : cached[1]["projects"]) EXPECT_EQ(p.value("kept", false), true) << "the other job's " << p.dump();
  }
}

// Answers sharing one cache while rows are written: each is whole and names every project (run under the
// thread sanitizer too).
TEST_F(Api, AnswersSharingTheJobListCacheWhileRowsAreWrittenAreWhole) {
  std::vector<std::string> names;
  // The number is padded to three digits, so that sorting by name and counting up give the same
  // order. The readers compare position i with names[i].
  for (int i = 0; i < 200; ++i) names.push_back(fmt::format("org/repo-{:03}", i));
  addProjects("default", names);
  JobListCache cache;
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    statestore::RenovateStatusUpdate running;
    running.Status = records::ProjectState::Running;
    // Steps of 7 modulo 200 go 0, 7, ... 196, 3, 10 and so on. As 7 and 200 share no factor, the
    // writer reaches all 200 rows before it repeats one.
    for (int i = 0; !stop.load(); i = (i + 7) % 200) {
      (void)store_->UpdateProjectStatus(ctx_, names[static_cast<std::size_t>(i)], {"default"}, running);
    }
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    // Three threads build 30 answers each with the same cache. An ASSERT inside the lambda ends
    // that thread's work only; the failure is still recorded for the test.
    readers.emplace_back([&] {
      for (int n = 0; n < 30; ++n) {
        std::string text;
        ASSERT_TRUE(AppendJobList(ctx_, *store_, JobListExtras{}, text, {}, &cache));
        auto list = records::Json::parse(text);
        ASSERT_EQ(list[0]["projects"].size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[0]["projects"][i]["name"], names[i]);
      }
    });
  }
  // Clearing the vector joins the readers, so the writer stays busy until the last answer is done.
  // The flag must then be set before the scope ends: the writer looks only at stop, and joining it
  // at destruction would otherwise never return.
  readers.clear();
  stop = true;
}

// A request without "debug" counts as debug off, so it turns the option off even when it only
// meant to change the webhook switch. The webhook switch behaves differently: left out or null, it
// keeps its value.
TEST_F(Api, ExecutionOptionsAlwaysWriteTheDebugFlag) {
  addJob("x");
  // Debug starts switched on, so that the change to off by a request that does not mention it can
  // be seen.
  execSQL(dbPath_, "UPDATE renovate_jobs SET debug_mode = 1 WHERE name = 'x'");
  start();
  auto r = call("POST", "/api/v1/executionOptions", R"({"renovateJob":"x","webhookEnabled":true})");
  EXPECT_EQ(r.body, "{\"message\":\"execution options updated\"}\n");
  auto job = store_->GetRenovateJob(ctx_, "x");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->Status.ExecutionOptions->Debug);
  ASSERT_TRUE(job->Spec.Webhook);
  EXPECT_TRUE(job->Spec.Webhook->Enabled);
  // null leaves the webhook switch as it is.
  EXPECT_EQ(call("POST", "/api/v1/executionOptions", R"({"renovateJob":"x","debug":true,"webhookEnabled":null})").status, 200);
  job = store_->GetRenovateJob(ctx_, "x");
  EXPECT_TRUE(job->Status.ExecutionOptions->Debug);
  EXPECT_TRUE(job->Spec.Webhook && job->Spec.Webhook->Enabled);
  // An unknown job is no error on this route and answers 200, while a missing job name or a value
  // of the wrong type is refused.
  EXPECT_EQ(call("POST", "/api/v1/executionOptions", R"({"renovateJob":"unknown","debug":true})").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/executionOptions", R"({"debug":true})").body, "{\"error\":\"missing renovateJob\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/executionOptions", R"({"renovateJob":"x","debug":"yes"})").status, 400);
}

// The unknown job is asked for first and must not count as a running discovery, or the next
// request would already get the conflict. Nothing ends the discovery started by the first valid
// request, so the second one meets it still running.
TEST_F(Api, DiscoveryStartAnswers202ThenConflict) {
  start();
  EXPECT_EQ(call("POST", "/api/v1/discovery/start", R"({"renovateJob":"nobody"})").body, "{\"error\":\"job not found\"}\n");
  auto first = call("POST", "/api/v1/discovery/start", R"({"renovateJob":"default"})");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"status\":\"started\"}\n");
  auto second = call("POST", "/api/v1/discovery/start", R"({"renovateJob":"default"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"discovery is already running\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/discovery/start", "{}").body, "{\"error\":\"missing renovateJob\"}\n");
}

TEST_F(Api, BreakerEndpointsWithoutAManagerAnswer501) {
  // The function does nothing, but it is not empty, and that makes start() skip its default
  // wiring. Calling start() without an argument would set the manager and the recorder.
  start([](Server&) {});
  for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/v1/breaker/state"}, {"POST", "/api/v1/breaker/reset"}, {"POST", "/api/v1/breaker/bypass/a/b"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "{\"error\":\"resilience not configured\"}\n");
  }
  auto metricsAnswer = call("GET", "/metrics");
  EXPECT_EQ(metricsAnswer.status, 501);
  EXPECT_EQ(metricsAnswer.body, "{\"error\":\"metrics not configured\"}\n");
}

// The log line names as actor the user part of a Basic Authorization header. The four requests
// cover a normal user, no header, an empty user name and text that is not base64; the last three
// all become "anonymous", and none of them is refused.
TEST_F(Api, BreakerResetOnAFreshServiceAndItsActor) {
  start();
  auto r = call("POST", "/api/v1/breaker/reset", "", {{"Authorization", "Basic b3BzOnNlY3JldA=="}});  // ops:secret
  // On a service with nothing waiting, replayedProjects is null and not an empty list. A client
  // has to accept both null and a list here.
  EXPECT_EQ(r.body, "{\"clearedBackoffs\":0,\"previousState\":\"closed\",\"replayedProjects\":null}\n");
  call("POST", "/api/v1/breaker/reset");
  call("POST", "/api/v1/breaker/reset", "", {{"Authorization", "Basic Om5vdXNlcg=="}});  // ":nouser"
  call("POST", "/api/v1/breaker/reset", "", {{"Authorization", "Basic !!!"}});
  auto lines = linesWithMsg(*sink_, "breaker reset via API");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["actor"], "ops");
  EXPECT_EQ(lines[1]["actor"], "anonymous");
  EXPECT_EQ(lines[2]["actor"], "anonymous");
  EXPECT_EQ(lines[3]["actor"], "anonymous");
  std::vector<std::string> keys;
  for (auto& [k, v] : lines[0].items()) keys.push_back(k);
  // The complete list of fields in order, so the rest of the credentials cannot appear in a field
  // of its own without failing this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "actor", "previousState", "replayedProjects", "clearedBackoffs"}));
}

// A reset releases the webhooks that were held back and schedules each project in a job that has
// it. The four names cover one project in each job, one in both and one in none.
TEST_F(Api, BreakerResetSendsEachReplayToTheJobThatHoldsIt) {
  addJob("second");
  addProjects("default", {"a/one", "shared/both"});
  addProjects("second", {"b/two", "shared/both"});
  for (const auto& [job, p] : std::vector<std::pair<std::string, std::string>>{
           {"default", "a/one"}, {"default", "shared/both"}, {"second", "b/two"}, {"second", "shared/both"}}) {
    // The rows are set to completed because new rows are already scheduled, and a replay would
    // change nothing visible.
    setStatus(job, p, records::ProjectState::Completed);
  }
  for (const char* p : {"a/one", "b/two", "shared/both", "gone/away"}) ASSERT_TRUE(manager_.EnqueueWebhookReplay(p));
  start();
  auto r = call("POST", "/api/v1/breaker/reset");
  auto answer = records::Json::parse(r.body);
  // Collected into a set, so the order in which the manager releases the projects does not matter.
  // The answer also lists gone/away, although it is dropped afterwards for want of a job.
  std::set<std::string> replayed(answer["replayedProjects"].begin(), answer["replayedProjects"].end());
  EXPECT_EQ(replayed, (std::set<std::string>{"a/one", "b/two", "shared/both", "gone/away"}));
  EXPECT_EQ(statusOf("default", "a/one"), "scheduled");
  EXPECT_EQ(statusOf("second", "b/two"), "scheduled");
  // A project two jobs hold goes to the first in store order.
  EXPECT_EQ(statusOf("default", "shared/both"), "scheduled");
  EXPECT_EQ(statusOf("second", "shared/both"), "completed");
  EXPECT_TRUE(linesWithMsg(*sink_, "failed to reschedule replayed project").empty());
  auto dropped = linesWithMsg(*sink_, "replayed project belongs to no job, dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["project"], "gone/away");
  // Three rows were scheduled but the executor is woken once, after the whole reset and not once
  // per project.
  EXPECT_EQ(executor_.wakes.load(), 1);
}

// The whole rest of the path after "bypass/" is the project name, so the slash in owner/repo
// belongs to the name and does not lead to another route. The result is checked in the manager, in
// the log and through the state route.
TEST_F(Api, BypassIsSetForAProjectWithSlashes) {
  start();
  auto r = call("POST", "/api/v1/breaker/bypass/owner/repo", "", {{"Authorization", "Basic b3BzOng="}});  // ops:x
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // A 204 has no body, so it must not announce a content type either.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_TRUE(manager_.Snapshot().Projects.at("owner/repo").ManualPending);
  auto lines = linesWithMsg(*sink_, "manual bypass set via API");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["actor"], "ops");
  EXPECT_EQ(lines[0]["project"], "owner/repo");
  auto state = records::Json::parse(call("GET", "/api/v1/breaker/state").body);
  EXPECT_EQ(state["projects"]["owner/repo"]["manualPending"], true);
}

// With no image source configured the route still answers 200 with every field present: empty
// strings and the zero time instead of missing keys. A client can read the same shape whether or
// not the feature is on.
TEST_F(Api, ImageStatusWithoutASourceIsDisabledAndReady) {
  start();
  auto r = call("GET", "/api/v1/image-status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"enabled":false,"ready":true,"configuredRef":"","registry":"","repository":"","tag":"","updateAvailable":false,"lastChecked":"0001-01-01T00:00:00Z"})"
                    "\n");
}

// The two replays are queued before the server starts and nothing reports them to the recorder, so
// the value 2 can appear only if the request for /metrics fetches the current count from the
// manager.
TEST_F(Api, MetricsRefreshTheBreakerGauges) {
  for (const char* p : {"q/1", "q/2"}) ASSERT_TRUE(manager_.EnqueueWebhookReplay(p));
  start();
  auto r = call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("renovate_queue_depth 2"), std::string::npos) << r.body.substr(0, 2000);
}

TEST_F(Api, ApiTokenGuardsOnlyTheApi) {
  start([this](Server& s) {
    s.SetResilience(&resilienceAPI_);
    s.SetMetrics(recorder_.get());
    s.SetAPIToken("s3cret-token");
  });
  // The token has to match in full: a longer one that begins with the right token is refused. The
  // scheme must be Bearer, in either case, and Basic does not count. Health and metrics answer
  // without any token.
  struct Case {
    const char* target;
    std::string auth;
    int status;
  } cases[] = {
      {"/api/v1/version", "", 401},
      {"/api/v1/version", "Bearer wrong", 401},
      {"/api/v1/version", "Bearer s3cret-token-longer", 401},
      {"/api/v1/version", "Basic czNjcmV0LXRva2Vu", 401},
      {"/api/v1/version", "Bearer s3cret-token", 200},
      {"/api/v1/version", "bearer s3cret-token", 200},
      {"/healthz", "", 200},
      {"/metrics", "", 200},
  };
  for (const auto& c : cases) {
    Headers headers;
    // An empty entry means that no Authorization header is sent at all, which is a different
    // request from one with an empty header.
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    auto r = call("GET", c.target, "", headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // Searches each captured line as raw text, so the token would be found in any field, including
  // those of refused requests that carried it.
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
}

// A waiting project shows its class and since when it waits, in the job list and in its history; a trigger
// of one project waits on demand, a discovered project and "run all" as routine.
TEST_F(Api, AWaitingProjectShowsItsQueueClassAndRequestTime) {
  addProjects("default", {"q/asked", "q/found", "q/done"});
  // A project that is not waiting must show neither queueClass nor scheduledAt, so one of the
  // three is moved out of the scheduled state.
  setStatus("default", "q/done", records::ProjectState::Completed);
  start();
  ASSERT_EQ(call("POST", "/api/v1/renovate", R"({"renovateJob":"default","project":"q/asked"})").status, 200);

  auto list = records::Json::parse(call("GET", "/api/v1/renovatejobs").body);
  std::map<std::string, records::Json> byName;
  // Indexed by name, because the order in the list may depend on how the projects wait and the
  // test should not rely on it.
  for (const auto& p : list[0]["projects"]) byName[p["name"].get<std::string>()] = p;
  EXPECT_EQ(byName["q/asked"].value("queueClass", ""), "on_demand");
  EXPECT_EQ(byName["q/found"].value("queueClass", ""), "routine");
  EXPECT_TRUE(ParseRFC3339(byName["q/asked"].value("scheduledAt", "")));
  EXPECT_FALSE(byName["q/done"].contains("queueClass"));
  EXPECT_FALSE(byName["q/done"].contains("scheduledAt"));

  auto history = records::Json::parse(call("GET", "/api/v1/history?renovateJob=default&project=q/asked").body);
  EXPECT_EQ(history.value("queueClass", ""), "on_demand");
  EXPECT_EQ(history.value("scheduledAt", ""), byName["q/asked"].value("scheduledAt", ""));
  auto done = records::Json::parse(call("GET", "/api/v1/history?renovateJob=default&project=q/done").body);
  EXPECT_FALSE(done.contains("queueClass"));

  ASSERT_EQ(call("POST", "/api/v1/renovate/all", R"({"renovateJob":"default"})").status, 200);
  list = records::Json::parse(call("GET", "/api/v1/renovatejobs").body);
  for (const auto& p : list[0]["projects"]) {
    // Running all leaves a project that already waits as it is, so q/asked keeps its on_demand
    // class instead of falling back to routine. The finished q/done joins the queue as routine.
    EXPECT_EQ(p.value("queueClass", ""), p["name"] == "q/asked" ? "on_demand" : "routine") << p.dump();
  }
}

// ---- run history ----

statestore::RenovateStatusUpdate finishedRun(const records::RenovateProjectStatus& status, Time finished,
                                             std::int64_t durationMs) {
  statestore::RenovateStatusUpdate u;
  u.Status = status;
  // emplace creates the history record inside the update and returns a reference to it, so the
  // lines that follow fill it in place. Without a history record the update would carry just a
  // status.
  auto& run = u.History.emplace();
  run.ContainerID = "abc123";
  run.StartedAt = finished - std::chrono::milliseconds(durationMs);
  run.FinishedAt = finished;
  run.DurationMs = durationMs;
  run.ExitCode = status == records::ProjectState::Completed ? 0 : 1;
  run.Status = status;
  if (status == records::ProjectState::Completed) run.Outcome = "success";
  if (status == records::ProjectState::Failed) run.Outcome = "slow_failure";
  run.PRCreated = 1;
  run.Warnings = 2;
  run.LogSize = 10;
  run.LogSnippet = "tail <b>\n";
  return u;
}

TEST_F(Api, HistoryPagesBackNewestFirst) {
  addProjects("default", {"owner/a"});
  const Time t0 = *ParseRFC3339("2026-12-10T10:00:00Z");
  const records::RenovateProjectStatus statuses[] = {records::ProjectState::Completed, records::ProjectState::Failed,
                                                     records::ProjectState::Cancelled};
  // The runs finish at 10:00, 11:00 and 12:00 and last 1, 2 and 3 seconds. The newest is therefore
  // the cancelled one, and the oldest is the only completed one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "owner/a", {"default"},
                                            finishedRun(statuses[i], t0 + std::chrono::hours(i), 1000 * (i + 1))));
  }
  start();

  // With a limit of 2 and three runs, the page holds the cancelled and the failed run, and one run
  // is left for a second page. The slash in the project name is percent-encoded here and plain in
  // the next request; both must work.
  auto first = call("GET", "/api/v1/history?renovateJob=default&project=owner%2Fa&limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = records::Json::parse(first.body);
  EXPECT_EQ(page["renovateJob"], "default");
  EXPECT_EQ(page["project"], "owner/a");
  ASSERT_EQ(page["runs"].size(), 2u);
  const auto& newest = page["runs"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : newest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "containerId", "startedAt", "finishedAt", "durationMs", "exitCode",
                                            "status", "outcome", "prs", "warnings", "errors", "logSize",
                                            "logSnippet", "image", "renovateVersion", "dependencies",
                                            "renovateResultStatus", "trial"}));
  EXPECT_EQ(newest["status"], "cancelled");
  EXPECT_TRUE(newest["outcome"].is_null());
  EXPECT_EQ(newest["finishedAt"], "2026-12-10T12:00:00Z");
  EXPECT_EQ(newest["startedAt"], "2026-12-10T11:59:57Z");
  EXPECT_EQ(newest["durationMs"], 3000);
  EXPECT_EQ(newest["prs"].dump(), R"({"created":1,"updated":0,"merged":0,"needsApproval":0,"unchanged":0})");
  EXPECT_EQ(newest["logSnippet"], "tail <b>\n");
  EXPECT_EQ(page["runs"][1]["outcome"], "slow_failure");
  ASSERT_TRUE(page.contains("nextBefore"));
  // The cursor is the id of the last run on the page. Since "before" excludes that id, the next
  // page starts with the run after it and no run appears twice or is skipped.
  EXPECT_EQ(page["nextBefore"], page["runs"][1]["id"]);

  auto rest = records::Json::parse(
      call("GET", "/api/v1/history?renovateJob=default&project=owner/a&before=" + page["nextBefore"].dump()).body);
  ASSERT_EQ(rest["runs"].size(), 1u);
  EXPECT_EQ(rest["runs"][0]["status"], "completed");
  // The missing cursor tells a client that there is no further page.
  EXPECT_FALSE(rest.contains("nextBefore"));

  // An unknown project is no error for the history route; it simply has no runs, and the answer
  // holds an empty list.
  auto none = records::Json::parse(call("GET", "/api/v1/history?renovateJob=default&project=owner/none").body);
  EXPECT_EQ(none["runs"].dump(), "[]");

  // The job list shows the finish of the last completed run.
  auto jobs = records::Json::parse(call("GET", "/api/v1/renovatejobs").body);
  // The failed and cancelled runs finished later, but they do not move lastSuccess away from
  // 10:00, the finish of the completed run.
  EXPECT_EQ(jobs[0]["projects"][0]["lastSuccess"], "2026-12-10T10:00:00Z");
}

// Limits run from 1 to 500 and days from 1 to 365, and values outside are refused, not clamped.
// The text must be a plain number: "1e2", a leading space (sent as %20) and twenty nines, more
// than 64 bits can hold, are errors too. The summary also checks that its job exists.
TEST_F(Api, HistoryQueriesOutOfRangeAnswer400) {
  start();
  struct Case {
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/history?project=a", 400, "missing renovateJob or project parameter"},
      {"/api/v1/history?renovateJob=default", 400, "missing renovateJob or project parameter"},
      {"/api/v1/history?renovateJob=default&project=a&limit=0", 400, "invalid limit parameter"},
      {"/api/v1/history?renovateJob=default&project=a&limit=501", 400, "invalid limit parameter"},
      {"/api/v1/history?renovateJob=default&project=a&limit=-5", 400, "invalid limit parameter"},
      {"/api/v1/history?renovateJob=default&project=a&limit=1e2", 400, "invalid limit parameter"},
      {"/api/v1/history?renovateJob=default&project=a&limit=99999999999999999999", 400, "invalid limit parameter"},
      {"/api/v1/history?renovateJob=default&project=a&before=0", 400, "invalid before parameter"},
      {"/api/v1/history?renovateJob=default&project=a&before=x", 400, "invalid before parameter"},
      {"/api/v1/history/summary", 400, "missing renovateJob parameter"},
      {"/api/v1/history/summary?renovateJob=default&days=0", 400, "invalid days parameter"},
      {"/api/v1/history/summary?renovateJob=default&days=366", 400, "invalid days parameter"},
      {"/api/v1/history/summary?renovateJob=default&days=%201", 400, "invalid days parameter"},
      {"/api/v1/history/summary?renovateJob=nope", 404, "job not found"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    const records::Json want{{"error", c.error}};
    EXPECT_EQ(r.body, want.dump() + "\n") << c.target;
  }
  // The largest accepted values, one below the refused 501 and 366. The first request also shows
  // that a project unknown to the store is fine here.
  EXPECT_EQ(call("GET", "/api/v1/history?renovateJob=default&project=a&limit=500").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/history/summary?renovateJob=default&days=365").status, 200);
}

TEST_F(Api, HistorySummaryCountsTheJobsDays) {
  addProjects("default", {"owner/a", "owner/b"});
  // The summary counts back from the server's clock, so the time is fixed. One run finishes 24
  // hours earlier, on the 16th at 12:00, the other one hour earlier, on the 17th at 11:00, and
  // each lands in a day of its own.
  const Time now = *ParseRFC3339("2026-12-17T12:00:00Z");
  ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "owner/a", {"default"},
                                          finishedRun(records::ProjectState::Completed, now - 24h, 4000)));
  ASSERT_TRUE(store_->UpdateProjectStatus(ctx_, "owner/b", {"default"},
                                          finishedRun(records::ProjectState::Failed, now - 1h, 8000)));
  brasklet::testing::ManualClock clock(now);
  start([&](Server& s) { s.SetClock(clock); });

  auto r = call("GET", "/api/v1/history/summary?renovateJob=default&days=2");
  ASSERT_EQ(r.status, 200) << r.body;
  auto summary = records::Json::parse(r.body);
  EXPECT_EQ(summary["days"], 2);
  // Two days include the current one, so the range starts at midnight UTC of the 16th and not 48
  // hours before noon on the 17th.
  EXPECT_EQ(summary["from"], "2026-12-16T00:00:00Z");
  EXPECT_EQ(summary["daily"].dump(),
            R"([{"date":"2026-12-16","completed":1,"failed":0,"cancelled":0,"outOfMemory":0,"total":1,"medianDurationMs":4000},)"
            R"({"date":"2026-12-17","completed":0,"failed":1,"cancelled":0,"outOfMemory":0,"total":1,"medianDurationMs":8000}])");
  // The failed run counts in its day but is no success, so owner/b shows the zero time as
  // lastSuccess instead of leaving the field out.
  EXPECT_EQ(summary["projects"].dump(),
            R"([{"name":"owner/a","lastSuccess":"2026-12-16T12:00:00Z"},)"
            R"({"name":"owner/b","lastSuccess":"0001-01-01T00:00:00Z"}])");
  // Without a days parameter the summary covers 30 days. Days without runs are listed as well,
  // since only two of the 30 have any.
  EXPECT_EQ(records::Json::parse(call("GET", "/api/v1/history/summary?renovateJob=default").body)["daily"].size(), 30u);
}

TEST_F(Api, JobListEscapesEveryTextHtmlSafeAsItIsWritten) {
  // The name contains the three HTML characters and U+2028, a line separator that JSON allows in
  // strings but that older JavaScript treats as the end of a line.
  addProjects("default", {"o/<script>&\xe2\x80\xa8" "x"});
  // Writes the raw texts straight into the columns, so any escaping in the answer comes from
  // building the list. The literal is split before the b because a hex escape takes in all hex
  // digits that follow, and b is one.
  execSQL(dbPath_, "UPDATE projects SET duration = '</b>', renovate_result_status = 'a\xe2\x80\xa9" "b'");
  start();
  auto r = call("GET", "/api/v1/renovatejobs");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("name":"o/\u003cscript\u003e\u0026\u2028x")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("duration":"\u003c/b\u003e")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("renovateResultStatus":"a\u2029b")"), std::string::npos) << r.body;
  // Covers the whole body and not only the fields named above. JSON's own syntax uses none of
  // these characters, so any hit would be text that was not escaped.
  EXPECT_EQ(r.body.find_first_of("<>&"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("]\n"));
  auto list = records::Json::parse(r.body);
  // Parsing gives the original name back, so the escapes change how the text is written and not
  // what it says.
  EXPECT_EQ(list[0]["projects"][0]["name"], "o/<script>&\xe2\x80\xa8" "x");
}

// ---- names the service answers to ----

// A page whose DNS name was made to resolve to this machine sends its own name as Host and a matching Origin:
// only the names the service answers to reach the UI and the API.
TEST_F(Api, ARequestNamingAnotherHostIsMisdirectedAndAnAllowedNameIsServed) {
  addProjects("default", {"owner/a"});
  start([this](Server& s) {
    s.SetResilience(&resilienceAPI_);
    s.SetMetrics(recorder_.get());
    // The entries are written untidily on purpose: spaces around one, capitals and a final dot in
    // the other. The cases below show that they still match, and that the Host header may differ
    // in case, port or final dot as well.
    s.SetAllowedHosts({" brasklet.example.com ", "Ops.Example.org."});
    s.SetWebhook({.forgejo = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(202); },
                  .schedule = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); }});
  });
  const std::string job = R"({"renovateJob":"default","project":"owner/a"})";
  // The machine's own name depends on where the test runs, so it is asked for instead of being
  // written down.
  const std::string machine = http::MachineHostNames().at(0);
  struct Case {
    const char* method;
    const char* target;
    // Sent as the Host header. The refused values include names that merely begin with localhost
    // or a loopback address, a name inside the brackets meant for IPv6, and a port that is not a
    // number. Plain IP addresses are accepted whatever their value.
    std::string host;
    int status;
  } cases[] = {
      // The rebinding page: its own name in Host and Origin alike.
      {"GET", "/api/v1/renovatejobs", "rebind.attacker.example:8081", 421},
      {"POST", "/api/v1/renovate", "rebind.attacker.example:8081", 421},
      {"POST", "/api/v1/executionOptions", "rebind.attacker.example", 421},
      {"GET", "/", "rebind.attacker.example", 421},
      {"GET", "/api/v1/nothing", "rebind.attacker.example", 421},
      {"GET", "/api/v1/version", "localhost.attacker.example", 421},
      {"GET", "/api/v1/version", "127.0.0.1.nip.io", 421},
      {"GET", "/api/v1/version", "a:b:c", 421},
      {"GET", "/api/v1/version", "[brasklet.example.com]", 421},
      {"GET", "/api/v1/version", "brasklet.example.com:80x", 421},
      // The names it answers to, with and without a port.
      {"GET", "/api/v1/renovatejobs", "127.0.0.1:8081", 200},
      {"GET", "/api/v1/version", "10.1.2.3", 200},
      {"GET", "/api/v1/version", "[::1]:8081", 200},
      {"GET", "/api/v1/version", "[fe80::1]", 200},
      {"GET", "/api/v1/version", "localhost:8081", 200},
      {"GET", "/api/v1/version", "LocalHost.", 200},
      {"GET", "/api/v1/version", machine, 200},
      {"GET", "/api/v1/version", machine + ":8081", 200},
      {"POST", "/api/v1/renovate", "brasklet.example.com:8081", 200},
      {"GET", "/api/v1/version", "BRASKLET.example.com.", 200},
      {"GET", "/api/v1/version", "ops.example.org:443", 200},
      // Forges, probes and scrapers use whatever name they were given.
      {"GET", "/healthz", "rebind.attacker.example", 200},
      {"GET", "/readyz", "rebind.attacker.example", 200},
      {"GET", "/metrics", "rebind.attacker.example", 200},
      {"POST", "/webhook/v1/forgejo", "rebind.attacker.example", 202},
      {"POST", "/webhook/v1/schedule", "rebind.attacker.example", 200},
  };
  for (const auto& c : cases) {
    Headers headers{{"Host", c.host}};
    // A browser sends an Origin with a POST, and here it matches the Host exactly. A check that
    // only compares the two would let the request through, so the refusal must come from the name
    // itself.
    if (std::string_view(c.method) == "POST") headers.emplace_back("Origin", "http://" + c.host);
    const std::string body = std::string_view(c.target).starts_with("/api/") ? job : "{}";
    auto r = call(c.method, c.target, std::string_view(c.method) == "POST" ? body : "", headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " Host " << c.host << ": " << r.body;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "{\"error\":\"misdirected request\"}\n");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  // Nothing the refused requests asked for happened.
  EXPECT_EQ(executor_.wakes.load(), 1);
  // One line per name, whatever its port; the access log has every request.
  auto refused = linesWithMsg(*sink_, "request rejected: host not allowed");
  std::set<std::string> hosts;
  for (const auto& line : refused) hosts.insert(line["host"].get<std::string>());
  // Ten requests are refused but only six names are logged: the five requests under the rebind
  // name, with and without a port, share one line, and each of the other five hosts has its own.
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_EQ(hosts.size(), 6u);
  EXPECT_TRUE(hosts.contains("rebind.attacker.example:8081"));
  EXPECT_EQ(refused[0]["level"], "WARN");
  EXPECT_EQ(refused[0]["path"], "/api/v1/renovatejobs");
  auto access = linesWithMsg(*sink_, "http request");
  // Unlike the warnings, access lines are not merged, so all ten refusals can be counted here.
  EXPECT_EQ(std::count_if(access.begin(), access.end(), [](const auto& l) { return l["status"] == 421; }), 10);
}

TEST_F(Api, AStarAmongTheAllowedHostsTurnsTheCheckOff) {
  // One star is enough, even next to an ordinary name: any Host is then served.
  start([](Server& s) { s.SetAllowedHosts({"brasklet.example.com", "*"}); });
  EXPECT_EQ(call("GET", "/api/v1/version", "", {{"Host", "anything.example"}}).status, 200);
}

TEST_F(Api, TheNamesOfRefusedHostsAreRememberedWithinABound) {
  start();
  // Names past the bound push the oldest out; a forgotten name is logged again when it comes back.
  for (std::size_t i = 0; i <= http::kMaxRememberedHosts; ++i) {
    ASSERT_EQ(call("GET", "/api/v1/version", "", {{"Host", fmt::format("n{}.example", i)}}).status, 421);
  }
  EXPECT_EQ(call("GET", "/api/v1/version", "", {{"Host", "n0.example"}}).status, 421);
  EXPECT_EQ(call("GET", "/api/v1/version", "", {{"Host", fmt::format("n{}.example", http::kMaxRememberedHosts)}}).status, 421);
  auto refused = linesWithMsg(*sink_, "request rejected: host not allowed");
  // One line per name in the loop makes the bound plus one. Then n0, forgotten by now, is logged
  // again, while the newest name is still remembered and adds nothing. With a bound of 100 that is
  // 101 + 1 = 102 lines, the last of them for n0.
  ASSERT_EQ(refused.size(), http::kMaxRememberedHosts + 2);
  EXPECT_EQ(refused.back()["host"], "n0.example");
}

// ---- project names ----

TEST_F(Api, ProjectNamesOverTheBoundOrWithControlCharactersAreRefusedOnEveryRoute) {
  addProjects("default", {"owner/a"});
  start();
  // As long a name as the header limit lets through in the request line.
  const std::string huge = "owner/" + std::string((1 << 20) - 8192, 'a');
  auto r = call("POST", "/api/v1/breaker/bypass/" + huge);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid project name\"}\n");
  // A bypass creates an entry under the given name, so an accepted name of about a megabyte would
  // stay in the manager's memory.
  EXPECT_TRUE(manager_.Snapshot().Projects.empty());
  EXPECT_TRUE(linesWithMsg(*sink_, "manual bypass set via API").empty());

  // Exactly 512 bytes: six for "owner/" and 506 letters. This is the longest name accepted, and
  // the first refused name below is one byte longer.
  const std::string longest = "owner/" + std::string(512 - 6, 'b');
  EXPECT_EQ(call("POST", "/api/v1/breaker/bypass/" + longest).status, 204);
  EXPECT_TRUE(manager_.Snapshot().Projects.contains(longest));

  // After the name that is too long come control characters: 0x01, tab, newline, 0x7f, U+0085 as
  // its two UTF-8 bytes, and a zero byte. The last string is built with its length of 9, because a
  // plain literal would end at the zero byte and become the valid "owner/a".
  const std::string refused[] = {longest + "b", "owner/a\x01", "owner/\tb", "owner/a\nb", "owner/a\x7f",
                                 "owner/a\xc2\x85" "b", std::string("owner/a\0b", 9)};
  for (const auto& name : refused) {
    // The name travels percent-encoded in paths and queries and with JSON escapes in bodies. The
    // check therefore has to look at the decoded name, since the request text itself holds no
    // control character.
    const std::string encoded = http::EscapePath(name);
    const std::string body = records::Json{{"renovateJob", "default"}, {"project", name}}.dump();
    struct Route {
      const char* method;
      std::string target;
      std::string body;
    } routes[] = {
        {"POST", "/api/v1/renovate", body},
        {"POST", "/api/v1/renovate/cancel", body},
        {"POST", "/api/v1/breaker/bypass/" + encoded, ""},
        {"GET", "/api/v1/logs?renovate=default&project=" + encoded, ""},
        {"GET", "/api/v1/logs/live?project=" + encoded, ""},
        {"GET", "/api/v1/history?renovateJob=default&project=" + encoded, ""},
    };
    for (const auto& route : routes) {
      auto answer = call(route.method, route.target, route.body);
      EXPECT_EQ(answer.status, 400) << route.method << " " << route.target.substr(0, 80) << ": " << answer.body;
      EXPECT_EQ(answer.body, "{\"error\":\"invalid project name\"}\n") << route.target.substr(0, 80);
    }
  }
  // The one entry is the 512-byte name accepted above; none of the refused names was added.
  EXPECT_EQ(manager_.Snapshot().Projects.size(), 1u);
  EXPECT_EQ(executor_.wakes.load(), 0);
  // A name within the bound still reaches the store.
  EXPECT_EQ(call("POST", "/api/v1/renovate", R"({"renovateJob":"default","project":"owner/a"})").status, 200);
  EXPECT_EQ(statusOf("default", "owner/a"), "scheduled");
}

// The gauges must count the waiting replays alone. The hundred manual bypasses add projects to the
// manager but do not wait for a replay, so the depth stays 3 and does not become 103.
TEST_F(Api, MetricsReadTheBreakerGaugesWithoutASnapshot) {
  for (const char* p : {"q/1", "q/2", "q/3"}) ASSERT_TRUE(manager_.EnqueueWebhookReplay(p));
  for (int i = 0; i < 100; ++i) manager_.MarkManual(fmt::format("bypass/{}", i));
  const resilience::Gauges gauges = manager_.Gauges();
  EXPECT_EQ(gauges.PendingReplayCount, 3);
  EXPECT_EQ(gauges.State, resilience::StateClosed);
  start();
  auto r = call("GET", "/metrics");
  EXPECT_NE(r.body.find("renovate_queue_depth 3"), std::string::npos) << r.body.substr(0, 2000);
}

// ---- framing ----

TEST_F(Api, EveryUIAnswerForbidsFraming) {
  const auto root = dir_.Path() / "static";
  std::filesystem::create_directories(root / "pages");
  std::filesystem::create_directories(root / "js");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the server starts.
  for (const char* file : {"index.html", "pages/logs.html", "js/app.js"}) std::ofstream(root / file) << "x";
  start([this, root](Server& s) {
    // Runs after start() has set its directory that does not exist, and so replaces it and turns
    // the UI routes on.
    s.SetStaticDir(root.string());
    s.SetMetrics(recorder_.get());
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/", 200},          {"GET", "/index.html", 200}, {"GET", "/logs", 200}, {"GET", "/logs.html", 200},
      {"GET", "/js/app.js", 200}, {"HEAD", "/js/app.js", 200}, {"GET", "/js/", 200},  {"GET", "/js", 301},
      {"GET", "/missing.png", 404}, {"POST", "/js/app.js", 405},
  };
  // The expected codes also show how paths map to files: /logs and /logs.html both find
  // pages/logs.html, /js redirects to /js/, and /js/ answers 200 although that directory has no
  // index file.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace brasklet::server
