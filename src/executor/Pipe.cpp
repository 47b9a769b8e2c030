/*
 * Bytes pass through one bounded string, with one mutex and one condition variable serving both
 * ends: Write sleeps while the string is full, Read while it is empty. Every change that could
 * release a waiter notifies all of them.
 */
#include "executor/Pipe.h"

#include <algorithm>

namespace brasklet::executor {

const Error& Pipe::ErrClosedPipe() {
  static const Error err = Error::Sentinel("io: read/write on closed pipe");
  return err;
}

Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [this] { return readClosed_ || writeClosed_ || buf_.size() < capacity_; });
    if (readClosed_ || writeClosed_) return Fail(ErrClosedPipe());
    // Takes what fits and loops: 10 bytes at capacity 4 go in as 4, 4 and 2 if the reader empties
    // the buffer each time.
    std::size_t n = std::min(data.size(), capacity_ - buf_.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // The first close wins; a later call cannot replace its error.
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

Result<std::size_t> Pipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return readClosed_ || writeClosed_ || !buf_.empty(); });
  if (readClosed_) return Fail(ErrClosedPipe());
  if (buf_.empty()) {
    if (writeErr_) return Fail(*writeErr_);
    return std::size_t{0};
  }
  std::size_t n = std::min(buf.size(), buf_.size());
  buf_.copy(buf.data(), n);
  buf_.erase(0, n);
  cv_.notify_all();
  return n;
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  buf_.clear();
  cv_.notify_all();
}

}  // namespace brasklet::executor
