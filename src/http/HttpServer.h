// HttpServer: an HTTP/1.1 server on Boost.Asio/Beast for blocking handlers; this unit listens, accepts and
// shuts down.
//
// Connections are served asynchronously by a few I/O threads (one event loop each), so an idle keep-alive
// connection costs a socket and a small buffer but no thread (Connection). Each complete request goes to a
// pool of worker threads (WorkerPool) with a bounded queue in front: past it a request answers 503
// {"error":"server busy"} with Retry-After at once. Paths named in `inlinePaths` (health checks, metrics) are
// answered on the event loop, so they answer while every worker is taken. The response writer
// (ResponseWriter.h) frames a handler's output with Beast's serializer and chunked encoding.
//
// Limits: at most maxConnections connections (past it a new one is accepted and closed at once, and counted);
// the whole request, headers included, must arrive within the read timeout (for a keep-alive connection
// counted from the first byte of the request), which cuts a client that trickles its headers; the idle
// timeout closes a connection that sends no next request; the write timeout bounds each response from the
// moment its request was read (a handler may lift it for its response), and a client that takes no byte of
// a pending write for stallTimeout is closed whatever the response. Headers over maxHeaderBytes answer 431; a
// body over maxBodyBytes is not read on (the handler sees Request::BodyTooLarge, and the connection closes
// after the response). Keep-alive, pipelining, HEAD (the body is dropped, its length kept) and
// "Connection: close" work as HTTP/1.1 says. While a handler runs, the server watches the connection: when
// the client goes away, the request's context ends.
//
// Lifecycle: Listen (bind) -> Serve (blocks until shut down) -> Shutdown (stop accepting, close idle
// connections, wait for in-flight requests until the context ends) or Close (end everything now). The
// destructor closes. Listen, Serve, Shutdown and Close may be called from different threads; Port after Listen.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Duration.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "http/Http.h"

namespace brasklet::http {

struct ServerOptions {
  // The address to bind; empty means every interface (IPv6 and IPv4 where the host has both).
  std::string host{};
  // The port number as text; "0" takes a free port (see Port()).
  std::string port = "8081";
  Duration readTimeout = std::chrono::seconds(30);
  Duration writeTimeout = std::chrono::seconds(60);
  Duration idleTimeout = std::chrono::seconds(120);
  std::size_t maxHeaderBytes = 1 << 20;
  std::int64_t maxBodyBytes = 2 << 20;
  // Event-loop threads; 0 means one per CPU, at most 4.
  int ioThreads = 0;
  // Most handlers running at once; further requests wait for a free worker.
  int maxWorkers = 256;
  // Workers kept when there is no work; the others end after workerIdleTimeout without a request.
  int keepWorkers = 4;
  Duration workerIdleTimeout = std::chrono::seconds(30);
  // Requests that may wait for a worker when every worker is busy; the next one answers 503.
  std::size_t maxQueued = 256;
  // Most connections open at once; further ones are accepted and closed at once.
  std::size_t maxConnections = 4096;
  // A client that takes no byte of a pending write for this long is closed (also when the write deadline
  // was lifted).
  Duration stallTimeout = std::chrono::seconds(60);
  // GET or HEAD requests for these exact paths run the handler on the event loop, without a worker. Their
  // handlers must be quick and must not wait on the client (Flush sends nothing there).
  std::vector<std::string> inlinePaths{};
  // Where a handler that threw is reported.
  Logger logger = DefaultLogger();
};

// Serve's answer after Shutdown or Close: "http: Server closed".
const Error& ErrServerClosed();

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens: "listen tcp :8081: bind: address already in use" and the like on failure.
  Status Listen();
  // The bound port, after a successful Listen.
  int Port() const { return port_.load(); }
  // Accepts and serves until Shutdown or Close; then returns ErrServerClosed. Listens first when Listen
  // was not called, returning its error.
  Status Serve();
  // Stops accepting, closes idle connections, lets in-flight requests finish (their connections close
  // after the response) and returns when none is left or `ctx` ends (then with ctx's error; connections
  // still open are left to Close).
  Status Shutdown(const Context& ctx);
  // Ends every request's context, closes every connection, stops the threads and joins them.
  void Close();

  // Connections open now (for tests and benchmarks).
  std::size_t OpenConnections() const;
  // Handler threads alive now.
  std::size_t WorkerThreads() const;
  // Requests waiting for a handler thread now.
  std::size_t QueuedRequests() const;
  // Connections refused since start because maxConnections were open.
  std::uint64_t RefusedConnections() const;
  // Requests answered 503 since start because the worker queue was full.
  std::uint64_t BusyAnswers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace brasklet::http
