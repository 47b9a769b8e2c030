// The line reader of the log streams: a stored or live log, read line by line and sent as server-sent
// events. The input is the log; how it is cut into reads and where the client goes away come from a hash of
// it. Besides memory and undefined-behaviour faults it checks:
//   - every event is "data: " and one trimmed line of the log, in the log's order, and holds no line break
//     of its own (a client would end the field there and read the rest as another field);
//   - a line that a second JSON reader takes as a plain JSON text (no numbers, shallow) is sent;
//   - the events and the verdict do not depend on how the reads fall;
//   - a read failure ends the loop as one, after the same events;
//   - once a write fails nothing more is written, and a client that is already gone gets nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "server/EventLoop.h"

namespace {

using brasklet::fuzz::Require;
namespace http = brasklet::http;
namespace server = brasklet::server;

// Hands out the log in reads whose sizes come from `seed` (0: as much as asked), then the end or a failure.
class ChoppedReader final : public brasklet::ReadCloser {
 public:
  ChoppedReader(std::string_view data, std::uint32_t seed, bool failAtEnd)
      : data_(data), state_(seed), failAtEnd_(failAtEnd) {}
  brasklet::Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) {
      if (failAtEnd_) return brasklet::Fail(brasklet::Error("read failed"));
      return std::size_t{0};
    }
    std::size_t n = std::min(buf.size(), data_.size());
    if (state_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state_ >> 16) % 97);
    }
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  void Close() override {}

 private:
  std::string_view data_;
  std::uint32_t state_;
  bool failAtEnd_;
};

// Records what was written; from write number `failAt` on (counting from 0), writing fails.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(std::size_t failAt) : failAt_(failAt) {}
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  brasklet::Status Write(std::string_view text) override {
    Require(!failed_, "nothing is written after a failed write");
    if (writes.size() == failAt_) {
      failed_ = true;
      return brasklet::Fail(brasklet::Error("client gone"));
    }
    writes.emplace_back(text);
    return {};
  }
  brasklet::Status Flush() override { return {}; }
  brasklet::Status DisableWriteDeadline() override { return {}; }
  int StatusCode() const override { return 200; }

  std::vector<std::string> writes;

 private:
  http::Headers headers_;
  std::size_t failAt_;
  bool failed_ = false;
};

struct Run {
  std::vector<std::string> events;
  server::loopEnd end = server::loopEnd::done;
};

Run run(std::string_view log, std::uint32_t seed, bool failAtEnd = false, std::size_t failAt = SIZE_MAX,
        bool gone = false) {
  http::Request req;
  brasklet::CancelFunc cancel;
  if (gone) {
    auto [ctx, stop] = brasklet::Context::WithCancel(req.Ctx);
    req.Ctx = ctx;
    cancel = stop;
    cancel();
  }
  RecordingWriter w(failAt);
  ChoppedReader reader(log, seed, failAtEnd);
  server::eventLoop loop(req, w);
  const server::loopResult result = loop.run(reader);
  Require(result.err.has_value() == (result.end == server::loopEnd::readFailed), "only a read failure has an error");
  return {std::move(w.writes), result.end};
}

bool isBlank(char c) { return server::isSpace(c); }

// The trimmed, non-empty lines of the log.
std::vector<std::string_view> candidates(std::string_view log) {
  std::vector<std::string_view> out;
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A line the two JSON readers cannot disagree on: no number (range and precision differ), little nesting,
// no NUL byte (the second reader takes it for the end of the text).
bool plainJSON(std::string_view line) {
  if (std::any_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || c == '\0'; })) return false;
  if (std::count(line.begin(), line.end(), '[') + std::count(line.begin(), line.end(), '{') > 256) return false;
  return nlohmann::json::accept(line);
}

// The event's data with its blanks made plain, as the reader sends a line whose JSON holds a carriage return.
std::string sent(std::string_view line) {
  std::string text(line);
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : log) hash = (hash ^ c) * 16777619u;

  const Run whole = run(log, 0);
  Require(whole.end == server::loopEnd::done, "a log that ends is read to its end");

  const std::vector<std::string_view> lines = candidates(log);
  std::size_t next = 0;
  for (const std::string& event : whole.events) {
    Require(event.starts_with("data: ") && event.ends_with("\n\n"), "an event is one data field", event);
    const std::string_view text = std::string_view(event).substr(6, event.size() - 8);
    Require(text.find_first_of("\r\n") == std::string_view::npos, "an event's data holds no line break", event);
    while (next < lines.size() && sent(lines[next]) != text) {
      Require(!plainJSON(lines[next]), "a line of JSON is sent", lines[next]);
      ++next;
    }
    Require(next < lines.size(), "events are the log's lines in order", event);
    Require(nlohmann::json::accept(text), "only JSON is sent", event);
    ++next;
  }
  for (; next < lines.size(); ++next) Require(!plainJSON(lines[next]), "a line of JSON is sent", lines[next]);

  // Chopped reads that end in a failure: the same events (but a last line without its newline, which is
  // sent only at the end of the stream), and the loop ends as a read failure.
  const Run chopped = run(log, hash | 1u, true);
  Require(chopped.end == server::loopEnd::readFailed, "a read failure ends the loop as one");
  std::vector<std::string> expected = whole.events;
  const std::size_t lastBreak = log.rfind('\n');
  const std::string_view tail = lastBreak == std::string_view::npos ? log : log.substr(lastBreak + 1);
  const bool tailLine = std::any_of(tail.begin(), tail.end(), [](char c) { return !isBlank(c); });
  if (tailLine && !expected.empty() && expected.back() == "data: " + sent(lines.back()) + "\n\n") expected.pop_back();
  Require(chopped.events == expected, "the reads' sizes change nothing, a read failure keeps the events before it");

  // Every loop takes its line buffer at once, so one more run per input: a write that fails, or a client
  // already gone, by turns.
  if ((hash & 0x100) != 0 && !whole.events.empty()) {
    const std::size_t failAt = hash % whole.events.size();
    const Run cut = run(log, hash | 1u, false, failAt);
    Require(cut.end == server::loopEnd::clientGone, "a failed write ends the loop as a client gone");
    Require(cut.events.size() == failAt, "nothing is written after a failed write");
  } else {
    const Run gone = run(log, 0, false, SIZE_MAX, true);
    Require(gone.end == server::loopEnd::clientGone && gone.events.empty(), "a client already gone gets nothing");
  }
  return 0;
}
