// The log streams under load: how many may be open at once, how a stored log is cut into writes and
// flushes, and the listener's connection metrics. A real store file and real loopback HTTP.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <fmt/format.h>

#include "server/EventLoop.h"
#include "server/ServerTestSupport.h"
#include "support/ManualClock.h"

namespace brasklet::server {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::HttpConn;
using brasklet::testing::HttpDo;

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = statestore::SQLiteStore::Open((dir_.Path() / "state.db").string(),
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    auto recorder = metrics::Recorder::New(metrics::ModeAll);
    ASSERT_TRUE(recorder);
    recorder_ = std::move(*recorder);
    server_ = std::make_unique<Server>(*store_, nullptr, NextRunFunc{}, nullptr,
                                       Logger(std::make_shared<MemoryLogSink>(), LogLevel::Debug), "test", 4096);
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    server_->SetMetrics(recorder_.get());
    server_->SetLimits({.maxConnections = 4096, .maxStreams = 1});
    server_->SetExitFunc([](int status) { FAIL() << "listener failed with exit status " << status; });
    server_->Start();
    ASSERT_GT(server_->Port(), 0);
  }

  void TearDown() override {
    server_.reset();
    store_.reset();
  }

  testing::TempDir dir_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  std::unique_ptr<metrics::Recorder> recorder_;
  std::unique_ptr<Server> server_;
};

TEST_F(Streams, OneStreamPastTheBoundAnswers503UntilAnOpenOneEnds) {
  records::RenovateJob job;
  job.Name = "default";
  ASSERT_TRUE(store_->ReconcileProjects(Context::Background(), job, {"big/log"}));
  std::string log;
  for (int i = 0; log.size() < 32'000'000; ++i) log += "{\"msg\":\"line " + std::to_string(i) + "\"}\n";
  ASSERT_TRUE(store_->StoreProjectLogs(Context::Background(), {"default"}, "big/log", log));
  const std::string request = "GET /api/v1/logs?renovate=default&project=big/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // A client that reads the head and then nothing: its stream stays open, blocked on the full socket.
  auto holder = std::make_unique<HttpConn>(server_->Port());
  ASSERT_TRUE(holder->Send(request));
  ASSERT_TRUE(holder->ReadUntil("data: "));

  auto refused = HttpDo(server_->Port(), "GET", "/api/v1/logs?renovate=default&project=big/log");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"error\":\"too many log streams\"}\n");
  EXPECT_EQ(refused->Header("Retry-After"), "1");

  // Once the holder leaves, its place is free again.
  holder.reset();
  std::optional<brasklet::testing::HttpResponse> after;
  // The whole 32 MB log is then read; a sanitizer build takes its time over that.
  ASSERT_TRUE(eventually([&] {
    HttpConn conn(server_->Port());
    if (!conn.Send(request)) return false;
    after = conn.ReadResponse(false, 180s);
    return after && after->status == 200;
  }));
  EXPECT_TRUE(after->body.ends_with("event: done\ndata: {}\n\n"));
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_EQ(after->body.size(), log.size() + 7 * lines + std::string("event: done\ndata: {}\n\n").size());
}

TEST_F(Streams, MetricsShowOpenConnections) {
  HttpConn idle(server_->Port());
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  auto r = HttpDo(server_->Port(), "GET", "/metrics");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\nbrasklet_http_connections 2\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\nbrasklet_http_connections_refused_total 0\n"), std::string::npos);
}

// Stored-log streams past their hold whose copies the stream memory bound has no room for: they read on in
// pieces, to the end of the log they began with, or to an error event once a new run replaced that log.
class PiecewiseStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = statestore::StoreSettings::FromEnvironment();
    settings.StreamMemoryBytes = 1024;
    auto opened = statestore::SQLiteStore::Open((dir_.Path() / "state.db").string(), settings,
                                                Logger(std::make_shared<MemoryLogSink>(), LogLevel::Error), clock_);
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    server_ = std::make_unique<Server>(*store_, nullptr, NextRunFunc{}, nullptr,
                                       Logger(std::make_shared<MemoryLogSink>(), LogLevel::Debug), "test", 4096);
    server_->SetListenAddress("127.0.0.1", "0");
    server_->SetStaticDir((dir_.Path() / "no-static").string());
    server_->SetExitFunc([](int status) { FAIL() << "listener failed with exit status " << status; });
    server_->Start();
    ASSERT_GT(server_->Port(), 0);
    records::RenovateJob job;
    job.Name = "default";
    ASSERT_TRUE(store_->ReconcileProjects(Context::Background(), job, {"big/log"}));
  }

  void TearDown() override {
    server_.reset();
    store_.reset();
  }

  // About 8 MB: more than the sockets and the response writer hold, so a client that stops reading holds its
  // stream in the middle of the log.
  static std::string logOf(std::string_view tag) {
    std::string log;
    for (int i = 0; log.size() < 8'000'000; ++i) {
      log += fmt::format("{{\"msg\":\"{} line {}\",\"pad\":\"{}\"}}\n", tag, i, std::string(200, 'x'));
    }
    return log;
  }
  static std::string eventsOf(std::string_view log) {
    std::string events;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t nl = log.find('\n', at);
      events += fmt::format("data: {}\n\n", log.substr(at, nl - at));
      at = nl + 1;
    }
    return events;
  }

  // Opens a stream, reads its first event and stops reading; then `meanwhile` runs and the hold passes; then
  // the rest is read.
  std::optional<brasklet::testing::HttpResponse> slowStream(const std::function<void()>& meanwhile) {
    HttpConn conn(server_->Port());
    EXPECT_TRUE(conn.Send("GET /api/v1/logs?renovate=default&project=big/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(conn.ReadUntil("data: "));
    meanwhile();
    clock_.Advance(3s);
    return conn.ReadResponse(false, 180s);
  }

  testing::TempDir dir_;
  brasklet::testing::ManualClock clock_;
  std::unique_ptr<statestore::SQLiteStore> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(PiecewiseStreams, ASlowStreamReadsTheWholeLogInPieces) {
  const std::string log = logOf("first");
  ASSERT_TRUE(store_->StoreProjectLogs(Context::Background(), {"default"}, "big/log", log));
  auto response = slowStream([] {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body == eventsOf(log) + "event: done\ndata: {}\n\n") << "the whole log, then done";
}

TEST_F(PiecewiseStreams, ASlowStreamWhoseLogIsReplacedEndsWithTheErrorEvent) {
  const std::string first = logOf("first");
  ASSERT_TRUE(store_->StoreProjectLogs(Context::Background(), {"default"}, "big/log", first));
  auto response = slowStream(
      [&] { ASSERT_TRUE(store_->StoreProjectLogs(Context::Background(), {"default"}, "big/log", logOf("second"))); });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  const std::string errorEvent = "event: error\ndata: {\"error\":\"stream read error\"}\n\n";
  ASSERT_TRUE(response->body.ends_with(errorEvent)) << response->body.substr(response->body.size() - 200);
  const std::string sent = response->body.substr(0, response->body.size() - errorEvent.size());
  const std::string events = eventsOf(first);
  EXPECT_LT(sent.size(), events.size());
  EXPECT_TRUE(events.starts_with(sent)) << "what was sent is the beginning of the first log";
  EXPECT_EQ(sent.find("second line"), std::string::npos);
}

// Hands out prepared reads, then the end.
class scriptedReader final : public ReadCloser {
 public:
  explicit scriptedReader(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (reads_.empty()) return std::size_t{0};
    std::string& next = reads_.front();
    const std::size_t n = std::min(buf.size(), next.size());
    std::copy_n(next.data(), n, buf.data());
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    return n;
  }
  void Close() override {}

 private:
  std::deque<std::string> reads_;
};

class countingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  Status Write(std::string_view text) override {
    body += text;
    ++writes;
    return {};
  }
  Status Flush() override {
    ++flushes;
    flushedAt.push_back(body.size());
    return {};
  }
  Status DisableWriteDeadline() override { return {}; }
  int StatusCode() const override { return 200; }

  std::string body;
  int writes = 0;
  int flushes = 0;
  std::vector<std::size_t> flushedAt;

 private:
  http::Headers headers_;
};

TEST(EventLoop, AStoredLogIsFlushedPerReadNotPerLine) {
  // 64 KiB reads of short lines: thousands of events, a flush or two per read.
  std::string log;
  for (int i = 0; log.size() < 1'000'000; ++i) log += "{\"n\":" + std::to_string(i) + "}\n";
  std::deque<std::string> reads;
  for (std::size_t at = 0; at < log.size(); at += 64 * 1024) reads.push_back(log.substr(at, 64 * 1024));
  scriptedReader reader(reads);
  http::Request req;
  countingWriter w;
  eventLoop loop(req, w);
  auto result = loop.run(reader);
  EXPECT_EQ(result.end, loopEnd::done);
  const int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_EQ(w.writes, lines);
  EXPECT_LE(w.flushes, 2 * static_cast<int>(reads.size()) + 1);
  EXPECT_GE(w.flushes, static_cast<int>(reads.size()));
  // Never more than the flush threshold (and one event) waits between two flushes.
  std::size_t last = 0;
  for (std::size_t at : w.flushedAt) {
    EXPECT_LE(at - last, kFlushBytes + 64);
    last = at;
  }
  EXPECT_EQ(last, w.body.size());
}

TEST(EventLoop, AFollowerSeesEachLineAsSoonAsItIsRead) {
  // A live log hands out what the container just wrote: one line per read, each flushed at once.
  scriptedReader reader({"{\"a\":1}\n", "{\"b\":2}\n{\"c\":", "3}\n"});
  http::Request req;
  countingWriter w;
  eventLoop loop(req, w);
  EXPECT_EQ(loop.run(reader).end, loopEnd::done);
  EXPECT_EQ(w.body, "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: {\"c\":3}\n\n");
  EXPECT_EQ(w.flushedAt, (std::vector<std::size_t>{15, 30, 45}));
}

}  // namespace
}  // namespace brasklet::server
