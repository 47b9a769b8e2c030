// Splits the Engine's multiplexed log stream (containers without a terminal) into standard output and
// standard error.
//
// The stream is a sequence of frames: an 8-byte header (byte 0 the stream: 1 standard output, 2 standard
// error; bytes 1 to 3 zero; bytes 4 to 7 the payload length, big-endian unsigned 32 bits) and the payload.
// Reads cut frames anywhere, so the Demultiplexer keeps the unfinished header or payload between Write calls
// and hands each piece of payload to its stream's sink as soon as it arrives (a payload may reach the sink in
// several pieces). Stream 0 (standard input echo) counts as standard output; stream 3 carries an error of
// the Engine, returned as an error. A Demultiplexer belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Stream.h"

namespace brasklet::docker {

// Receives payload bytes of one stream; an error stops the demultiplexing and is returned as it is.
using FrameSink = std::function<Status(std::string_view payload)>;

class Demultiplexer {
 public:
  Demultiplexer(FrameSink stdoutSink, FrameSink stderrSink);

  // Feeds the next bytes of the stream.
  Status Write(std::string_view data);
  // The stream ended: fails when it ended inside a frame ("multiplexed stream ended inside a frame").
  Status Finish();

 private:
  Status deliver(std::string_view payload);

  FrameSink stdout_;
  FrameSink stderr_;
  std::array<unsigned char, 8> header_{};
  std::size_t headerFill_ = 0;
  std::uint32_t remaining_ = 0;  // payload bytes of the current frame still to come
  int stream_ = 0;
  std::string engineError_;  // payload of a stream-3 frame, collected whole
};

// Reads `stream` to its end through a Demultiplexer. Read errors are returned as they are.
Status Demultiplex(ReadCloser& stream, const FrameSink& stdoutSink, const FrameSink& stderrSink);

}  // namespace brasklet::docker
