/*
 * Drives a client connection through its phases with asynchronous callbacks on one event loop. A
 * request goes from readRequest through onHeader and onBody to dispatch, which runs the handler;
 * its output returns through post and enqueue into outQ_, and writeNext, writeSome and onWritten
 * send it. When the last item is done, complete closes the connection or calls nextRequest.
 * Callbacks hold a shared_ptr to the connection and may arrive after the phase has changed, so
 * they check phase_ before acting. The serverCore methods keep the registry of connections, which
 * has its own lock.
 */
#include "http/Connection.h"

#include <algorithm>
#include <array>
#include <span>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "http/Middleware.h"
#include "http/RequestTarget.h"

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
// What a connection reads ahead while a handler runs (a pipelined request, or a client that keeps talking);
// past it the connection stops reading until the response is done.
constexpr std::size_t kReadAhead = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

serverCore::serverCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opt(std::move(o)),
      workers(opt.maxWorkers, opt.keepWorkers, opt.workerIdleTimeout, opt.maxQueued) {
  // Each request's context is derived from base, so cancelBase ends all of them at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base = ctx;
  cancelBase = cancel;
}

void serverCore::registerConn(Connection* c, const std::shared_ptr<Connection>& sp) {
  std::lock_guard lock(mu);
  // The map holds a weak_ptr, so being registered does not keep a connection alive.
  conns.emplace(c, sp);
}

void serverCore::unregisterConn(Connection* c) {
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  cv.notify_all();
}

// Returns owning pointers, so the caller can use the connections after mu is released. One whose
// last owner is already gone fails to lock and is left out.
std::vector<std::shared_ptr<Connection>> serverCore::liveConns() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  for (auto& [_, weak] : conns) {
    if (auto sp = weak.lock()) out.push_back(std::move(sp));
  }
  return out;
}

std::size_t serverCore::openConns() {
  std::lock_guard lock(mu);
  return conns.size();
}

bool serverCore::runsInline(const Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") return false;
  // Paths must match exactly; the query string is not part of req.Path.
  return std::find(opt.inlinePaths.begin(), opt.inlinePaths.end(), req.Path) != opt.inlinePaths.end();
}

void runHandler(serverCore& srv, const std::shared_ptr<Exchange>& ex) {
  exchangeWriter writer(ex);
  std::string what;
  try {
    srv.handler(ex->req, writer);
    writer.Finish();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  srv.opt.logger.Error("request handler failed", {{"method", loggedRequestValue(ex->req.Method)},
                                                  {"path", loggedRequestValue(ex->req.Path)},
                                                  {"error", what}});
  // Once part of the response is out, its status can no longer be changed, so the response is
  // aborted instead of being replaced by a 500.
  if (writer.NothingSent()) {
    writer.ReplaceWithInternalError();
    writer.Finish();
  } else {
    writer.Abort();
  }
}

Connection::Connection(serverCore& srv, asio::io_context& io, tcp::socket socket)
    : srv_(srv), io_(io), sock_(std::move(socket)), readTimer_(io), writeTimer_(io) {
  error_code ec;
  // The client may already have disconnected; the error form avoids a throw, and remote_ then
  // stays empty.
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep);
  sock_.set_option(tcp::no_delay(true), ec);
}

void Connection::start() {
  // Armed once for headers and body together; progress does not extend it, and dispatch cancels
  // it.
  armReadTimer(srv_.opt.readTimeout);
  readRequest();
}

void Connection::closeIfIdle() {
  if (phase_ == Phase::Idle) close();
}

// May be called repeatedly; later calls return at once. The phase is set first, so callbacks still
// pending find Closed and do nothing. Exchanges that are queued or current are failed, because
// nothing more will be written for them.
void Connection::close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  error_code ec;
  readTimer_.cancel();
  writeTimer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  for (auto& item : outQ_) item.ex->fail();
  outQ_.clear();
  if (exchange_) exchange_->fail();
  exchange_.reset();
  srv_.unregisterConn(this);
}

void Connection::post(std::shared_ptr<Exchange> ex, Outgoing out) {
  // Hops to the event loop, where outQ_ and phase_ may be touched without a lock; self keeps the
  // connection alive until then.
  asio::post(io_, [self = shared_from_this(), ex = std::move(ex), out = std::move(out)]() mutable {
    self->enqueue(std::move(ex), std::move(out));
  });
}

void Connection::armReadTimer(Duration d) {
  readTimer_.expires_after(d);
  readTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // The expiry may already be queued when the request moves on to Handling, and cancelling
    // cannot recall it then. The phase check keeps it from closing a connection whose handler is
    // running.
    if (self->phase_ == Phase::Reading || self->phase_ == Phase::Idle || self->phase_ == Phase::Closing) {
      self->close();
    }
  });
}

void Connection::readRequest() {
  phase_ = Phase::Reading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.maxHeaderBytes));
  // Beast checks Content-Length against the body limit while it parses the headers. Lifting the
  // limit here lets onHeader see the length and hand an oversized request to the handler rather
  // than get a parse error.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

bool Connection::readFailedQuietly(error_code ec) const {
  // These mean that the peer has left or the socket was closed on this side, so there is nobody to
  // answer. Other errors are treated as a malformed request and get a 400.
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

void Connection::onHeader(error_code ec) {
  if (phase_ != Phase::Reading) return;
  if (ec == bhttp::error::header_limit) {
    answerAndClose(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
    return;
  }
  if (ec) {
    if (readFailedQuietly(ec)) {
      close();
    } else {
      answerAndClose(400, "text/plain; charset=utf-8", "400 Bad Request");
    }
    return;
  }
  auto length = parser_->content_length();
  // A body of exactly maxBodyBytes is still accepted. A chunked body has no length here, so the
  // limit set below catches it during the read and onBody gets body_limit.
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
  // Such a client holds its body back until it sees the 100 response, so that must be written
  // before reading. If the parser is already done there is no body to wait for. The lambda's copy
  // of cont keeps the message alive during the write.
  if (!parser_->is_done() && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    bhttp::async_write(sock_, *cont, [self = shared_from_this(), cont, readBody](error_code ec, std::size_t) {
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

void Connection::onBody(error_code ec) {
  if (phase_ != Phase::Reading) return;
  if (ec == bhttp::error::body_limit) {
    dispatch(true);
    return;
  }
  if (ec) {
    if (readFailedQuietly(ec)) {
      close();
    } else {
      answerAndClose(400, "text/plain; charset=utf-8", "400 Bad Request");
    }
    return;
  }
  dispatch(false);
}

void Connection::dispatch(bool bodyTooLarge) {
  readTimer_.cancel();
  auto& msg = parser_->get();
  auto ex = std::make_shared<Exchange>();
  Request& req = ex->req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  req.Version = static_cast<int>(msg.version());
  auto target = ParseRequestTarget(req.Target);
  if (!target) {
    answerAndClose(400, "text/plain; charset=utf-8", "400 Bad Request");
    return;
  }
  req.Path = std::move(target->Path);
  req.RawQuery = std::move(target->RawQuery);
  for (const auto& field : msg) {
    req.Header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                   std::string_view(field.value().data(), field.value().size()));
  }
  req.Host = std::string(req.Header.Get("Host"));
  req.RemoteAddr = remote_;
  req.BodyTooLarge = bodyTooLarge;
  req.Body = std::move(msg.body());
  auto [ctx, cancel] = Context::WithCancel(srv_.base);
  req.Ctx = ctx;
  ex->cancel = cancel;
  ex->head = req.Method == "HEAD";
  // After a refused body the unread bytes would be taken for the next request, so the connection
  // cannot be reused.
  ex->keepAlive = parser_->keep_alive() && !bodyTooLarge;
  ex->shuttingDown = &srv_.shuttingDown;
  ex->writeDeadline = std::chrono::steady_clock::now() + srv_.opt.writeTimeout;
  ex->conn = shared_from_this();
  // msg refers into the parser and is invalid from here on; what is needed has been copied or
  // moved into req.
  parser_.reset();
  if (buf_.size() == 0) buf_.shrink_to_fit();

  // The phase and exchange_ must be set before the handler starts, because enqueue rejects output
  // whose exchange is not the current one.
  phase_ = Phase::Handling;
  exchange_ = ex;
  peerGone_ = false;

  if (srv_.runsInline(req)) {
    runInline(ex);
    return;
  }
  // Submit returning false means the pool did not take the job. No handler will run, so the
  // exchange is dropped, its context cancelled, and the client told to retry.
  if (!srv_.workers.Submit([&srv = srv_, ex] { runHandler(srv, ex); })) {
    exchange_.reset();
    ex->cancel();
    srv_.busyAnswers.fetch_add(1);
    answerAndClose(503, "application/json", "{\"error\":\"server busy\"}\n", true);
    return;
  }
  // Watch the connection while the handler runs, for the whole response: the client going away ends the
  // request's context. A body over the limit is left unread, so there is nothing to watch behind it.
  if (!bodyTooLarge) startBackgroundRead();
}

void Connection::runInline(const std::shared_ptr<Exchange>& ex) {
  ex->onEventLoop = true;
  runHandler(srv_, ex);
}

void Connection::startBackgroundRead() {
  // At most one background read is in flight, since buf_.prepare hands out space that a second
  // read would overlap.
  if (bgReading_ || phase_ == Phase::Closed) return;
  // The limit is tested before reading up to 4096 bytes, so the buffer can end slightly above
  // kReadAhead.
  if (phase_ == Phase::Handling && buf_.size() >= kReadAhead) return;
  bgReading_ = true;
  sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->onBackground(ec, n);
  });
}

void Connection::onBackground(error_code ec, std::size_t n) {
  bgReading_ = false;
  if (phase_ == Phase::Closed) return;
  // While lingering, input is thrown away: the n new bytes are not committed and older ones are
  // consumed. This repeats until the client closes, an error comes, or the linger timer fires.
  if (phase_ == Phase::Closing) {
    if (ec) {
      close();
      return;
    }
    buf_.consume(buf_.size());
    startBackgroundRead();
    return;
  }
  // The abort comes from nextRequest, which cancelled this read and left wantNext_ set so that it
  // is resumed here.
  if (ec == asio::error::operation_aborted) {
    if (wantNext_) {
      wantNext_ = false;
      nextRequest();
    }
    return;
  }
  // The request's context is cancelled, but the connection is not closed yet unless the response
  // is already done; complete sees peerGone_ and closes after the last write.
  if (ec) {
    peerGone_ = true;
    if (exchange_) exchange_->cancel();
    if (wantNext_) {
      wantNext_ = false;
      close();
    }
    return;
  }
  buf_.commit(n);
  // The read finished before the cancel reached it. Its bytes were committed above, so nextRequest
  // finds them in buf_ as the start of the next request.
  if (wantNext_) {
    wantNext_ = false;
    nextRequest();
    return;
  }
  // The client is still talking while its response runs: keep listening, so that its departure later on
  // still ends the request.
  startBackgroundRead();
}

void Connection::enqueue(std::shared_ptr<Exchange> ex, Outgoing out) {
  // A client that has gone away may still take bytes; the write fails once its socket is really gone.
  if (phase_ == Phase::Closed || phase_ == Phase::Closing || ex != exchange_) {
    // Completing with an error still takes the item off the exchange's queue counts and wakes
    // whoever waits on its condition variable.
    complete(ex, asio::error::broken_pipe, out);
    return;
  }
  outQ_.push_back({std::move(ex), std::move(out)});
  if (!writing_) writeNext();
}

void Connection::writeNext() {
  if (outQ_.empty() || phase_ == Phase::Closed) {
    writing_ = false;
    writeTimer_.cancel();
    return;
  }
  writing_ = true;
  piece_ = 0;
  offset_ = 0;
  const Exchange& ex = *outQ_.front().ex;
  // An item can outlive its deadline while waiting in the queue. It is popped before complete
  // runs, because complete may call close, which clears outQ_.
  if (!ex.noDeadline.load() && std::chrono::steady_clock::now() >= ex.writeDeadline) {
    auto item = std::move(outQ_.front());
    outQ_.pop_front();
    writing_ = false;
    complete(item.ex, asio::error::timed_out, item.out);
    return;
  }
  armWriteTimer(ex);
  writeSome();
}

void Connection::writeSome() {
  auto& pieces = outQ_.front().out.pieces;
  while (piece_ < pieces.size() && offset_ == pieces[piece_].size()) {
    ++piece_;
    offset_ = 0;
  }
  // An item with no bytes left to send, such as an empty final one, is finished without touching
  // the socket.
  if (piece_ == pieces.size()) {
    onWritten({}, 0);
    return;
  }
  std::size_t count = 0;
  // Gathers up to kMaxWriteBuffers pieces into one write. With pieces of 10, 0 and 5 bytes and
  // offset_ 4, it passes two buffers, of 6 and 5 bytes.
  for (std::size_t i = piece_; i < pieces.size() && count < writeBuffers_.size(); ++i) {
    const std::size_t skip = i == piece_ ? offset_ : 0;
    if (pieces[i].size() == skip) continue;
    writeBuffers_[count++] = asio::buffer(pieces[i].data() + skip, pieces[i].size() - skip);
  }
  sock_.async_write_some(std::span(writeBuffers_.data(), count), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->onWritten(ec, n);
  });
}

void Connection::onWritten(error_code ec, std::size_t n) {
  if (phase_ == Phase::Closed || outQ_.empty()) return;
  if (ec) {
    auto item = std::move(outQ_.front());
    outQ_.pop_front();
    writing_ = false;
    writeTimer_.cancel();
    complete(item.ex, ec, item.out);
    return;
  }
  auto& pieces = outQ_.front().out.pieces;
  // Moves (piece_, offset_) over the n bytes taken, which may end inside a piece. In the example
  // of 10, 0 and 5 bytes from offset 4, n = 8 uses up the first piece, passes the empty one and
  // stops at offset 2 of the third.
  while (n > 0 && piece_ < pieces.size()) {
    const std::size_t take = std::min(n, pieces[piece_].size() - offset_);
    offset_ += take;
    n -= take;
    if (offset_ == pieces[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }
  while (piece_ < pieces.size() && pieces[piece_].empty()) ++piece_;
  if (piece_ < pieces.size()) {
    // Progress: the client is taking bytes, so the stall clock starts over.
    armWriteTimer(*outQ_.front().ex);
    writeSome();
    return;
  }
  auto item = std::move(outQ_.front());
  outQ_.pop_front();
  complete(item.ex, {}, item.out);
  if (phase_ == Phase::Closed || phase_ == Phase::Closing) {
    writing_ = false;
    writeTimer_.cancel();
    return;
  }
  writeNext();
}

// The write ends at the response's deadline (unless lifted) or after stallTimeout without progress,
// whichever comes first; a client that reads nothing cannot hold a connection, a worker or a log follow.
void Connection::armWriteTimer(const Exchange& ex) {
  auto deadline = std::chrono::steady_clock::now() + srv_.opt.stallTimeout;
  // The earlier limit wins: with a stall timeout of 30 s and 10 s left to the write deadline, the
  // timer fires after 10 s.
  if (!ex.noDeadline.load()) deadline = std::min(deadline, ex.writeDeadline);
  writeTimer_.expires_at(deadline);
  writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    self->close();
  });
}

// Settles one queue item, written or failed, and on the last item of the current exchange decides
// what the connection does next. ex must not be a reference to exchange_ itself, which is reset
// here before ex is used again; callers pass their own popped item.
void Connection::complete(const std::shared_ptr<Exchange>& ex, error_code ec, const Outgoing& out) {
  {
    std::lock_guard lock(ex->mu);
    // Clamped so that the count stops at zero instead of wrapping around.
    ex->queuedBytes -= std::min(ex->queuedBytes, out.bytes);
    if (ex->queuedItems > 0) --ex->queuedItems;
    if (ec) ex->failed = true;
  }
  ex->cv.notify_all();
  if (!out.last || ex != exchange_) {
    if (ec && ex == exchange_) close();
    return;
  }
  // Released before any close below, so that close does not fail an exchange that has already
  // ended.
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

void Connection::nextRequest() {
  if (phase_ == Phase::Closed) return;
  // The parser's read must not overlap a background read on the same socket and buffer. The read
  // is cancelled, and onBackground calls back here once it has ended.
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
  // Bytes read ahead may already hold a whole pipelined request, so waiting for the socket to
  // become readable could stall.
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
    // Data or a disconnect ends the idle wait. From here the request has the read timeout, and a
    // disconnect shows up as end of stream in onHeader.
    self->armReadTimer(self->srv_.opt.readTimeout);
    self->readRequest();
  });
}

// Stops sending, then drops what the client still sends for a moment before closing.
void Connection::lingerClose() {
  if (phase_ == Phase::Closed || phase_ == Phase::Closing) return;
  phase_ = Phase::Closing;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  // The Closing phase lets this timer close the connection even if the client keeps sending.
  armReadTimer(kLingerTime);
  if (!bgReading_) startBackgroundRead();
}

// Writes a complete response straight to the socket, bypassing outQ_, so it must be called only
// when no handler output is pending. Handling keeps closeIfIdle and the read timer from cutting it
// off, and the write has its own timeout. It ends in lingerClose, so that unread request bytes do
// not cost the client the answer.
void Connection::answerAndClose(int status, std::string contentType, std::string body, bool retryAfter) {
  phase_ = Phase::Handling;
  readTimer_.cancel();
  parser_.reset();
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  res->reason(StatusText(status));
  res->set(bhttp::field::content_type, contentType);
  if (retryAfter) res->set(bhttp::field::retry_after, "1");
  res->set(bhttp::field::connection, "close");
  res->body() = std::move(body);
  res->prepare_payload();
  writeTimer_.expires_after(srv_.opt.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec != asio::error::operation_aborted) self->close();
  });
  bhttp::async_write(sock_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
    self->writeTimer_.cancel();
    if (ec) {
      self->close();
    } else {
      self->lingerClose();
    }
  });
}

}  // namespace brasklet::http
