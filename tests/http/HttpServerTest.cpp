// The generic HTTP server over real loopback connections: framing, keep-alive and pipelining, HEAD, limits,
// timeouts, streaming with flush, client-gone detection, idle connections without threads, and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "http/HttpServer.h"
#include "support/HttpClient.h"

namespace brasklet::http {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A server on a free loopback port, serving until the test ends.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = "0";
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    auto listened = server_->Listen();
    EXPECT_TRUE(listened) << (listened ? "" : listened.error().Text());
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    serving_.join();
  }
  int Port() const { return server_->Port(); }
  HttpServer& Server() { return *server_; }
  Status Served() const { return served_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
};

void echo(Request& req, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Method", req.Method);
  (void)w.Write(req.Method + " " + req.Path + " q=" + req.Query("q") + " body=" + req.Body +
                (req.BodyTooLarge ? " too-large" : ""));
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsAnswerInOrderOnOneConnection) {
  TestServer server(echo);
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /a?q=x%20y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = conn.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a q=x y body=");
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->body.size()));
  EXPECT_FALSE(first->HasHeader("Connection"));

  // Three requests in one write, the second with a body.
  ASSERT_TRUE(conn.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                        "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                        "GET /d HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* expected : {"GET /b q= body=", "POST /c q= body=hello", "GET /d q= body="}) {
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
  }
}

TEST(HttpServer, HeadKeepsTheLengthAndDropsTheBody) {
  TestServer server(echo);
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = conn.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /x q= body=").size()));
  EXPECT_EQ(head->Header("X-Method"), "HEAD");
  auto next = conn.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y q= body=");
}

TEST(HttpServer, ConnectionCloseAndHttp10EndTheConnection) {
  TestServer server(echo);
  struct Case {
    const char* request;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    HttpConn conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection") == "close", c.closes) << c.request;
    EXPECT_EQ(conn.WaitClosed(c.closes ? 5000ms : 300ms), c.closes) << c.request;
  }
}

TEST(HttpServer, OversizedHeadersAnswer431) {
  TestServer server(echo);
  HttpConn conn(server.Port());
  std::string big(1100 * 1024, 'a');
  conn.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n");
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(HttpServer, BodiesOverTheLimitAreNotReadOn) {
  ServerOptions options;
  options.maxBodyBytes = 10;
  std::atomic<int> calls{0};
  TestServer server(
      [&](Request& req, ResponseWriter& w) {
        ++calls;
        echo(req, w);
      },
      options);
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  } cases[] = {
      {"at the limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "POST /p q= body=0123456789"},
      {"announced length over the limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n",
       "POST /p q= body= too-large"},
      {"chunked over the limit",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
       "POST /p q= body=012345 too-large"},
  };
  for (const auto& c : cases) {
    HttpConn conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // A connection whose body was left unread cannot carry another request.
    EXPECT_EQ(r->Header("Connection") == "close", c.body.ends_with("too-large")) << c.name;
  }
}

TEST(HttpServer, FlushSendsEachPieceAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer server([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    EXPECT_TRUE(w.Flush());
    released.wait();
    (void)w.Write("data: two\n\n");
    EXPECT_TRUE(w.Flush());
  });
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The first event arrives while the handler still waits.
  ASSERT_TRUE(conn.ReadUntil("data: one\n\n"));
  EXPECT_NE(conn.Received().find("Transfer-Encoding: chunked"), std::string::npos);
  release.set_value();
  ASSERT_TRUE(conn.ReadUntil("0\r\n\r\n"));
  EXPECT_NE(conn.Received().find("data: two\n\n"), std::string::npos);
}

// Send hands what is written to the socket without waiting for it: a handler that has sent far more than a
// non-reading client takes still returns; the client later reads it all. Abort then cuts the answer: the
// client sees the pieces before it and no end of the body, and nothing written after it goes out.
TEST(HttpServer, SendDoesNotWaitForTheClientAndAbortCutsTheAnswer) {
  const std::string piece(256 * 1024, 'x');
  std::promise<void> sent;
  TestServer server([&](Request& req, ResponseWriter& w) {
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(w.Write(piece));
      EXPECT_TRUE(w.Send());
    }
    if (req.Path == "/sent") {
      sent.set_value();
      return;
    }
    w.Abort();
    EXPECT_FALSE(w.Write("after"));
    EXPECT_FALSE(w.Send());
  });
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /sent HTTP/1.1\r\nHost: h\r\n\r\n"));
  // 16 MiB, more than the sockets between hold, handed over while the client reads nothing.
  ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready);
  auto whole = conn.ReadResponse();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(whole->body.size(), 64 * piece.size());

  ASSERT_TRUE(conn.Send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.ReadResponse()) << "a cut answer never reads as complete";
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(conn.Received().find("after"), std::string::npos);
  EXPECT_FALSE(conn.Received().ends_with("0\r\n\r\n"));
}

// A write the socket cannot take at once waits in the event loop and is done later, after the call that
// started it has returned: its buffers must still be there then. A client with a small receive window that
// starts reading late gets every byte of a large answer as it was written.
TEST(HttpServer, ALargeAnswerToASlowReaderArrivesWhole) {
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  TestServer server([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(body.substr(0, body.size() / 2));
    (void)w.Write(body.substr(body.size() / 2));
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(300ms);  // the server's socket fills up; its write waits for the client
  std::string received;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(received.size() - headEnd - 4, body.size());
  EXPECT_TRUE(received.compare(headEnd + 4, std::string::npos, body) == 0) << "the body arrived changed";
}

TEST(HttpServer, ClientGoingAwayEndsTheRequestContext) {
  std::promise<bool> ended;
  TestServer server([&](Request& req, ResponseWriter& w) {
    (void)w.Write("data: hello\n\n");
    (void)w.Flush();
    ended.set_value(req.Ctx.WaitFor(30s));
  });
  {
    HttpConn conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("data: hello"));
  }
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(HttpServer, WriteDeadlineCutsALateResponseUnlessLifted) {
  ServerOptions options;
  options.writeTimeout = 300ms;
  TestServer server(
      [](Request& req, ResponseWriter& w) {
        if (req.Path == "/lifted") (void)w.DisableWriteDeadline();
        std::this_thread::sleep_for(600ms);
        (void)w.Write("late");
      },
      options);
  auto lifted = HttpDo(server.Port(), "GET", "/lifted");
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->body, "late");
  HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.ReadResponse());
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(HttpServer, ReadAndIdleTimeoutsCloseTheConnection) {
  ServerOptions options;
  options.readTimeout = 300ms;
  options.idleTimeout = 500ms;
  TestServer server(echo, options);
  HttpConn partial(server.Port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: h\r\n"));  // headers never end
  EXPECT_TRUE(partial.WaitClosed(5s));

  HttpConn idle(server.Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(idle.WaitClosed(5s));
}

TEST(HttpServer, IdleKeepAliveConnectionsTakeNoThreads) {
  TestServer server(echo);
  // Warm the worker pool and the event loops first.
  ASSERT_TRUE(HttpDo(server.Port(), "GET", "/"));
  const int before = threadCount();
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 300; ++i) {
    auto conn = std::make_unique<HttpConn>(server.Port());
    ASSERT_TRUE(conn->Connected());
    conns.push_back(std::move(conn));
  }
  // Each served one request and now waits idle.
  for (auto& conn : conns) {
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(conn->ReadResponse());
  }
  EXPECT_EQ(server.Server().OpenConnections(), 300u);
  // Sequential requests need one worker at a time. A request can still arrive while the worker that answered the
  // one before is between its last write and its return to the pool, and the pool then starts another: a
  // handful, never one per connection.
  EXPECT_LE(threadCount() - before, 8);
}

TEST(HttpServer, WorkersStartedForABurstEndOnceItIsOver) {
  // Eight handlers that wait for each other need eight workers at once.
  std::latch together(8);
  std::atomic<int> served{0};
  auto handler = [&](Request&, ResponseWriter& w) {
    if (++served <= 8) together.arrive_and_wait();
    (void)w.Write("ok");
  };
  ServerOptions options;
  options.keepWorkers = 2;
  options.workerIdleTimeout = 300ms;
  TestServer server(handler, options);
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<HttpConn>(server.Port()));
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (auto& conn : conns) ASSERT_TRUE(conn->ReadResponse(false, 30s));
  EXPECT_GE(server.Server().WorkerThreads(), 8u);

  // The connections stay open and idle; the extra workers end, the kept ones stay.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.Server().WorkerThreads() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.Server().WorkerThreads(), 2u);
  EXPECT_EQ(server.Server().OpenConnections(), 8u);

  // A retired worker's place is taken again when work comes back.
  for (auto& conn : conns) ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (auto& conn : conns) {
    auto r = conn->ReadResponse(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsInFlightRequestsFinish) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path == "/slow") {
      entered.count_down();
      released.wait();
    }
    (void)w.Write("done " + req.Path);
  });
  HttpConn idle(server.Port());
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  HttpConn busy(server.Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();

  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    return server.Server().Shutdown(ctx);
  });
  EXPECT_TRUE(idle.WaitClosed(5s));
  // No new connections are accepted.
  std::this_thread::sleep_for(100ms);
  HttpConn late(server.Port());
  EXPECT_TRUE(!late.Connected() || !late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") || !late.ReadResponse(false, 2s));

  release.set_value();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  auto result = shutdown.get();
  EXPECT_TRUE(result) << (result ? "" : result.error().Text());
}

TEST(HttpServer, ShutdownPastItsDeadlineReturnsTheDeadlineErrorAndCloseEndsTheStream) {
  std::latch entered(1);
  std::atomic<bool> ctxEnded{false};
  auto server = std::make_unique<TestServer>([&](Request& req, ResponseWriter& w) {
    (void)w.Write("data: x\n\n");
    (void)w.Flush();
    entered.count_down();
    ctxEnded = req.Ctx.WaitFor(60s);
  });
  HttpConn stream(server->Port());
  ASSERT_TRUE(stream.Send("GET /live HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto result = server->Server().Shutdown(ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(Context::ErrDeadlineExceeded()));
  server.reset();  // Close: ends the request's context and joins the handler
  EXPECT_TRUE(ctxEnded.load());
}

TEST(HttpServer, ServeReturnsServerClosedAfterShutdown) {
  auto server = std::make_unique<HttpServer>(echo, ServerOptions{.host = "127.0.0.1", .port = "0"});
  std::promise<Status> served;
  std::thread t([&] { served.set_value(server->Serve()); });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  while (server->Port() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(server->Shutdown(ctx));
  auto result = served.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrServerClosed()));
  t.join();
}

TEST(HttpServer, BindingAPortInUseFails) {
  TestServer first(echo);
  HttpServer second(echo, ServerOptions{.host = "127.0.0.1", .port = std::to_string(first.Port())});
  auto listened = second.Listen();
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
}

TEST(HttpServer, MalformedRequestsAnswer400AndClose) {
  TestServer server(echo);
  for (const char* request : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    HttpConn conn(server.Port());
    ASSERT_TRUE(conn.Send(request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    EXPECT_TRUE(conn.WaitClosed()) << request;
  }
}

}  // namespace
}  // namespace brasklet::http
