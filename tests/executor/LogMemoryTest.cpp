// How many times the exit handling holds a container's log in memory. This binary counts every byte that
// operator new hands out and has not got back, so the peak during one log collection shows whether the log
// is held once (the demultiplexed standard output) or twice (the raw stream beside it).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "executor/DockerExecutor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void released(void* p) {
  if (p == nullptr) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

namespace brasklet::executor {
namespace {

// A multiplexed log of `frames` standard output frames of `payload` bytes each (and one standard error frame
// after every eighth), produced as it is read, so the stream itself holds next to nothing.
class SyntheticLog final : public ReadCloser {
 public:
  SyntheticLog(std::size_t frames, std::size_t payload) : frames_(frames), payload_(payload) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      if (pos_ == frame_.size()) {
        if (emitted_ == frames_) break;
        nextFrame();
      }
      std::size_t take = std::min(buf.size() - n, frame_.size() - pos_);
      std::memcpy(buf.data() + n, frame_.data() + pos_, take);
      pos_ += take;
      n += take;
    }
    return n;
  }
  void Close() override {}

 private:
  void nextFrame() {
    const bool err = stderrPending_;
    const std::size_t size = err ? 40 : payload_;
    frame_.assign(8 + size, err ? 'e' : 'o');
    frame_[0] = err ? 2 : 1;
    frame_[1] = frame_[2] = frame_[3] = 0;
    frame_[4] = static_cast<char>((size >> 24) & 0xff);
    frame_[5] = static_cast<char>((size >> 16) & 0xff);
    frame_[6] = static_cast<char>((size >> 8) & 0xff);
    frame_[7] = static_cast<char>(size & 0xff);
    frame_.back() = '\n';
    pos_ = 0;
    if (err) {
      stderrPending_ = false;
    } else {
      ++emitted_;
      stderrPending_ = emitted_ % 8 == 0;
    }
  }

  const std::size_t frames_, payload_;
  std::size_t emitted_ = 0;
  bool stderrPending_ = false;
  std::string frame_;
  std::size_t pos_ = 0;
};

TEST(GetContainerLogs, HoldsTheLogOnceWhileReadingIt) {
  constexpr std::size_t kPayload = 16 * 1024;
  constexpr std::size_t kFrames = 2048;  // 32 MiB of standard output
  constexpr long long kLog = static_cast<long long>(kPayload * kFrames);
  testing::TempStore store;
  auto client = std::make_shared<testing::ScriptedDockerClient>();
  client->logs = [&](const Context&, std::string_view, const docker::LogsOptions&) -> Result<std::unique_ptr<ReadCloser>> {
    return std::make_unique<SyntheticLog>(kFrames, kPayload);
  };
  auto exec = DockerExecutor::NewWithClient(Settings{}, client, *store);

  const long long before = liveBytes.load();
  peakBytes = before;
  auto logs = exec->getContainerLogs(Context::Background(), "c1");
  const long long peak = peakBytes.load() - before;
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(static_cast<long long>(logs->size()), kLog);
  EXPECT_EQ(logs->find('e'), std::string::npos) << "standard error is dropped";
  // Growing one buffer by doubling briefly needs 1.5 times the log; a second copy of it needs 3 times or more.
  EXPECT_LT(peak, kLog * 5 / 2) << "peak " << peak << " bytes for a log of " << kLog;
}

}  // namespace
}  // namespace brasklet::executor
