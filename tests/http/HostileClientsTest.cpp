// The HTTP server against clients that are careless or hostile: handlers that throw, more requests than
// workers, clients that stop reading, go away after talking, open thousands of connections or trickle their
// headers. Real loopback connections throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/HttpServer.h"
#include "http/StaticFiles.h"
#include "support/HttpClient.h"

namespace brasklet::http {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;

// Runs an HttpServer on a thread of its own for as long as the object lives. Whatever a handler
// captures by reference must be declared before it, so that it outlives the last handler call.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    // Host and port replace whatever the caller passed. Port "0" lets the system pick a free port,
    // so tests can run side by side; Port() tells which one it became.
    options.host = "127.0.0.1";
    options.port = "0";
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    // Listening is done before the thread starts, so a client may connect as soon as the
    // constructor returns, even if Serve has not run yet.
    auto listened = server_->Listen();
    EXPECT_TRUE(listened) << (listened ? "" : listened.error().Text());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    // Close has to come first: it makes Serve return, without which the join would wait for ever.
    server_->Close();
    serving_.join();
  }
  int Port() const { return server_->Port(); }
  HttpServer& Server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

Handler okHandler() {
  return [](Request&, ResponseWriter& w) { (void)w.Write("ok"); };
}

// Waits until `done` holds, at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero. The limit is checked between calls only; a slow `done` is not interrupted.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HostileClients, AHandlerThatThrowsAnswers500IsLoggedWithItsRouteAndTheServerGoesOn) {
  auto sink = std::make_shared<MemoryLogSink>();
  ServerOptions options;
  options.logger = Logger(sink, LogLevel::Debug);
  TestServer server(
      [](Request& req, ResponseWriter& w) {
        if (req.Path == "/std") throw std::runtime_error("number out of range");
        // Not a std::exception, so there is no what() to log; the expected text is "unknown
        // exception".
        if (req.Path == "/other") throw 42;
        if (req.Path == "/written") {
          (void)w.Write("half an answer");
          // The text written before this throw was not flushed, so the server can still drop it
          // and answer 500.
          throw std::out_of_range("late");
        }
        if (req.Path == "/flushed") {
          (void)w.Write("data: one\n\n");
          (void)w.Flush();
          // Here the flush has already sent the status and the first data, so a 500 is no longer
          // possible.
          throw std::logic_error("mid-stream");
        }
        (void)w.Write("fine");
      },
      options);

  struct Case {
    const char* path;
    const char* error;
  };
  for (const Case& c : {Case{"/std", "number out of range"}, Case{"/other", "unknown exception"}, Case{"/written", "late"}}) {
    SCOPED_TRACE(c.path);
    auto r = HttpDo(server.Port(), "GET", c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    // The exact body shows two things: nothing of "half an answer" is left in front, and the
    // exception's text stays in the log and does not reach the client.
    EXPECT_EQ(r->body, "{\"error\":\"internal error\"}\n");
    bool logged = false;
    // The records are read as soon as the answer has come, without waiting, so the server has to
    // log before it answers.
    for (const auto& line : sink->Records()) {
      if (line["msg"] == "request handler failed" && line["path"] == c.path) {
        EXPECT_EQ(line["level"], "ERROR");
        EXPECT_EQ(line["method"], "GET");
        EXPECT_EQ(line["error"], c.error);
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
  }

  // Once the head went out the answer cannot change: the body is cut off, never completed.
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /flushed HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.ReadResponse());
  EXPECT_TRUE(conn.WaitClosed());
  // A zero-length chunk ends a chunked body. Its absence is how the client can tell a broken
  // answer from a finished one.
  EXPECT_EQ(conn.Received().find("0\r\n\r\n"), std::string::npos);

  auto after = HttpDo(server.Port(), "GET", "/ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

TEST(HostileClients, AFullWorkerQueueAnswers503AtOnceWhileHealthChecksStillAnswer) {
  // Declared before the server because blocked handlers still use it while the server shuts down.
  std::latch release(1);
  std::atomic<int> running{0};
  ServerOptions options;
  // Two workers and one place in the queue take in three requests, so the fourth is the first to
  // be refused.
  options.maxWorkers = 2;
  options.keepWorkers = 2;
  options.maxQueued = 1;
  options.inlinePaths = {"/healthz"};
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        if (req.Path == "/healthz") {
          (void)w.Write("{\"status\":\"ok\"}\n");
          return;
        }
        // Counted before blocking, so the test can see that a worker has really taken the request.
        ++running;
        release.wait();
        (void)w.Write("slow");
      },
      options);
  // Lets the handlers go also when an assertion below ends the test early (the server waits for them).
  bool released = false;
  auto releaseHandlers = [&] {
    // Runs at most once: it is called in the test and again at scope exit, and counting a latch
    // below zero is undefined behaviour.
    if (!std::exchange(released, true)) release.count_down();
  };
  // Declared after the server and so destroyed before it: the handlers are let go before the
  // server's destructor waits for them.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } atExit{releaseHandlers};

  // Two requests take both workers, a third waits in the queue.
  std::vector<std::unique_ptr<HttpConn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<HttpConn>(server.Port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The first two are confirmed one by one, running reaching 1 and then 2, so both workers are
    // taken before the third is sent. The third cannot start, so there is no count to wait for
    // here.
    if (i < 2) {
      ASSERT_TRUE(eventually([&] { return running.load() == i + 1; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return server.Server().WorkerThreads() == 2; }));
  // Until the server has read the third, a fourth could take its place in the queue.
  ASSERT_TRUE(eventually([&] { return server.Server().QueuedRequests() == 1; }));

  // The fourth finds the queue full: 503 at once, and told when to come back.
  auto busy = HttpDo(server.Port(), "GET", "/slow");
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "{\"error\":\"server busy\"}\n");
  EXPECT_EQ(busy->Header("Content-Type"), "application/json");
  EXPECT_EQ(busy->Header("Retry-After"), "1");
  EXPECT_GE(server.Server().BusyAnswers(), 1u);

  // The health check needs no worker.
  auto health = HttpDo(server.Port(), "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");

  releaseHandlers();
  // All three are answered, also the one that was queued: it gets a worker once the first ones are
  // free.
  for (auto& conn : slow) {
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
  }
}

TEST(HostileClients, AClientThatStopsReadingIsCutAfterTheStallTimeoutEvenWithoutAWriteDeadline) {
  ServerOptions options;
  options.stallTimeout = 300ms;
  std::promise<std::pair<bool, bool>> ended;  // the write failed, the request's context ended
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        (void)w.DisableWriteDeadline();
        const std::string piece(64 * 1024, 'x');
        bool failed = false;
        // Up to 100,000 pieces of 64 KiB, about 6.5 GB, far more than the socket buffers hold.
        // With a client that does not read, the writes must stall long before the loop runs out.
        for (int i = 0; i < 100'000 && !failed; ++i) {
          failed = !w.Write(piece) || !w.Flush();
        }
        // The context is read right after the failed write, so the cut must already have ended it
        // by the time the handler learns of the failure.
        ended.set_value({failed, req.Ctx.Done()});
      },
      options);
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The client reads nothing from here on.
  auto future = ended.get_future();
  // A bounded wait, so that a stall that is never cut shows as a failed assertion here.
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto [failed, done] = future.get();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(done);
  // The client object is still open at this point, so the count can only drop because the server
  // closed its side.
  EXPECT_TRUE(eventually([&] { return server.Server().OpenConnections() == 0; }));
}

TEST(HostileClients, AClientLeavingIsNoticedAlsoAfterItSentMoreBytesDuringTheResponse) {
  std::latch started(1);
  std::promise<bool> ended;
  TestServer server([&](Request& req, ResponseWriter& w) {
    (void)w.Write("data: hello\n\n");
    (void)w.Flush();
    started.count_down();
    // Waits for up to 30 s, longer than the 20 s the test allows below, so a departure that goes
    // unnoticed fails the test and cannot pass by running out.
    ended.set_value(req.Ctx.WaitFor(30s));
  });
  {
    // The inner scope ends the connection: leaving it destroys the client while the handler is
    // still waiting.
    HttpConn conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("data: hello"));
    started.wait();
    // Bytes while the stream runs (a keep-alive ping, the next request) must not end the watch.
    ASSERT_TRUE(conn.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Gives the server time to see the extra bytes on their own, before the close arrives behind
    // them.
    std::this_thread::sleep_for(50ms);
  }
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(HostileClients, ConnectionsPastTheCapAreClosedAtOnceAndCounted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit to the hard one, which a process may do without privileges. It stays
  // raised for the rest of this process.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kClients = 5000;
  constexpr std::size_t kCap = 1000;
  // Clients and server share this process: 5000 client sockets, 1000 accepted ones and 200 to
  // spare make 6200 descriptors.
  if (limit.rlim_cur < kClients + kCap + 200) GTEST_SKIP() << "open-file limit " << limit.rlim_cur << " too low";

  ServerOptions options;
  options.maxConnections = kCap;
  TestServer server(okHandler(), options);
  std::vector<std::unique_ptr<HttpConn>> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConn>(server.Port()));
    // Holds for the refused ones too: the system completes the connection before the server
    // decides to close it.
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // The server works through the connections at its own pace, so the exact counts below, 1000 open
  // and 4000 refused, mean something only once all 5000 are accounted for.
  ASSERT_TRUE(eventually([&] { return server.Server().OpenConnections() + server.Server().RefusedConnections() == kClients; }, 30s));
  EXPECT_EQ(server.Server().OpenConnections(), kCap);
  EXPECT_EQ(server.Server().RefusedConnections(), kClients - kCap);

  // The admitted ones are served; the refused ones find their connection closed.
  int answered = 0;
  int closed = 0;
  for (auto& c : clients) {
    // Sending to a connection the other side has closed may fail at once or still succeed, so a
    // refused client is counted either here or by the failed read below.
    if (!c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) {
      ++closed;
      continue;
    }
    auto r = c->ReadResponse(false, 5s);
    if (r) {
      ++answered;
    } else {
      ++closed;
    }
  }
  EXPECT_EQ(answered, static_cast<int>(kCap));
  EXPECT_EQ(closed, kClients - static_cast<int>(kCap));
  clients.clear();
  // The server must have noticed the clients leaving before the next request, which would
  // otherwise be refused at the cap.
  ASSERT_TRUE(eventually([&] { return server.Server().OpenConnections() == 0; }));
  auto after = HttpDo(server.Port(), "GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HostileClients, HeadersTrickledSlowerThanTheReadTimeoutEndTheConnection) {
  ServerOptions options;
  options.readTimeout = 400ms;
  TestServer server(okHandler(), options);
  HttpConn conn(server.Port());
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  // One byte every 20 ms keeps the connection busy for four seconds; the read timeout ends it first.
  for (char c : request) {
    if (!conn.Send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    // Serves as the 20 ms pause between bytes and as the check for the cut.
    if (conn.WaitClosed(20ms)) {
      cut = true;
      break;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut);
  // A little under the 400 ms timeout, because the server may have started its clock before
  // `start` was taken.
  EXPECT_GE(elapsed, 350ms);
  // The request is 237 bytes, so sending it all would take over 4.7 s. Ending below 3 s shows that
  // single bytes do not renew the timeout.
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(conn.Received(), "");
}

// Records what a handler writes, to see how a file goes out.
class recordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  Status Write(std::string_view data) override {
    // Keeps the biggest single piece, which shows whether a file was passed on in parts or read
    // into memory whole.
    largestWrite = std::max(largestWrite, data.size());
    body.append(data);
    return {};
  }
  Status Flush() override {
    ++flushes;
    return {};
  }
  Status DisableWriteDeadline() override { return {}; }
  int StatusCode() const override { return status; }

  Headers headers;
  // Stays 200 if the handler never calls WriteHeader.
  int status = 200;
  std::string body;
  std::size_t largestWrite = 0;
  int flushes = 0;
};

TEST(HostileClients, AStaticFileGoesOutFromDiskInPiecesWithItsLength) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("brasklet-static-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content;
  // Numbered lines make each part of the file different, so a piece that is lost, repeated or out
  // of order changes the comparison.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before it is served.
  std::ofstream(dir / "big.txt", std::ios::binary) << content;

  Handler files = FileServer(dir.string() + "/");
  Request req;
  req.Method = "GET";
  req.Path = "/big.txt";
  recordingWriter w;
  files(req, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(w.body, content);
  EXPECT_LE(w.largestWrite, 64u * 1024);
  // 3 MiB in pieces of at most 64 KiB is at least 48 pieces; 40 flushes leave some slack while
  // still ruling out one flush at the end.
  EXPECT_GE(w.flushes, 40);

  // Over a real connection the client gets exactly the file.
  TestServer server(FileServer(dir.string() + "/"));
  auto r = HttpDo(server.Port(), "GET", "/big.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(content.size()));
  // With the length known in advance there is no need for chunks, and the client can tell a
  // cut-off file from a whole one.
  EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
  EXPECT_EQ(r->body, content);
  auto head = HttpDo(server.Port(), "HEAD", "/big.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brasklet::http
