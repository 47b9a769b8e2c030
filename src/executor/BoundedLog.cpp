#include "executor/BoundedLog.h"

#include <algorithm>

#include <fmt/format.h>

namespace brasklet::executor {

BoundedLog::BoundedLog(std::size_t maxBytes) : headLimit_(maxBytes / 2), tailLimit_(maxBytes - maxBytes / 2) {}

void BoundedLog::Append(std::string_view data) {
  total_ += data.size();
  // The head takes bytes first; while the log still fits whole, the tail part is simply appended.
  const std::size_t toHead = std::min(data.size(), headLimit_ - std::min(head_.size(), headLimit_));
  head_.append(data.substr(0, toHead));
  data.remove_prefix(toHead);
  if (data.empty() || tailLimit_ == 0) return;
  if (data.size() >= tailLimit_) {
    tail_.assign(data.substr(data.size() - tailLimit_));
    tailStart_ = 0;
    return;
  }
  if (tail_.size() < tailLimit_) {
    const std::size_t fill = std::min(data.size(), tailLimit_ - tail_.size());
    tail_.append(data.substr(0, fill));
    data.remove_prefix(fill);
  }
  // The ring is full: the oldest bytes are overwritten, in at most two pieces.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), tailLimit_ - tailStart_);
    tail_.replace(tailStart_, n, data.substr(0, n));
    tailStart_ = (tailStart_ + n) % tailLimit_;
    data.remove_prefix(n);
  }
}

std::string BoundedLog::MarkerLine(std::uint64_t omitted) {
  return fmt::format("[brasklet] log cut: {} bytes left out here\n", omitted);
}

std::string BoundedLog::Take() {
  std::string out = std::move(head_);
  head_.clear();
  const std::uint64_t kept = out.size() + tail_.size();
  if (kept < total_) {
    // On a line of its own, whatever the head ended with.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += MarkerLine(total_ - kept);
  }
  out.reserve(out.size() + tail_.size());
  out.append(tail_, tailStart_, std::string::npos);
  out.append(tail_, 0, tailStart_);
  tail_.clear();
  tail_.shrink_to_fit();
  tailStart_ = 0;
  total_ = 0;
  return out;
}

}  // namespace brasklet::executor
