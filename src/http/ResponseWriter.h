// The writer a handler answers through, and the exchange it shares with the connection.
//
// An Exchange is one request on its way through a handler: the request, the response state the writer
// builds, and a bounded queue of bytes handed to the connection's event loop. The writer turns a handler's
// calls into framed bytes with Beast's serializer: a response that the handler never flushed goes out whole
// with its Content-Length when the handler returns (a body handed over with WriteOwned is sent without a
// copy); the first Flush sends the head, and the body then goes out in Beast's chunked encoding (or, when the
// handler set a Content-Length, as plain bytes of that length). Flush waits only while more than
// kMaxBytesInFlight are queued, so a stream keeps the socket busy instead of a round trip per event; Send
// does not wait at all.
//
// The writer belongs to the handler's thread; the fields under "hand-over" are shared with the event loop and
// guarded by Exchange::mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Context.h"
#include "http/Http.h"

namespace brasklet::http {

class Connection;

// Bytes a streaming writer lets queue up for the socket before Flush waits.
inline constexpr std::size_t kMaxBytesInFlight = 256 * 1024;

// One hand-over to the connection: pieces written in order, the last of the response or not.
struct Outgoing {
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  bool last = false;
};

struct Exchange {
  std::shared_ptr<Connection> conn;
  Request req;
  CancelFunc cancel;
  bool head = false;
  bool keepAlive = true;
  // Answered on the event loop (no worker): the writer never waits there.
  bool onEventLoop = false;
  // The server's shutdown flag: a response that starts after it was raised closes its connection.
  const std::atomic<bool>* shuttingDown = nullptr;
  // The moment after which no write may start (unless lifted).
  std::chrono::steady_clock::time_point writeDeadline;
  std::atomic<bool> noDeadline{false};

  // Handler-thread state.
  Headers header;
  int status = 0;
  bool headersSent = false;
  bool chunked = false;
  // A streamed body of a length the handler announced; what is still owed.
  std::optional<std::size_t> fixedRemaining;
  bool closeAfter = false;
  // Abort ended the response: nothing more is written.
  bool aborted = false;
  std::string pending;
  std::size_t bodyBytes = 0;

  // Hand-over; guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queuedBytes = 0;
  std::size_t queuedItems = 0;
  bool failed = false;

  // The connection ended: wakes a waiting writer and ends the request's context.
  void fail();
  bool isFailed();
};

class exchangeWriter final : public ResponseWriter {
 public:
  explicit exchangeWriter(std::shared_ptr<Exchange> ex) : shared_(std::move(ex)), ex_(*shared_) {}

  Headers& Header() override { return ex_.header; }
  void WriteHeader(int status) override;
  int StatusCode() const override { return ex_.status == 0 ? 200 : ex_.status; }
  Status Write(std::string_view data) override;
  Status WriteOwned(std::string&& data) override;
  Status Flush() override;
  Status Send() override;
  Status DisableWriteDeadline() override;

  // Nothing has gone to the client yet, so the whole answer can still be replaced.
  bool NothingSent() const { return !ex_.headersSent; }
  // Drops whatever the handler wrote and answers 500 {"error":"internal error"} instead.
  void ReplaceWithInternalError();
  // After a handler failed halfway through a streamed answer (or the handler's own Abort): the connection
  // closes without ending the body, so the client sees a cut response rather than a complete one.
  void Abort() override;
  // After the handler returned: the rest of the response, not waited for.
  void Finish();

 private:
  bool bodyAllowed() const;
  std::string head(std::optional<std::size_t> length);
  void appendPending(Outgoing& out);
  Status send(Outgoing out, bool wait);
  Status flush(bool wait);

  std::shared_ptr<Exchange> shared_;
  Exchange& ex_;
};

}  // namespace brasklet::http
