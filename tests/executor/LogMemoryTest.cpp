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

#include "executor/BoundedLog.h"
#include "executor/Executor.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "executor/ExecutorPeer.h"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* countedOrNull(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void* counted(std::size_t size) {
  void* p = countedOrNull(size);
  if (p == nullptr) throw std::bad_alloc();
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
// The non-throwing forms too (the JSON parser allocates its buffers with them): every form that is not
// replaced comes from the runtime's allocator, which must not meet the free() above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedOrNull(size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { released(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { released(p); }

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
  auto exec = Executor::NewWithClient(Settings{}, client, *store);

  const long long before = liveBytes.load();
  peakBytes = before;
  auto logs = ExecutorPeer(*exec).getContainerLogs(Context::Background(), "c1");
  const long long peak = peakBytes.load() - before;
  ASSERT_TRUE(logs) << logs.error().Text();
  ASSERT_EQ(static_cast<long long>(logs->size()), kLog);
  EXPECT_EQ(logs->find('e'), std::string::npos) << "standard error is dropped";
  // Growing one buffer by doubling briefly needs 1.5 times the log; a second copy of it needs 3 times or more.
  EXPECT_LT(peak, kLog * 5 / 2) << "peak " << peak << " bytes for a log of " << kLog;
}

// A plain (not multiplexed) log of `lines` lines of `width` bytes, produced as it is read; the line in the
// middle is Renovate's "Repository finished", which only a summary of the whole stream can see.
class PlainLog final : public ReadCloser {
 public:
  PlainLog(std::size_t lines, std::size_t width) : lines_(lines), width_(width) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      if (pos_ == line_.size()) {
        if (emitted_ == lines_) break;
        nextLine();
      }
      std::size_t take = std::min(buf.size() - n, line_.size() - pos_);
      std::memcpy(buf.data() + n, line_.data() + pos_, take);
      pos_ += take;
      n += take;
    }
    return n;
  }
  void Close() override {}
  static constexpr std::string_view kFinished = R"({"level":30,"msg":"Repository finished","result":"done"})";

 private:
  void nextLine() {
    if (emitted_ == lines_ / 2) {
      line_ = std::string(kFinished) + "\n";
    } else {
      line_ = "{\"level\":20,\"msg\":\"line " + std::to_string(emitted_) + "\",\"pad\":\"";
      line_.resize(width_ - 3, 'p');
      line_ += "\"}\n";
    }
    ++emitted_;
    pos_ = 0;
  }

  const std::size_t lines_, width_;
  std::size_t emitted_ = 0;
  std::string line_;
  std::size_t pos_ = 0;
};

TEST(HandleContainerExit, StoresABoundedLogWithoutHoldingTheWholeOne) {
  constexpr std::size_t kWidth = 1024;
  constexpr std::size_t kLines = 64 * 1024;  // 64 MiB
  constexpr std::int64_t kMaxLog = 4 << 20;
  testing::TempStore store;
  const Context ctx = Context::Background();
  auto job = (*store).GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE((*store).ReconcileProjects(ctx, *job, {"o/huge"}));
  auto client = std::make_shared<testing::ScriptedDockerClient>();
  client->inspect = [](const Context&, std::string_view id) -> Result<docker::ContainerInfo> {
    docker::ContainerInfo info;
    info.ID = std::string(id);
    info.Labels = {{"brasklet/type", "executor"}, {"brasklet/project", "o/huge"}, {"brasklet/job-name", "default"},
                   {"brasklet/instance", "memory-test"}};
    info.State = docker::ContainerState{.Status = "exited", .ExitCode = 0};
    return info;
  };
  client->logs = [&](const Context&, std::string_view, const docker::LogsOptions&) -> Result<std::unique_ptr<ReadCloser>> {
    return std::make_unique<PlainLog>(kLines, kWidth);
  };
  client->remove = [](const Context&, std::string_view, const docker::RemoveOptions&) -> Status { return {}; };
  auto exec = Executor::NewWithClient(Settings{.instance = "memory-test", .maxLogBytes = kMaxLog}, client, *store);

  const long long before = liveBytes.load();
  peakBytes = before;
  ExecutorPeer(*exec).handleContainerExit(ctx, "c0ffee");
  const long long peak = peakBytes.load() - before;
  // The stored part, a copy on its way into SQLite and the parser's buffers; never the 64 MiB log.
  EXPECT_LT(peak, 4 * kMaxLog) << "peak " << peak << " bytes for a log of " << kLines * kWidth;

  auto rows = (*store).GetProjectsForRenovateJob(ctx, {"default"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status.str(), "completed");
  // Made from the whole stream: the line that says so lies in the part that is not stored.
  EXPECT_EQ((*rows)[0].RenovateResultStatus, "done");
  auto stream = (*store).StreamLogsForProject(ctx, {"default"}, "o/huge");
  ASSERT_TRUE(stream);
  auto stored = ReadAll(**stream);
  ASSERT_TRUE(stored);
  const std::uint64_t total = (kLines - 1) * kWidth + PlainLog::kFinished.size() + 1;
  const std::uint64_t omitted = total - kMaxLog;
  EXPECT_EQ(stored->size(), kMaxLog + BoundedLog::MarkerLine(omitted).size());
  EXPECT_EQ(stored->find(PlainLog::kFinished), std::string::npos);
  EXPECT_TRUE(stored->starts_with(R"({"level":20,"msg":"line 0",)"));
  EXPECT_NE(stored->find("\n" + BoundedLog::MarkerLine(omitted)), std::string::npos);
  EXPECT_TRUE(stored->ends_with("\"}\n"));
}

}  // namespace
}  // namespace brasklet::executor
