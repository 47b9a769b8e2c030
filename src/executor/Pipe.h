// An in-memory pipe between one writing thread and one reading thread (the live-log feeder and the HTTP
// stream that reads it).
//
// Writes block while the buffer is full, so a slow reader holds back the writer rather than letting the
// buffer grow without bound. Closing the writing end lets the reader drain what is buffered and then see the
// end of the stream, or the error given to CloseWrite. Closing the reading end makes every later (and every
// blocked) write fail with "io: read/write on closed pipe". All members are safe to call from any thread;
// mu_ guards the buffer and both closed flags.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::executor {

class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 64 * 1024) : capacity_(capacity) {}

  // Blocks until all of `data` is buffered or the reading end is closed.
  Status Write(std::string_view data);
  // Ends the stream for the reader; with an error the reader gets that error instead of the end.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  // Blocks until at least one byte is buffered or the writing end is closed; 0 means the end.
  Result<std::size_t> Read(std::span<char> buf);
  void CloseRead();

  static const Error& ErrClosedPipe();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;                     // guarded by mu_
  bool writeClosed_ = false;            // guarded by mu_
  bool readClosed_ = false;             // guarded by mu_
  std::optional<Error> writeErr_;       // guarded by mu_
};

}  // namespace brasklet::executor
