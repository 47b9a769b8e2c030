/*
 * Collects a handler's status, headers and body in an Exchange and turns them into framed pieces
 * for the connection. Writes gather in pending; a flush or Finish builds the head once, frames
 * what is pending and passes both to send, which counts the bytes and posts them. How the body
 * ends is settled with the head: by length, by chunks or by closing. Failure is shared state under
 * the mutex, which later writes check and a waiting flush wakes up on.
 */
#include "http/ResponseWriter.h"

#include <charconv>
#include <ctime>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/Connection.h"

namespace brasklet::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The Date header value, formatted once a second per thread.
std::string_view httpDate() {
  // One buffer per thread needs no lock. The returned view is overwritten by a later call on the
  // same thread, so the caller must copy it at once.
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

Error connectionClosed() { return Error("http: connection closed", ErrorKind::Network); }

// Accepts nothing but digits from start to end: empty text, "12a", "-1" and a number too large for
// size_t give nullopt, and the response is then framed as one of unknown length.
std::optional<std::size_t> announcedLength(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void Exchange::fail() {
  // The request's context ends first: a handler woken by its failed write finds it ended too (and so does
  // whatever it handed the context to, such as an Engine log follow).
  cancel();
  {
    // Set under the mutex so that a writer between testing its condition and going to sleep in
    // send cannot miss the change.
    std::lock_guard lock(mu);
    failed = true;
  }
  cv.notify_all();
}

bool Exchange::isFailed() {
  std::lock_guard lock(mu);
  return failed;
}

void exchangeWriter::WriteHeader(int status) {
  // The first status wins, and 0 means none was chosen yet. A value outside 100 to 999, such as
  // 1000, becomes 500.
  if (ex_.status == 0) ex_.status = (status < 100 || status > 999) ? 500 : status;
}

// HTTP gives 1xx, 204 and 304 responses no body. An unset status of 0 would count as below 200, so
// callers put in the default 200 first.
bool exchangeWriter::bodyAllowed() const {
  const int status = ex_.status;
  return !(status < 200 || status == 204 || status == 304);
}

Status exchangeWriter::Write(std::string_view data) {
  if (ex_.status == 0) ex_.status = 200;
  if (ex_.aborted) return Fail(connectionClosed());
  if (ex_.isFailed()) return Fail(connectionClosed());
  if (data.empty()) return {};
  // Counted even when the bytes are dropped: a HEAD answer announces this count as its
  // Content-Length in Finish.
  ex_.bodyBytes += data.size();
  if (ex_.head || !bodyAllowed()) return {};
  ex_.pending.append(data);
  return {};
}

Status exchangeWriter::WriteOwned(std::string&& data) {
  // Taking over the string is possible only while pending is empty, otherwise earlier bytes would
  // be lost; the remaining cases go through Write.
  if (!ex_.pending.empty() || ex_.head || data.empty() || ex_.aborted) return Write(data);
  if (ex_.status == 0) ex_.status = 200;
  if (ex_.isFailed()) return Fail(connectionClosed());
  ex_.bodyBytes += data.size();
  if (bodyAllowed()) ex_.pending = std::move(data);
  return {};
}

Status exchangeWriter::Flush() { return flush(true); }

Status exchangeWriter::Send() { return flush(false); }

Status exchangeWriter::flush(bool wait) {
  if (ex_.status == 0) ex_.status = 200;
  if (ex_.aborted) return Fail(connectionClosed());
  // On the event loop nothing may wait for the socket; the whole answer goes out at Finish.
  if (ex_.onEventLoop) return ex_.isFailed() ? Fail(connectionClosed()) : Status{};
  Outgoing out;
  if (!ex_.headersSent) {
    const bool body = !ex_.head && bodyAllowed();
    std::optional<std::size_t> length;
    if (bodyAllowed()) length = announcedLength(ex_.header.Get("Content-Length"));
    if (length) {
      if (body) ex_.fixedRemaining = *length;
    } else {
      // Chunks need HTTP/1.1. An older client learns the end of the body from the close, and
      // closeAfter must be set before head() so that the header says so.
      ex_.chunked = ex_.req.Version >= 11 && body;
      if (ex_.req.Version < 11 && body) ex_.closeAfter = true;
    }
    out.pieces.push_back(head(length));
    ex_.headersSent = true;
  }
  appendPending(out);
  // With nothing new to hand over, flush returns without waiting for bytes queued earlier.
  if (out.pieces.empty()) return ex_.isFailed() ? Fail(connectionClosed()) : Status{};
  return send(std::move(out), wait);
}

Status exchangeWriter::DisableWriteDeadline() {
  ex_.noDeadline.store(true);
  return {};
}

// Valid only while NothingSent() holds. It sets the status directly because WriteHeader would keep
// the one the handler chose.
void exchangeWriter::ReplaceWithInternalError() {
  ex_.header = Headers{};
  ex_.header.Set("Content-Type", "application/json");
  ex_.status = 500;
  ex_.pending.assign("{\"error\":\"internal error\"}\n");
  ex_.bodyBytes = ex_.pending.size();
  if (ex_.head) ex_.pending.clear();
}

void exchangeWriter::Abort() {
  // The flag makes a second Abort do nothing and stops Write, flush and Finish. The final
  // hand-over has no pieces and just marks the end.
  if (std::exchange(ex_.aborted, true)) return;
  ex_.pending.clear();
  ex_.closeAfter = true;
  ex_.fixedRemaining.reset();
  ex_.chunked = false;
  Outgoing out;
  out.last = true;
  (void)send(std::move(out), false);
}

void exchangeWriter::Finish() {
  if (ex_.aborted) return;
  if (ex_.status == 0) ex_.status = 200;
  Outgoing out;
  out.last = true;
  if (!ex_.headersSent) {
    // For HEAD, pending is empty, so the length comes from the count of bytes the handler wrote.
    const std::size_t length = ex_.head ? ex_.bodyBytes : ex_.pending.size();
    out.pieces.push_back(head(length));
    if (!ex_.head && bodyAllowed() && !ex_.pending.empty()) out.pieces.push_back(std::move(ex_.pending));
    ex_.headersSent = true;
  } else {
    appendPending(out);
    // The last chunk has to follow the pending data, as it ends the body for the client.
    if (ex_.chunked) out.pieces.push_back(beast::buffers_to_string(bhttp::make_chunk_last()));
    // A body shorter than the length the handler announced cannot be ended but by closing.
    if (ex_.fixedRemaining && *ex_.fixedRemaining > 0) ex_.closeAfter = true;
  }
  ex_.pending.clear();
  (void)send(std::move(out), false);
}

void exchangeWriter::appendPending(Outgoing& out) {
  // An empty chunk must not be written, because a chunk of size zero ends the body.
  if (ex_.pending.empty()) return;
  const std::size_t sent = ex_.pending.size();
  if (ex_.chunked) {
    // The size goes out in hexadecimal before the data: 10 bytes are preceded by "a" and a line
    // break. It is read before pending is moved away.
    out.pieces.push_back(beast::buffers_to_string(bhttp::chunk_header(ex_.pending.size())));
    out.pieces.push_back(std::move(ex_.pending));
    out.pieces.push_back(beast::buffers_to_string(bhttp::chunk_crlf()));
  } else if (ex_.fixedRemaining) {
    // Never more than announced: the rest would be read as the next response.
    if (ex_.pending.size() > *ex_.fixedRemaining) {
      // With 4 bytes still owed and 8 pending, 4 are sent, fixedRemaining drops to 0 and the
      // connection closes afterwards.
      ex_.pending.resize(*ex_.fixedRemaining);
      ex_.closeAfter = true;
    }
    *ex_.fixedRemaining -= ex_.pending.size();
    out.pieces.push_back(std::move(ex_.pending));
  } else if (!ex_.head) {
    out.pieces.push_back(std::move(ex_.pending));
  }
  // A stream writes about as much between two flushes as before: room for that saves the growing copies.
  ex_.pending = std::string();
  ex_.pending.reserve(std::min<std::size_t>(sent + sent / 4, kMaxBytesInFlight));
}

// The status line and header block through Beast's serializer; `length` for a body of known size, nullopt
// for a chunked or close-delimited one.
std::string exchangeWriter::head(std::optional<std::size_t> length) {
  const int status = ex_.status;
  std::string_view connection = ex_.header.Get("Connection");
  // The reasons to close are gathered in closeAfter before closing is computed, so the Connection
  // header agrees with them.
  if (beast::iequals(connection, "close")) ex_.closeAfter = true;
  if (ex_.shuttingDown != nullptr && ex_.shuttingDown->load()) ex_.closeAfter = true;
  const bool closing = !ex_.keepAlive || ex_.closeAfter;

  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  std::string_view reason = StatusText(status);
  res.reason(reason.empty() ? std::string_view("status code") : reason);
  if (!ex_.header.Has("Date")) res.set(bhttp::field::date, httpDate());
  for (const auto& [name, value] : ex_.header.All()) {
    // The writer decides these three itself; copying the handler's values could contradict the
    // framing actually used.
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    // insert keeps repeated names, such as several Set-Cookie headers, where set would replace the
    // earlier one.
    res.insert(name, value);
  }
  if (bodyAllowed()) {
    if (length) {
      if (!ex_.header.Has("Content-Type") && *length > 0) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.content_length(*length);
    } else if (ex_.chunked) {
      res.chunked(true);
    }
  }
  if (closing) {
    res.set(bhttp::field::connection, "close");
  } else if (!connection.empty()) {
    res.set(bhttp::field::connection, connection);
  } else if (ex_.req.Version < 11) {
    // HTTP/1.0 closes by default, so keeping the connection open has to be stated.
    res.set(bhttp::field::connection, "keep-alive");
  }

  bhttp::response_serializer<bhttp::empty_body> sr(res);
  // Only the header block is taken from the serializer, as the body is framed elsewhere. The loop
  // must consume what it copied, or next would offer the same bytes again.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

Status exchangeWriter::send(Outgoing out, bool wait) {
  for (const auto& piece : out.pieces) out.bytes += piece.size();
  {
    std::lock_guard lock(ex_.mu);
    // A failed exchange belongs to a connection that is closed already.
    if (ex_.failed) return Fail(connectionClosed());
    // Counted before post, since the event loop may deal with the bytes as soon as they are handed
    // over.
    ex_.queuedBytes += out.bytes;
    ++ex_.queuedItems;
  }
  ex_.conn->post(shared_, std::move(out));
  if (!wait) return {};
  std::unique_lock lock(ex_.mu);
  // The limit is 262144 bytes: with 250000 queued the writer goes on at once, with 300000 it
  // sleeps until enough has drained or the exchange fails.
  ex_.cv.wait(lock, [this] { return ex_.queuedBytes <= kMaxBytesInFlight || ex_.failed; });
  if (ex_.failed) return Fail(Error("http: write failed: client gone or write deadline passed", ErrorKind::Network));
  return {};
}

}  // namespace brasklet::http
