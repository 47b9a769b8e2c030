// Runs a program of this project as a child process for tests: given arguments and environment, with its
// standard output and error captured, signals on demand and a bounded wait.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace brasklet::testing {

class ChildProcess {
 public:
  // Starts `path` with `args` and exactly the environment `env` (plus PATH and TZ from ours).
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& stdinData = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // Waits until standard output holds `text` (true) or the timeout passes or the child ends (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit status; empty after the timeout (the child is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();
  std::vector<std::string> StdoutLines();

 private:
  void drain();
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The environment every service process of the tests starts from: a stand-in forge, the database given, the
// test image never pulled, no image checks and an ephemeral HTTP port. Tests add what they need.
std::map<std::string, std::string> ServiceEnv(const std::filesystem::path& database);

// The process's log lines so far, each decoded.
std::vector<nlohmann::json> LogRecords(ChildProcess& p);

}  // namespace brasklet::testing
