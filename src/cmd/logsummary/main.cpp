// brasklet-logsummary [FILE|-]: prints the summary brasklet would store for a saved Renovate log.
//
// Reads the whole log (standard input for "-" or no argument), runs the same parser as exit handling and writes
// one JSON object on standard output. Exit status 0 whatever the log holds; 2 when the log cannot be read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parser/RenovateLogParser.h"

namespace {

constexpr int kExitUnreadable = 2;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of fd, or the errno of the failed read.
int readAll(int fd, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  // A regular file is read into a buffer of its size at once, so a large log is held only once.
  if (S_ISREG(info.st_mode) && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size) + 1);
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(out.size() + (1 << 16));
    const std::size_t used = out.size();
    out.resize(out.capacity());
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: brasklet-logsummary [FILE|-]\n");
    return kExitUnreadable;
  }
  const std::string_view path = argc == 2 ? argv[1] : "-";
  const bool fromStdin = path == "-";
  FileDescriptor file(fromStdin ? STDIN_FILENO : ::open(argv[1], O_RDONLY | O_CLOEXEC));
  const char* name = fromStdin ? "standard input" : argv[1];
  if (file.get() < 0) {
    std::fprintf(stderr, "brasklet-logsummary: open %s: %s\n", name, std::strerror(errno));
    return kExitUnreadable;
  }
  std::string log;
  if (const int error = readAll(file.get(), log); error != 0) {
    std::fprintf(stderr, "brasklet-logsummary: read %s: %s\n", name, std::strerror(error));
    return kExitUnreadable;
  }
  const auto result = brasklet::parser::ParseRenovateLogs(log);
  std::string json = brasklet::parser::ToJSON(result).dump(-1, ' ', false, brasklet::records::Json::error_handler_t::replace);
  json += '\n';
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "brasklet-logsummary: write output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
