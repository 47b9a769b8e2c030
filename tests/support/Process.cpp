/*
 * Spawns a program with its standard streams on pipes and collects what it prints. Output has no
 * reader thread: drain() moves whatever the pipes hold into out_ and err_, and it runs only while
 * a test calls one of the waiting or output methods, which is why those call it before they look
 * at the text. The exit code lands in status_ once waitpid has reaped the child, and the
 * destructor uses status_ to decide whether a child is left to kill.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace brasklet::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& stdinData) {
  int out[2], err[2], in[2];
  // O_CLOEXEC keeps these descriptors out of the spawned program. The dup2 copies on 0, 1 and 2 do
  // not carry the flag, so the child keeps just those.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, so argStore must be complete before the first
  // pointer is taken and must outlive the spawn. envStore and envp follow the same rule.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> fullEnv = env;
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "DOCKER_HOST"}) {
    // A value the caller passed wins; ours fills in only a name that is absent from env.
    if (const char* v = std::getenv(keep); v != nullptr && !fullEnv.contains(keep)) fullEnv[keep] = v;
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : fullEnv) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child must not inherit a blocked-signal mask from the test's threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + path);
  if (!stdinData.empty()) {
    ssize_t n = ::write(in[1], stdinData.data(), stdinData.size());
    (void)n;
  }
  ::close(in[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Without a status the child has not been reaped, so pid_ still names it. After reaping, the
  // number could belong to another process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::drain() {
  for (;;) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // The zero timeout makes this a look at what is there now, not a wait.
    if (::poll(fds, 2, 0) <= 0) return;
    bool any = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // Once the child has closed its end, leftover data and end of file both show up with
      // POLLHUP. At end of file read gives 0, any stays false and the loop ends.
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    if (!any) return;
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    if (out_.find(text) != std::string::npos) return true;
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The child may have written between the last drain and its exit, so the pipe is read once
      // more before the final answer.
      drain();
      return out_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    drain();
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // The deadline is tested after waitpid, so even a zero timeout notices a child that has
    // already ended. On timeout the child keeps running until the destructor kills it.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain();
  return status_;
}

std::string ChildProcess::Stdout() {
  drain();
  return out_;
}

std::string ChildProcess::Stderr() {
  drain();
  return err_;
}

std::vector<std::string> ChildProcess::StdoutLines() {
  drain();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out_.size()) {
    auto end = out_.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives two lines, while "a\n" gives one.
    if (end == std::string::npos) end = out_.size();
    lines.push_back(out_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::map<std::string, std::string> ServiceEnv(const std::filesystem::path& database) {
  return {
      {"BRASKLET_PLATFORM_ENDPOINT", "https://forge.example/api/v1"},
      {"RENOVATE_TOKEN", "token-never-logged"},
      {"BRASKLET_SQLITE_PATH", database.string()},
      {"BRASKLET_IMAGE", "brasklet-test/renovate:latest"},
      {"BRASKLET_IMAGE_PULL_POLICY", "never"},
      {"BRASKLET_CHECK_UPDATE_RUNNER_IMAGE", "false"},
      {"BRASKLET_IMAGE_CACHE_TTL", "0"},
      {"BRASKLET_SERVER_PORT", "0"},
  };
}

std::vector<nlohmann::json> LogRecords(ChildProcess& p) {
  std::vector<nlohmann::json> out;
  for (const auto& line : p.StdoutLines()) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace brasklet::testing
