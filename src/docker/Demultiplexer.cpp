/*
 * Splits a Docker Engine log stream into stdout and stderr payloads, whatever the size of the
 * pieces it arrives in. Write is a small state machine: header_ fills until complete, remaining_
 * then counts the payload down, and headerFill_ and remaining_ are both zero between frames.
 * Finish belongs after the last Write, since it is what notices a stream cut off inside a frame.
 */
#include "docker/Demultiplexer.h"

#include <algorithm>
#include <span>

namespace brasklet::docker {

namespace {

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;
constexpr int kEngineError = 3;

}  // namespace

Demultiplexer::Demultiplexer(FrameSink stdoutSink, FrameSink stderrSink)
    : stdout_(std::move(stdoutSink)), stderr_(std::move(stderrSink)) {}

Status Demultiplexer::deliver(std::string_view payload) {
  switch (stream_) {
    case kStdin:
    case kStdout:
      return stdout_ ? stdout_(payload) : Status{};
    case kStderr:
      return stderr_ ? stderr_(payload) : Status{};
    case kEngineError:
      // Collected, not failed at once: the text may come in several pieces, and Write fails when
      // the frame is complete.
      engineError_.append(payload);
      return {};
    default:
      return Fail(Errorf("unrecognized stream {} in multiplexed log", stream_));
  }
}

Status Demultiplexer::Write(std::string_view data) {
  while (!data.empty()) {
    if (remaining_ == 0 && headerFill_ < header_.size()) {
      std::size_t n = std::min(header_.size() - headerFill_, data.size());
      std::copy_n(data.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
      headerFill_ += n;
      data.remove_prefix(n);
      if (headerFill_ < header_.size()) return {};
      stream_ = header_[0];
      // The length is big-endian: bytes 0, 0, 1, 44 give 256 + 44 = 300.
      remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                   (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
      if (stream_ > kEngineError) return Fail(Errorf("unrecognized stream {} in multiplexed log", stream_));
      if (remaining_ == 0) {
        headerFill_ = 0;
        // An error frame fails the stream even when the Engine gave no text with it.
        if (stream_ == kEngineError) {
          return Fail(Errorf("error from the Docker Engine in log stream: {}", engineError_));
        }
        continue;
      }
    }
    // A payload may be split over calls: with 300 remaining and 100 at hand, the sink gets 100 and
    // remaining_ drops to 200 for the next Write.
    std::size_t n = std::min<std::size_t>(remaining_, data.size());
    if (auto st = deliver(data.substr(0, n)); !st) return st;
    data.remove_prefix(n);
    remaining_ -= static_cast<std::uint32_t>(n);
    if (remaining_ == 0) {
      headerFill_ = 0;
      if (stream_ == kEngineError) {
        // The Engine reports a failure of the log stream itself in its own frame.
        return Fail(Errorf("error from the Docker Engine in log stream: {}", engineError_));
      }
    }
  }
  return {};
}

Status Demultiplexer::Finish() {
  // With 180 payload bytes outstanding, or 3 header bytes read, the stream was cut short.
  if (remaining_ != 0 || headerFill_ != 0) return Fail(Error("multiplexed stream ended inside a frame"));
  return {};
}

Status Demultiplex(ReadCloser& stream, const FrameSink& stdoutSink, const FrameSink& stderrSink) {
  Demultiplexer demux(stdoutSink, stderrSink);
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = stream.Read(std::span<char>(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return demux.Finish();
    if (auto st = demux.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace brasklet::docker
