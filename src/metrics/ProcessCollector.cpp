/*
 * Reads the process's own figures from /proc, getrlimit and glibc's allocator and turns them into
 * metric families. Collect gathers every input first and builds the families last, so a failed
 * read yields an error and no partial set. The helpers split and convert the text of
 * /proc/self/stat, whose times are in clock ticks and whose resident size is in pages; the two
 * factors read by the constructor turn these into seconds and bytes.
 */
#include "metrics/ProcessCollector.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace brasklet::metrics {
namespace {

// Copies the stream to its end instead of asking for a size first, since files under /proc report
// a size of 0. Only a failed open is an error here; an empty text is left for the parsers to
// reject.
Result<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("read {}: cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which sits in parentheses and may itself contain
// blanks and parentheses: the last ')' ends it. Field 3 of the man page is element 0.
std::vector<std::string_view> statFields(std::string_view stat) {
  // The views point into the caller's text, which must outlive them. Without a ')' the list stays
  // empty, and each later statField lookup fails.
  std::vector<std::string_view> fields;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Accepts only a whole unsigned decimal number. Empty text, a minus sign, a trailing character or
// a value beyond 64 bits gives false and leaves `out` untouched.
bool toNumber(std::string_view text, double& out) {
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = static_cast<double>(value);
  return true;
}

// The numbered field (man proc numbering) of /proc/self/stat.
bool statField(const std::vector<std::string_view>& fields, std::size_t number, double& out) {
  // The lower bound is tested first because number - 3 is unsigned and would wrap around for
  // smaller numbers. Field 14 is element 11.
  return number >= 3 && number - 3 < fields.size() && toNumber(fields[number - 3], out);
}

Result<double> bootTimeSeconds() {
  auto stat = readFile("/proc/stat");
  if (!stat) return Fail(stat.error());
  std::istringstream lines(*stat);
  std::string line;
  while (std::getline(lines, line)) {
    // A prefix test: rfind from position 0 can match only at the start of the line. The prefix is
    // six characters long, hence substr(6) below.
    if (line.rfind("btime ", 0) != 0) continue;
    double value = 0;
    if (toNumber(std::string_view(line).substr(6), value)) return value;
  }
  return Fail(Error("read /proc/stat: no btime line"));
}

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily family{std::move(name), std::move(help), type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

// Neither value changes while the process runs, so one read serves all scrapes.
ProcessCollector::ProcessCollector() : clockTicks_(sysconf(_SC_CLK_TCK)), pageSize_(sysconf(_SC_PAGESIZE)) {}

Result<std::vector<prometheus::MetricFamily>> ProcessCollector::Collect() const {
  auto stat = readFile("/proc/self/stat");
  if (!stat) return Fail(stat.error());
  auto fields = statFields(*stat);
  double utime = 0, stime = 0, threads = 0, startTicks = 0, vsize = 0, rssPages = 0;
  if (!statField(fields, 14, utime) || !statField(fields, 15, stime) || !statField(fields, 20, threads) ||
      !statField(fields, 22, startTicks) || !statField(fields, 23, vsize) || !statField(fields, 24, rssPages)) {
    return Fail(Error("read /proc/self/stat: unexpected format"));
  }
  // The start time in field 22 counts from boot, so the boot time is needed to place it on the
  // unix clock.
  auto boot = bootTimeSeconds();
  if (!boot) return Fail(boot.error());

  std::error_code ec;
  double openFds = 0;
  // The error_code forms keep a failing directory read from throwing. An error also ends the loop,
  // so ec is checked again afterwards, before the count is used. The count includes the descriptor
  // that this listing itself holds open.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++openFds;
  }
  if (ec) return Fail(Errorf("read /proc/self/fd: {}", ec.message()));

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return Fail(Error("getrlimit RLIMIT_NOFILE failed"));

  // One call at a time: when nothing has used glibc's malloc yet (a sanitizer build brings its own allocator),
  // mallinfo2 sets glibc's allocator up on first use, and two scrapes doing that at once crash inside it.
  static std::mutex heapInfoMu;
  // The keyword struct is needed because the function of the same name hides the type.
  struct mallinfo2 heap {};
  {
    std::lock_guard lock(heapInfoMu);
    heap = mallinfo2();
  }
  auto ticks = static_cast<double>(clockTicks_);
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // With 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
  out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       MetricType::Counter, (utime + stime) / ticks));
  out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, openFds));
  // The soft limit, which is the one the kernel enforces.
  out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                       static_cast<double>(files.rlim_cur)));
  out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize));
  out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                       rssPages * static_cast<double>(pageSize_)));
  // With a boot time of 1700000000 and 12345 start ticks at 100 per second this gives
  // 1700000123.45.
  out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge, *boot + startTicks / ticks));
  out.push_back(single("brasklet_runtime_threads", "Number of operating-system threads of the process.",
                       MetricType::Gauge, threads));
  // Small blocks from the arenas plus large blocks mapped on their own.
  out.push_back(single("brasklet_runtime_heap_inuse_bytes", "Heap bytes allocated and not yet freed.",
                       MetricType::Gauge, static_cast<double>(heap.uordblks + heap.hblkhd)));
  return out;
}

}  // namespace brasklet::metrics
