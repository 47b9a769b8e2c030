// A readable, closable byte stream (stored logs, live logs, HTTP bodies).
//
// Read fills up to buf.size() bytes and returns how many; 0 means the end of the stream. Close releases what
// the stream holds; it is also done by the destructor, so a stream is closed on every way out. A stream is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "core/Error.h"

namespace brasklet {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

// A stream over bytes held in memory.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  void Close() override {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads a whole stream into memory.
inline Result<std::string> ReadAll(ReadCloser& stream) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = stream.Read(std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace brasklet
