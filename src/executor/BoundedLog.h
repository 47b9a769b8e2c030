// BoundedLog: the part of a run log that is stored, collected while the log is read.
//
// Exit handling appends the container's standard output piece by piece as it arrives. A log of at most
// `maxBytes` is kept whole; a longer one keeps its first maxBytes/2 bytes and its last maxBytes - maxBytes/2
// bytes (a ring that the tail runs through), and Take puts one marker line between them that says how many
// bytes were left out. So memory stays within about maxBytes however long the log is; the summary is made by
// the log parser from the whole stream beside it. One BoundedLog belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brasklet::executor {

class BoundedLog {
 public:
  explicit BoundedLog(std::size_t maxBytes);

  void Append(std::string_view data);
  // Every byte appended so far, kept or not.
  std::uint64_t Total() const { return total_; }
  // What is to be stored: the whole log, or its head, the marker line and its tail. Leaves the log empty.
  std::string Take();

  // The marker line that stands for `omitted` bytes left out (line feed included).
  static std::string MarkerLine(std::uint64_t omitted);

 private:
  const std::size_t headLimit_;
  const std::size_t tailLimit_;
  std::string head_;
  std::string tail_;        // a ring of tailLimit_ bytes once full; tailStart_ is its oldest byte
  std::size_t tailStart_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace brasklet::executor
