// The line reader behind both log streams: a stored or live log read line by line, every line that is a
// JSON text sent as one server-sent event. The events of one read of the log are flushed together when the
// read is used up (or earlier, once kFlushBytes are pending): a stored log goes out in large writes, and a
// live follower, whose reads return what the container just wrote, still sees each line at once.
// Header-only so that the fuzz build can drive it without the whole API.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/Error.h"
#include "core/Stream.h"
#include "http/Http.h"

namespace brasklet::server {

// The longest log line a stream accepts, and the size of its line buffer.
inline constexpr std::size_t kMaxLogLine = 1 << 20;
// Event bytes written before the loop flushes even in the middle of a read.
inline constexpr std::size_t kFlushBytes = 64 * 1024;

enum class loopEnd { done, readFailed, clientGone };

struct loopResult {
  loopEnd end = loopEnd::done;
  std::optional<Error> err;
};

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the stream line by line and sends every line that is JSON as one event, flushed at once.
class eventLoop {
 public:
  eventLoop(http::Request& req, http::ResponseWriter& w) : req_(req), w_(w) { line_.reserve(kMaxLogLine); }

  loopResult run(ReadCloser& stream) {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      if (req_.Ctx.Done()) return {loopEnd::clientGone, std::nullopt};
      auto n = stream.Read(std::span<char>(chunk.data(), chunk.size()));
      if (!n) {
        if (req_.Ctx.Done()) return {loopEnd::clientGone, std::nullopt};
        return {loopEnd::readFailed, n.error()};
      }
      if (*n == 0) {
        if (!line_.empty() && !emit(line_)) return {loopEnd::clientGone, std::nullopt};
        if (!flush()) return {loopEnd::clientGone, std::nullopt};
        return {loopEnd::done, std::nullopt};
      }
      std::string_view data(chunk.data(), *n);
      while (!data.empty()) {
        std::size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (line_.size() + piece.size() >= kMaxLogLine && !(nl != std::string_view::npos && line_.size() + piece.size() < kMaxLogLine)) {
          if (!flush()) return {loopEnd::clientGone, std::nullopt};
          return {loopEnd::readFailed, Error("bufio.Scanner: token too long")};
        }
        if (nl == std::string_view::npos) {
          line_.append(piece);
          break;
        }
        data.remove_prefix(nl + 1);
        // A line that lies whole in this read is sent from the read buffer; only a line cut by the end of a
        // read is gathered in line_.
        bool sent;
        if (line_.empty()) {
          sent = emit(piece);
        } else {
          line_.append(piece);
          sent = emit(line_);
        }
        if (!sent || (unflushed_ >= kFlushBytes && !flush())) return {loopEnd::clientGone, std::nullopt};
      }
      if (!flush()) return {loopEnd::clientGone, std::nullopt};
    }
  }

 private:
  // Writes the line as an event when it is JSON (clearing line_); false when the client can no longer be reached.
  bool emit(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    bool ok = true;
    if (!text.empty()) {
      auto parsed = parser_.parse(text.data(), text.size(), true);
      if (parsed.error() == simdjson::SUCCESS) {
        event_.assign("data: ");
        event_.append(text);
        // A carriage return inside the line can only be a blank between JSON tokens (a JSON string holds
        // none), but an event-stream client ends the field there and reads the rest as a field of its own.
        // Written as a space, the client gets the same JSON value in one piece.
        if (std::memchr(text.data(), '\r', text.size()) != nullptr) std::replace(event_.begin() + 6, event_.end(), '\r', ' ');
        event_.append("\n\n");
        ok = w_.Write(event_).has_value();
        unflushed_ += event_.size();
      }
    }
    line_.clear();
    return ok;
  }

  // Sends what was written since the last flush; false when the client can no longer be reached.
  bool flush() {
    if (unflushed_ == 0) return true;
    unflushed_ = 0;
    return w_.Flush().has_value();
  }

  http::Request& req_;
  http::ResponseWriter& w_;
  std::string line_;
  std::string event_;
  std::size_t unflushed_ = 0;
  simdjson::dom::parser parser_;
};

}  // namespace brasklet::server
