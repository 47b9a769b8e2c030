// Where the service listens, and that it listens once it says it is ready: the real binary as a process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/HttpClient.h"
#include "support/Process.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;
using brasklet::testing::ChildProcess;

const std::string kBinary = std::string(BRASKLET_BINARY_DIR) + "/brasklet";

// Finds a port for the service to listen on. The address leaves sin_port at zero, so the kernel
// picks a free port at the bind, and getsockname reads its number back. The socket is closed
// before the return because the service has to bind that port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The soft and hard open-file limits of a process, from /proc.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    // The limit's name contains spaces, so it is cut off before the rest is split: "Max open files
    // 1024 4096 files" yields "1024" and "4096".
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class ListenProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of parallel runs and of different tests
    // apart.
    dir_ = std::filesystem::temp_directory_path() / ("brasklet-listen-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ListenProcess, TheReadyLineMeansTheListenerTakesConnectionsOnTheConfiguredAddress) {
  // Started with a low soft limit, as many shells and units start a process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // setrlimit refuses a soft limit above the hard one, hence the minimum: a hard limit of 512
  // gives 512, one of 4096 gives 1024.
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  const int port = freePort();
  auto env = testing::ServiceEnv(dir_ / "state.db");
  env["BRASKLET_SERVER_PORT"] = std::to_string(port);
  env["BRASKLET_LISTEN_ADDRESS"] = "127.0.0.1";
  ChildProcess p(kBinary, {}, env);
  // The child inherited the low limit when it was started, so the test process can take its own
  // back.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p.WaitForOutput("waiting for signals", 60s)) << p.Stdout() << p.Stderr();
  // At once, without a retry: a health check that waited for the line must find the port open.
  auto r = brasklet::testing::HttpDo(port, "GET", "/healthz");
  ASSERT_TRUE(r) << p.Stdout();
  EXPECT_EQ(r->status, 200);

  auto [soft, hard] = openFileLimits(p.Pid());
  // openFileLimits returns two empty strings when it finds no such line, and those would compare
  // equal below.
  EXPECT_FALSE(soft.empty());
  // Started with a soft limit of at most 1024, the service must have raised it to the hard limit
  // itself wherever the two differed.
  EXPECT_EQ(soft, hard);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
}

TEST_F(ListenProcess, TheAPIAnswersTheAllowedHostNamesAndNoOther) {
  const int port = freePort();
  auto env = testing::ServiceEnv(dir_ / "state.db");
  env["BRASKLET_SERVER_PORT"] = std::to_string(port);
  env["BRASKLET_LISTEN_ADDRESS"] = "127.0.0.1";
  env["BRASKLET_ALLOWED_HOSTS"] = "brasklet.example.com, tools.example.com";
  ChildProcess p(kBinary, {}, env);
  ASSERT_TRUE(p.WaitForOutput("waiting for signals", 60s)) << p.Stdout() << p.Stderr();
  // The first name is the second entry of the list, after a comma and a space. The listen address
  // is answered though the list does not name it. The last host is neither, and gets 421
  // (Misdirected Request).
  const std::pair<std::string, int> cases[] = {
      {"tools.example.com:" + std::to_string(port), 200},
      {"127.0.0.1:" + std::to_string(port), 200},
      {"rebound.example.net:" + std::to_string(port), 421},
  };
  for (const auto& [host, status] : cases) {
    auto r = brasklet::testing::HttpDo(port, "GET", "/api/v1/version", {{"Host", host}});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, status) << host;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("request rejected: host not allowed"), std::string::npos);
}

TEST_F(ListenProcess, AListenAddressThatIsNoIPLiteralStopsStartUp) {
  auto env = testing::ServiceEnv(dir_ / "state.db");
  // A name is refused even if it would resolve to a loopback address; only literals are accepted.
  env["BRASKLET_LISTEN_ADDRESS"] = "localhost";
  ChildProcess p(kBinary, {}, env);
  EXPECT_EQ(p.Wait(60s), 1);
  EXPECT_EQ(p.Stderr(),
            "invalid configuration: BRASKLET_LISTEN_ADDRESS \"localhost\" is not an IP address (such as 127.0.0.1 or "
            "::1)\n");
}

}  // namespace
}  // namespace brasklet
