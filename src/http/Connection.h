// Connection: one client connection's state machine on its event loop, and the server state it shares with
// the other connections (serverCore).
//
// A connection reads a request (headers and body within the read timeout, so a client that trickles its
// headers is cut like any other), hands it to a worker (or, for the cheap paths named in the options, answers
// it on the event loop at once), writes what the handler's writer queues and then reads the next request or
// waits for one without a buffer. While a handler runs the connection keeps reading: a client that goes away
// ends the request's context for the whole life of the response, also after it sent more bytes. Every write
// either makes progress or ends: the write deadline bounds a response (unless its handler lifted it), and a
// client that takes no byte for the stall timeout is closed whatever the response.
//
// Every member of Connection runs on its event loop except post(), which workers call.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/Context.h"
#include "http/HttpServer.h"
#include "http/ResponseWriter.h"
#include "http/WorkerPool.h"

namespace brasklet::http {

class Connection;

// What every connection needs of its server.
struct serverCore {
  serverCore(Handler h, ServerOptions o);

  void registerConn(Connection* c, const std::shared_ptr<Connection>& sp);
  void unregisterConn(Connection* c);
  std::vector<std::shared_ptr<Connection>> liveConns();
  std::size_t openConns();
  bool runsInline(const Request& req) const;

  Handler handler;
  ServerOptions opt;
  WorkerPool workers;
  Context base = Context::Background();
  CancelFunc cancelBase;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::uint64_t> refusedConnections{0};
  std::atomic<std::uint64_t> busyAnswers{0};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by mu
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(serverCore& srv, boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io() { return io_; }
  void start();
  // A connection that waits for its next request is closed (graceful shutdown).
  void closeIfIdle();
  // Ends the connection whatever it is doing.
  void close();
  // From a worker: queue `out` for the socket.
  void post(std::shared_ptr<Exchange> ex, Outgoing out);

 private:
  enum class Phase { Reading, Handling, Idle, Closing, Closed };
  struct queued {
    std::shared_ptr<Exchange> ex;
    Outgoing out;
  };
  using error_code = boost::system::error_code;

  void armReadTimer(Duration d);
  void readRequest();
  void onHeader(error_code ec);
  void onBody(error_code ec);
  void dispatch(bool bodyTooLarge);
  void runInline(const std::shared_ptr<Exchange>& ex);
  void startBackgroundRead();
  void onBackground(error_code ec, std::size_t n);
  void enqueue(std::shared_ptr<Exchange> ex, Outgoing out);
  void writeNext();
  void writeSome();
  void onWritten(error_code ec, std::size_t n);
  void armWriteTimer(const Exchange& ex);
  void complete(const std::shared_ptr<Exchange>& ex, error_code ec, const Outgoing& out);
  void nextRequest();
  void lingerClose();
  void answerAndClose(int status, std::string contentType, std::string body, bool retryAfter = false);
  bool readFailedQuietly(error_code ec) const;

  serverCore& srv_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string remote_;
  Phase phase_ = Phase::Reading;
  std::shared_ptr<Exchange> exchange_;
  bool bgReading_ = false;
  bool wantNext_ = false;
  bool peerGone_ = false;
  // Writes waiting for the socket, the front one being written from (piece, offset).
  std::deque<queued> outQ_;
  bool writing_ = false;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  // The buffers of the write in flight. They live here, not on writeSome's stack: the operation keeps only a
  // view of them and may run after writeSome has returned, once the socket takes more.
  static constexpr std::size_t kMaxWriteBuffers = 16;
  std::array<boost::asio::const_buffer, kMaxWriteBuffers> writeBuffers_;
};

// Runs the server's handler for `ex` with a catch-all at its boundary: a handler that throws answers 500
// {"error":"internal error"} (when nothing went out yet), is logged with its route, and the server goes on.
void runHandler(serverCore& srv, const std::shared_ptr<Exchange>& ex);

}  // namespace brasklet::http
