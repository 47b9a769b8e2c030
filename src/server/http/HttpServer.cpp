/*
 * Serves HTTP/1.x over Boost.Asio: a few event-loop threads carry the connections' reads and
 * writes, and a bounded worker pool runs the handlers, which may block. A Connection reads one
 * request, wraps it in an Exchange and submits it; the handler answers through an ExchangeWriter,
 * which posts finished bytes back to the connection's loop. There complete() closes the connection
 * or goes on to the next request. Connection fields belong to their loop and need no lock, while
 * the hand-over of a write is guarded by the Exchange's mutex. Shutdown drains what is under way;
 * Close cancels, stops the loops and then joins the workers.
 */
#include "server/http/HttpServer.h"

#include <ctime>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace brasklet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a connection that is being closed keeps reading (and dropping) what the client still sends, so
// that the kernel does not answer unread bytes with a reset that would destroy the response in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Worker threads for handlers: started on demand up to a bound. A burst of requests (every keep-alive
// connection of a UI asking at once) can start many; those beyond `keep` end after `idleTimeout` without
// work, so the process settles back to a few threads once the burst is over.
class WorkerPool {
 public:
  WorkerPool(int max, int keep, Duration idleTimeout)
      : max_(max < 1 ? 1 : max), keep_(std::clamp(keep, 0, max_)), idleTimeout_(idleTimeout) {}
  ~WorkerPool() { Stop(); }

  // Starts a thread only when queued tasks outnumber waiting threads: with 2 idle and a third task
  // queued, 3 > 2 starts one more, unless max_ threads exist, and then the task waits in the
  // queue. After Stop a task is dropped without being run.
  void Submit(std::function<void()> task) {
    std::vector<std::jthread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ended.swap(retired_);
      queue_.push_back(std::move(task));
      if (queue_.size() > idle_ && threads_.size() < static_cast<std::size_t>(max_)) {
        threads_.emplace_back([this](std::stop_token stop) { work(stop); });
      }
    }
    cv_.notify_one();
    // Threads that retired have left work() already; joining them here only collects them.
  }

  // Lets running tasks finish, drops queued ones and joins every thread.
  void Stop() {
    std::list<std::jthread> threads;
    std::vector<std::jthread> ended;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      ended.swap(retired_);
      dropped.swap(queue_);
    }
    // All are asked to stop before the first join, so they wind down side by side. The joins run
    // without mu_, which a worker needs to leave its wait or to go on after a task.
    for (auto& t : threads) t.request_stop();
    cv_.notify_all();
    threads.clear();
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      // Ends on a task, a stop request or the timeout; stop is looked at first, so tasks still
      // queued are not begun. idle_ also counts a thread that was notified but has not yet woken,
      // which is why Submit compares it with the queue length and not with zero.
      const bool woken = cv_.wait_for(lock, stop, idleTimeout_, [this] { return !queue_.empty(); });
      --idle_;
      if (stop.stop_requested()) return;
      if (!woken) {
        if (threads_.size() > static_cast<std::size_t>(keep_) && retire()) return;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked so that other workers and Submit go on meanwhile; clearing it
      // before locking again destroys its captures, possibly the last reference to an Exchange,
      // outside mu_.
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  // Moves the calling thread's handle to retired_, to be joined by the next Submit or Stop. Called with mu_
  // held; false when the handle is not (or no longer) in threads_ (Stop took it).
  bool retire() {
    const auto self = std::this_thread::get_id();
    // The handle is moved out before the erase, because destroying it in threads_ would make this
    // thread join itself in the jthread destructor.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() != self) continue;
      retired_.push_back(std::move(*it));
      threads_.erase(it);
      return true;
    }
    return false;
  }

  const int max_;
  const int keep_;
  const Duration idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::list<std::jthread> threads_;          // guarded by mu_
  std::vector<std::jthread> retired_;        // guarded by mu_
};

// The Date header value, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class Connection;

// One request on its way through a worker: the request, the response state the handler's writer builds,
// and the hand-over of writes to the connection's event loop.
struct Exchange {
  // Exchange and Connection own each other while a request is handled, which keeps both alive for
  // the worker; complete() on the last write or close() breaks the cycle by resetting exchange_.
  std::shared_ptr<Connection> conn;
  Request req;
  CancelFunc cancel;
  bool head = false;
  bool keepAlive = true;
  // The server's shutdown flag: a response that starts after it was raised closes its connection.
  const std::atomic<bool>* shuttingDown = nullptr;
  // The moment after which no write may start (unless lifted).
  std::chrono::steady_clock::time_point writeDeadline;
  std::atomic<bool> noDeadline{false};

  // Handler-thread state.
  Headers header;
  int status = 0;
  bool headersSent = false;
  bool streaming = false;
  bool chunked = false;
  bool closeAfter = false;
  std::string pending;
  std::size_t bodyBytes = 0;

  // Hand-over of one write; guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool inflight = false;
  bool failed = false;

  // Wakes a writer waiting in send() and then cancels outside the lock, so a handler blocked on a
  // write and one watching its context both learn of the end.
  void fail() {
    {
      std::lock_guard lock(mu);
      failed = true;
    }
    cv.notify_all();
    cancel();
  }
  bool isFailed() {
    std::lock_guard lock(mu);
    return failed;
  }
};

}  // namespace

const Error& ErrServerClosed() {
  static const Error err = Error::Sentinel("http: Server closed");
  return err;
}

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opt(std::move(o)), workers(opt.maxWorkers, opt.keepWorkers, opt.workerIdleTimeout) {
    int n = opt.ioThreads;
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    // One loop per thread with a concurrency hint of 1: everything posted for a connection runs in
    // turn on one thread. hardware_concurrency may report 0, which the clamp above turns into 1.
    for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    base = ctx;
    cancelBase = cancel;
  }

  void registerConn(Connection* c, const std::shared_ptr<Connection>& sp) {
    std::lock_guard lock(mu);
    conns.emplace(c, sp);
  }
  void unregisterConn(Connection* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }
  // Takes strong references under mu and hands them out, so callers can post to or close
  // connections without holding mu, which close() needs in unregisterConn.
  std::vector<std::shared_ptr<Connection>> liveConns() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    for (auto& [_, weak] : conns) {
      if (auto sp = weak.lock()) out.push_back(std::move(sp));
    }
    return out;
  }

  void startIO() {
    std::lock_guard lock(mu);
    if (ioStarted) return;
    ioStarted = true;
    for (auto& io : ios) {
      // Without a work guard run() would return as soon as a loop had nothing pending, possibly
      // before its first connection arrives.
      guards.push_back(asio::make_work_guard(*io));
      ioThreads.emplace_back([ctx = io.get()] { ctx->run(); });
    }
  }

  void accept();

  Handler handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::jthread> ioThreads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::size_t nextIO = 0;
  WorkerPool workers;
  Context base = Context::Background();
  CancelFunc cancelBase;

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closed{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  // Weak, so the list keeps no connection alive: pending socket operations, timers and the
  // Exchange do that. close() removes the entry.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by mu
  bool ioStarted = false;                                            // guarded by mu
  bool serveEnded = false;                                           // guarded by mu
  bool listening = false;                                            // guarded by mu
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, asio::io_context& io, tcp::socket socket)
      : srv_(srv), io_(io), sock_(std::move(socket)), readTimer_(io), writeTimer_(io) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    sock_.set_option(tcp::no_delay(true), ec);
  }

  asio::io_context& io() { return io_; }

  // On the event loop.
  void start() {
    // One timer covers header and body together, as it is not armed again between them; dispatch()
    // cancels it.
    armReadTimer(srv_.opt.readTimeout);
    readRequest();
  }

  // On the event loop: a connection that waits for its next request is closed (graceful shutdown).
  void closeIfIdle() {
    if (phase_ == Phase::Idle) close();
  }

  // On the event loop: ends the connection whatever it is doing.
  void close() {
    // Setting the phase first makes a second call return at once and lets callbacks of the
    // cancelled operations see that the connection has ended; they still hold it alive through
    // self. Failing the exchange releases its handler, and leaving the list lets Shutdown and
    // Close notice the end.
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    error_code ec;
    readTimer_.cancel();
    writeTimer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    if (exchange_) exchange_->fail();
    exchange_.reset();
    srv_.unregisterConn(this);
  }

  // From a worker: send `bytes`; `done` runs on the event loop with the outcome.
  void post(std::shared_ptr<Exchange> ex, std::string bytes, bool last) {
    asio::post(io_, [self = shared_from_this(), ex = std::move(ex), bytes = std::move(bytes), last]() mutable {
      self->write(std::move(ex), std::move(bytes), last);
    });
  }

 private:
  enum class Phase { Reading, Handling, Idle, Closing, Closed };

  void armReadTimer(Duration d) {
    readTimer_.expires_after(d);
    // Arming again aborts the earlier wait. A timer that expired just before being cancelled still
    // arrives without an error, and the phase check keeps it from closing a connection whose
    // request is already with a handler.
    readTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (self->phase_ == Phase::Reading || self->phase_ == Phase::Idle || self->phase_ == Phase::Closing) {
        self->close();
      }
    });
  }

  void readRequest() {
    phase_ = Phase::Reading;
    // A parser serves one message, so each request gets a new one; buf_ stays and may already hold
    // the start of a pipelined request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.maxHeaderBytes));
    // No limit while the header is read: a large Content-Length then reaches onHeader, which
    // compares it itself and still hands the request to the handler.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (phase_ != Phase::Reading) return;
    if (ec == bhttp::error::header_limit) {
      writeRawAndClose(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        close();
      } else {
        writeRawAndClose(400, "400 Bad Request");
      }
      return;
    }
    auto length = parser_->content_length();
    // A length equal to the limit is read: with maxBodyBytes 100, 100 passes and 101 is refused. A
    // chunked body has no length here and is caught in onBody through the parser's limit.
    if (length && *length > static_cast<std::uint64_t>(srv_.opt.maxBodyBytes)) {
      // Refused at once: none of the body is read.
      dispatch(true);
      return;
    }
    parser_->body_limit(static_cast<std::uint64_t>(srv_.opt.maxBodyBytes));
    auto readBody = [self = shared_from_this()] {
      bhttp::async_read(self->sock_, self->buf_, *self->parser_,
                        [self](error_code ec, std::size_t) { self->onBody(ec); });
    };
    // A client that asks for this interim answer may hold its body back until it comes, so it goes
    // out only after the length check; cont keeps the bytes alive until the write ends.
    if (!parser_->is_done() && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock_, asio::buffer(*cont), [self = shared_from_this(), cont, readBody](error_code ec, std::size_t) {
        if (ec) {
          self->close();
          return;
        }
        readBody();
      });
      return;
    }
    readBody();
  }

  void onBody(error_code ec) {
    if (phase_ != Phase::Reading) return;
    if (ec == bhttp::error::body_limit) {
      dispatch(true);
      return;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        close();
      } else {
        writeRawAndClose(400, "400 Bad Request");
      }
      return;
    }
    dispatch(false);
  }

  void dispatch(bool bodyTooLarge) {
    readTimer_.cancel();
    auto& msg = parser_->get();
    auto ex = std::make_shared<Exchange>();
    Request& req = ex->req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Version = static_cast<int>(msg.version());
    std::string_view target = req.Target;
    // An absolute-form target is cut down to its path: the search starts after the "//", so the
    // first slash found ends the host, and without one the path is "/".
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is split off before decoding, so an encoded question mark stays part of the path:
    // "/a%3Fb?x=1" gives the path "/a?b" and the raw query "x=1".
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    auto path = PercentDecode(rawPath, false);
    if (!path || (rawPath.empty() || (rawPath[0] != '/' && rawPath != "*"))) {
      writeRawAndClose(400, "400 Bad Request");
      return;
    }
    req.Path = std::move(*path);
    for (const auto& field : msg) {
      req.Header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string_view(field.value().data(), field.value().size()));
    }
    req.Host = std::string(req.Header.Get("Host"));
    req.RemoteAddr = remote_;
    req.BodyTooLarge = bodyTooLarge;
    req.Body = std::move(msg.body());
    // Derived from the server's base context, so Close ends the contexts of all requests under way
    // with one cancel.
    auto [ctx, cancel] = Context::WithCancel(srv_.base);
    req.Ctx = ctx;
    ex->cancel = cancel;
    ex->head = req.Method == "HEAD";
    // After a refused body the connection cannot be reused, because the unread rest would be
    // parsed as the next request.
    ex->keepAlive = parser_->keep_alive() && !bodyTooLarge;
    ex->shuttingDown = &srv_.shuttingDown;
    // One deadline for the whole answer, counted from here, so time in the worker queue and in the
    // handler uses it up too.
    ex->writeDeadline = std::chrono::steady_clock::now() + srv_.opt.writeTimeout;
    ex->conn = shared_from_this();
    parser_.reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();

    phase_ = Phase::Handling;
    exchange_ = ex;
    peerGone_ = false;
    // Watch the connection while the handler runs: the client going away ends the request's context. Bytes
    // already buffered are a pipelined request, so the client is still there.
    if (buf_.size() == 0 && !bodyTooLarge) startBackgroundRead();

    srv_.workers.Submit([ex] { runHandler(ex); });
  }

  static void runHandler(const std::shared_ptr<Exchange>& ex);

  // The read targets memory inside buf_, so nothing else may read into or shrink buf_ while
  // bgReading_ is set; nextRequest and lingerClose check the flag for that reason.
  void startBackgroundRead() {
    bgReading_ = true;
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->onBackground(ec, n);
    });
  }

  void onBackground(error_code ec, std::size_t n) {
    bgReading_ = false;
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Closing) {
      if (ec) {
        close();
        return;
      }
      buf_.consume(buf_.size());
      startBackgroundRead();
      return;
    }
    if (ec == asio::error::operation_aborted) {
      if (wantNext_) {
        wantNext_ = false;
        nextRequest();
      }
      return;
    }
    if (ec) {
      // The context ends but the connection stays open: a client that only closed its sending side
      // can still receive the answer, and complete() closes after the last write.
      peerGone_ = true;
      if (exchange_) exchange_->cancel();
      if (wantNext_) {
        wantNext_ = false;
        close();
      }
      return;
    }
    // These bytes belong to the next request and wait in buf_ for the parser. A read that finished
    // just before nextRequest cancelled it also arrives here, with wantNext_ set.
    buf_.commit(n);
    if (wantNext_) {
      wantNext_ = false;
      nextRequest();
    }
  }

  void write(std::shared_ptr<Exchange> ex, std::string bytes, bool last) {
    // A client that has gone away may still take bytes; the write fails once its socket is really gone.
    if (phase_ == Phase::Closed || phase_ == Phase::Closing || ex != exchange_) {
      complete(ex, asio::error::broken_pipe, last);
      return;
    }
    if (!ex->noDeadline.load()) {
      if (std::chrono::steady_clock::now() >= ex->writeDeadline) {
        complete(ex, asio::error::timed_out, last);
        return;
      }
      writeTimer_.expires_at(ex->writeDeadline);
      writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        error_code ignored;
        // Closing the socket makes the pending async_write finish with an error, and its callback
        // runs complete(), which wakes the handler and ends the connection.
        self->sock_.close(ignored);
      });
    }
    // Asio does not copy the buffer, so out_ holds the bytes until the callback. One member is
    // enough because Flush waits for its write before the handler can go on.
    out_ = std::move(bytes);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), ex, last](error_code ec, std::size_t) {
      self->writeTimer_.cancel();
      self->out_.clear();
      self->complete(ex, ec, last);
    });
  }

  void complete(const std::shared_ptr<Exchange>& ex, error_code ec, bool last) {
    {
      std::lock_guard lock(ex->mu);
      ex->inflight = false;
      if (ec) ex->failed = true;
    }
    ex->cv.notify_all();
    // Only the last write ends the exchange; an intermediate one just wakes the handler, or closes
    // the connection when it failed.
    if (!last || ex != exchange_) {
      if (ec && ex == exchange_) close();
      return;
    }
    // Reset before any close(), which would otherwise fail an exchange that is already done; this
    // also breaks the ownership cycle.
    exchange_.reset();
    ex->cancel();
    if (ec || peerGone_) {
      close();
      return;
    }
    if (!ex->keepAlive || ex->closeAfter) {
      lingerClose();
      return;
    }
    nextRequest();
  }

  void nextRequest() {
    if (phase_ == Phase::Closed) return;
    // cancel() only asks the read to end. Its callback clears bgReading_, sees wantNext_ and comes
    // back here, or closes if the client has gone.
    if (bgReading_) {
      wantNext_ = true;
      error_code ec;
      sock_.cancel(ec);
      return;
    }
    if (srv_.shuttingDown.load()) {
      lingerClose();
      return;
    }
    if (buf_.size() > 0) {
      armReadTimer(srv_.opt.readTimeout);
      readRequest();
      return;
    }
    buf_.shrink_to_fit();
    phase_ = Phase::Idle;
    armReadTimer(srv_.opt.idleTimeout);
    // Waiting for readiness instead of reading keeps an idle connection free of any buffer.
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->phase_ != Phase::Idle) return;
      if (ec) {
        self->close();
        return;
      }
      self->armReadTimer(self->srv_.opt.readTimeout);
      self->readRequest();
    });
  }

  // Stops sending, then drops what the client still sends for a moment before closing.
  void lingerClose() {
    if (phase_ == Phase::Closed || phase_ == Phase::Closing) return;
    // The phase goes first: the background read, started here or still running, then follows the
    // discarding branch of onBackground. A client that closes its side ends the linger early.
    phase_ = Phase::Closing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    armReadTimer(kLingerTime);
    if (!bgReading_) startBackgroundRead();
  }

  void writeRawAndClose(int status, std::string_view body) {
    // No Exchange or worker is involved. The Handling phase makes closeIfIdle and a read timer
    // that already expired pass this connection over while the answer is written.
    phase_ = Phase::Handling;
    readTimer_.cancel();
    parser_.reset();
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, StatusText(status), body.size(), body));
    writeTimer_.expires_after(srv_.opt.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec != asio::error::operation_aborted) self->close();
    });
    asio::async_write(sock_, asio::buffer(*text), [self = shared_from_this(), text](error_code ec, std::size_t) {
      self->writeTimer_.cancel();
      if (ec) {
        self->close();
      } else {
        self->lingerClose();
      }
    });
  }

  HttpServer::Impl& srv_;
  asio::io_context& io_;
  tcp::socket sock_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  std::string out_;
  Phase phase_ = Phase::Reading;
  std::shared_ptr<Exchange> exchange_;
  bool bgReading_ = false;
  bool wantNext_ = false;
  bool peerGone_ = false;
};

// The writer a handler answers through; it lives on the worker's stack.
class ExchangeWriter final : public ResponseWriter {
 public:
  explicit ExchangeWriter(std::shared_ptr<Exchange> ex) : shared_(std::move(ex)), ex_(*shared_) {}

  Headers& Header() override { return ex_.header; }
  void WriteHeader(int status) override {
    if (ex_.status == 0) ex_.status = status;
  }
  int StatusCode() const override { return ex_.status == 0 ? 200 : ex_.status; }

  // Only buffers; the bytes leave with Flush or finish(). The failure check lets a handler that
  // writes in a loop stop once the connection is closed.
  Status Write(std::string_view data) override {
    if (ex_.status == 0) ex_.status = 200;
    if (ex_.isFailed()) return Fail(Error("http: connection closed", ErrorKind::Network));
    if (data.empty()) return {};
    ex_.bodyBytes += data.size();
    if (ex_.head || !bodyAllowed(ex_.status)) return {};
    ex_.pending.append(data);
    return {};
  }

  Status Flush() override {
    if (ex_.status == 0) ex_.status = 200;
    std::string bytes;
    if (!ex_.headersSent) {
      // The length is unknown from here on. HTTP/1.1 (Version 11) marks the end of the body with
      // chunks; HTTP/1.0 has none, so closing the connection ends it.
      ex_.streaming = true;
      ex_.chunked = ex_.req.Version >= 11 && !ex_.head && bodyAllowed(ex_.status);
      if (ex_.req.Version < 11 && !ex_.head && bodyAllowed(ex_.status)) ex_.closeAfter = true;
      bytes = head(std::nullopt);
      ex_.headersSent = true;
    }
    appendPending(bytes);
    if (bytes.empty()) return ex_.isFailed() ? Fail(Error("http: connection closed", ErrorKind::Network)) : Status{};
    return send(std::move(bytes), false, true);
  }

  Status DisableWriteDeadline() override {
    ex_.noDeadline.store(true);
    return {};
  }

  // After the handler returned: the rest of the response, not waited for.
  void finish() {
    if (ex_.status == 0) ex_.status = 200;
    std::string bytes;
    if (!ex_.headersSent) {
      // A HEAD answer states the length without the body: 120 bytes written by the handler give
      // Content-Length 120 and nothing after the headers.
      std::size_t length = ex_.head ? ex_.bodyBytes : ex_.pending.size();
      bytes = head(length);
      if (!ex_.head && bodyAllowed(ex_.status)) bytes += ex_.pending;
      ex_.headersSent = true;
    } else {
      appendPending(bytes);
      // The zero-size chunk ends the body. The send below happens even with no bytes left, since
      // last = true is what lets complete() release the exchange.
      if (ex_.chunked) bytes += "0\r\n\r\n";
    }
    ex_.pending.clear();
    (void)send(std::move(bytes), true, false);
  }

 private:
  void appendPending(std::string& bytes) {
    // An empty chunk would be read as the end of the body, so nothing is written when nothing is
    // pending. Chunk sizes are hexadecimal: 26 bytes give "1a".
    if (ex_.pending.empty()) return;
    if (ex_.chunked) {
      bytes += fmt::format("{:x}\r\n", ex_.pending.size());
      bytes += ex_.pending;
      bytes += "\r\n";
    } else if (!ex_.head) {
      bytes += ex_.pending;
    }
    ex_.pending.clear();
  }

  // The status line and header block; `length` for a whole response, nullopt for a streamed one.
  std::string head(std::optional<std::size_t> length) {
    const int status = ex_.status;
    std::string_view connection = ex_.header.Get("Connection");
    if (beast::iequals(connection, "close")) ex_.closeAfter = true;
    if (ex_.shuttingDown->load()) ex_.closeAfter = true;
    bool closing = !ex_.keepAlive || ex_.closeAfter;
    std::string out;
    out.reserve(256);
    std::string_view reason = StatusText(status);
    out += fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "status code" : reason);
    if (!ex_.header.Has("Date")) {
      out += "Date: ";
      out += httpDate();
      out += "\r\n";
    }
    for (const auto& [name, value] : ex_.header.All()) {
      // These three describe framing and reuse, which are decided below; a handler's own values
      // could contradict the bytes actually sent.
      if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (bodyAllowed(status)) {
      if (length) {
        if (!ex_.header.Has("Content-Type") && *length > 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
        out += fmt::format("Content-Length: {}\r\n", *length);
      } else if (ex_.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (closing) {
      out += "Connection: close\r\n";
    } else if (!connection.empty()) {
      out += fmt::format("Connection: {}\r\n", connection);
    } else if (ex_.req.Version < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  Status send(std::string bytes, bool last, bool wait) {
    {
      std::lock_guard lock(ex_.mu);
      // A failed exchange belongs to a connection that is closed already.
      if (ex_.failed) return Fail(Error("http: connection closed", ErrorKind::Network));
      // Set before posting: the loop may finish the write before this thread goes on, and setting
      // it afterwards could leave the wait below without an end.
      ex_.inflight = true;
    }
    ex_.conn->post(sharedExchange(), std::move(bytes), last);
    if (!wait) return {};
    std::unique_lock lock(ex_.mu);
    ex_.cv.wait(lock, [this] { return !ex_.inflight || ex_.failed; });
    if (ex_.failed) return Fail(Error("http: write failed: client gone or write deadline passed", ErrorKind::Network));
    return {};
  }

  std::shared_ptr<Exchange> sharedExchange() { return shared_; }

  std::shared_ptr<Exchange> shared_;
  Exchange& ex_;
};

void Connection::runHandler(const std::shared_ptr<Exchange>& ex) {
  ExchangeWriter writer(ex);
  ex->conn->srv_.handler(ex->req, writer);
  // Sends what the handler left, or an empty 200 if it did nothing, so that a request ends with a
  // last write.
  writer.finish();
}

}  // namespace

void HttpServer::Impl::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  // Round robin over the loops: with 4 of them the fifth connection gets the first loop again. The
  // acceptor's callbacks run on ios[0], so nextIO needs no lock.
  asio::io_context& target = *ios[nextIO++ % ios.size()];
  acceptor->async_accept(target, [this, &target](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      acceptRetry.emplace(*ios[0]);
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    if (shuttingDown.load()) {
      error_code ignored;
      socket.close(ignored);
    } else {
      auto conn = std::make_shared<Connection>(*this, target, std::move(socket));
      registerConn(conn.get(), conn);
      asio::post(target, [conn] { conn->start(); });
    }
    accept();
  });
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { Close(); }

Status HttpServer::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return {};
  const auto& opt = impl_->opt;
  const std::string addressText = fmt::format("{}:{}", opt.host, opt.port);
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(opt.port, &used);
    // stoul stops at the first character that is no digit, so the used check refuses "80x"; the
    // throw joins the parse errors in one handler.
    if (used != opt.port.size() || portNumber > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(Errorf("listen tcp: address {}: invalid port", addressText));
  }
  auto fail = [&](const error_code& ec) {
    return Fail(Error(fmt::format("listen tcp {}: bind: {}", addressText, lowerFirst(ec.message())), ErrorKind::Network));
  };
  tcp::acceptor acceptor(*impl_->ios[0]);
  error_code ec;
  tcp::endpoint endpoint;
  if (opt.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(opt.host, ec);
    if (ec) return Fail(Errorf("listen tcp {}: invalid address", addressText));
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(portNumber));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec);
  // On Linux this lets the port be bound again while old connections are still timing out; a
  // failure is ignored, because bind overwrites ec.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(fmt::format("listen tcp {}: listen: {}", addressText, lowerFirst(ec.message())), ErrorKind::Network));
  // Read back from the socket, because with port 0 the system chooses one.
  port_.store(acceptor.local_endpoint().port());
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->listening = true;
  return {};
}

Status HttpServer::Serve() {
  if (auto listened = Listen(); !listened) return listened;
  if (impl_->closed.load() || impl_->shuttingDown.load()) return Fail(ErrServerClosed());
  impl_->startIO();
  asio::post(*impl_->ios[0], [impl = impl_.get()] { impl->accept(); });
  std::unique_lock lock(impl_->mu);
  // Wakes as soon as a stop is signalled, not when the connections have drained; ErrServerClosed
  // is therefore the normal result.
  impl_->cv.wait(lock, [this] { return impl_->serveEnded; });
  return Fail(ErrServerClosed());
}

Status HttpServer::Shutdown(const Context& ctx) {
  // Raised before anything is posted to the loops: a connection finishing a request either sees
  // the flag in nextRequest or is already Idle when closeIfIdle runs.
  impl_->shuttingDown.store(true);
  bool ioStarted;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serveEnded = true;
    ioStarted = impl_->ioStarted;
  }
  impl_->cv.notify_all();
  if (ioStarted) {
    // The acceptor is used on ios[0], so it is closed there; with no loop running the post would
    // not be carried out, hence the direct close below.
    asio::post(*impl_->ios[0], [impl = impl_.get()] {
      error_code ignored;
      if (impl->acceptor) impl->acceptor->close(ignored);
      if (impl->acceptRetry) impl->acceptRetry->cancel();
    });
  } else if (impl_->acceptor) {
    error_code ignored;
    impl_->acceptor->close(ignored);
  }
  for (auto& conn : impl_->liveConns()) {
    asio::post(conn->io(), [conn] { conn->closeIfIdle(); });
  }
  std::unique_lock lock(impl_->mu);
  for (;;) {
    if (impl_->conns.empty()) return {};
    if (ctx.Done()) return Fail(*ctx.Err());
    // Closed connections wake this wait; the 20 ms limit is there because the end of ctx does not
    // notify cv. When ctx ends first, the remaining connections stay open until Close.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void HttpServer::Close() {
  // Runs once, although the destructor calls it again. It must not be called from a loop or a
  // handler, since those threads are joined here.
  if (impl_->closed.exchange(true)) return;
  impl_->shuttingDown.store(true);
  impl_->cancelBase();
  bool ioStarted;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serveEnded = true;
    ioStarted = impl_->ioStarted;
  }
  impl_->cv.notify_all();
  for (auto& conn : impl_->liveConns()) {
    asio::post(conn->io(), [conn] { conn->close(); });
  }
  if (ioStarted) {
    asio::post(*impl_->ios[0], [impl = impl_.get()] {
      error_code ignored;
      if (impl->acceptor) impl->acceptor->close(ignored);
      if (impl->acceptRetry) impl->acceptRetry->cancel();
    });
    // Let the event loops carry out the closes, then stop them.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(impl_->mu);
        if (impl_->conns.empty()) break;
      }
      // At most 200 rounds of 5 ms, about one second; connections left after that are closed
      // further down on this thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Clearing ioThreads joins the loops. Only then may this thread call close() directly, because
    // connection state has no lock of its own.
    impl_->guards.clear();
    for (auto& io : impl_->ios) io->stop();
    impl_->ioThreads.clear();
  }
  // With the loops stopped nothing else touches the connections: close what is left, which also fails
  // the writes a handler may be waiting for.
  for (auto& conn : impl_->liveConns()) conn->close();
  // Handlers end with their cancelled contexts; their writes fail at once from here on.
  impl_->workers.Stop();
  {
    std::lock_guard lock(impl_->mu);
    impl_->conns.clear();
  }
}

std::size_t HttpServer::WorkerThreads() const { return impl_->workers.Threads(); }

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace brasklet::http
