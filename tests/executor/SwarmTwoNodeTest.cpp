// The swarm backend on a swarm of two nodes on this machine: the manager is the Engine the tests use (made a
// swarm manager on loopback by scripts/docker-engine.sh swarm); the worker is a second Engine this test
// starts (scripts/isolated-engine.sh: its own socket, data, state, containerd and network namespace with
// loopback only) and joins to the swarm. The worker reaches the manager's 127.0.0.1:2377 through a relay of
// this process that listens on 127.0.0.1:2377 inside the worker's namespace: no address is made outside
// that namespace and loopback, and the manager's network is not touched. At the end the worker leaves, its
// node is removed from the swarm and the second Engine is deleted with its namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "docker/Demultiplexer.h"
#include "executor/backend/SwarmBackend.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kImage = "127.0.0.1:5000/brasklet-test/renovate:latest";
constexpr std::string_view kTestLabel = "brasklet-test/run";
const std::string kWorker = fmt::format("swarm-worker-{}", ::getpid());
const std::string kRun = fmt::format("swarm-two-nodes-{}", ::getpid());

std::string Script(const std::string& args) {
  return fmt::format("{}/scripts/isolated-engine.sh {}", BRASKLET_SOURCE_DIR, args);
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Listens on 127.0.0.1:port inside a network namespace and relays each connection to 127.0.0.1:port of this
// process's own namespace.
class NamespaceRelay {
 public:
  NamespaceRelay(const std::string& netnsPath, int port) : port_(port) {
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0) return;
    // A socket belongs to the namespace of the thread that makes it: this thread enters the worker's
    // namespace for the listening socket only.
    std::thread([&] {
      if (::setns(target, CLONE_NEWNET) != 0) return;
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr = loopback();
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        listener_ = -1;
      }
    }).join();
    ::close(home);
    ::close(target);
    if (listener_ < 0) return;
    acceptor_ = std::jthread([this](std::stop_token stop) { accept(stop); });
  }
  ~NamespaceRelay() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& p : pumps_) p.request_stop();
    pumps_.clear();
    if (listener_ >= 0) ::close(listener_);
  }
  bool Listening() const { return listener_ >= 0; }

 private:
  sockaddr_in loopback() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback();
      if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pumps_.emplace_back([in, out](std::stop_token s) { pump(s, in, out); });
    }
  }

  static void pump(std::stop_token stop, int a, int b) {
    std::array<char, 64 * 1024> buf{};
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          closed = true;
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf.data() + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  int port_;
  int listener_ = -1;
  std::jthread acceptor_;
  std::vector<std::jthread> pumps_;  // touched by the acceptor only, and by the destructor after it ended
};

class SwarmTwoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell(fmt::format("{}/scripts/docker-engine.sh swarm", BRASKLET_SOURCE_DIR)), 0);
    auto engine = docker::NewClientFromEnv();
    ASSERT_TRUE(engine);
    engine_ = *engine;
    swarm_ = *docker::SwarmClient::New(engine_);
    auto info = swarm_->Info(Context::Background());
    ASSERT_TRUE(info);
    managerID_ = info->NodeID;

    ASSERT_EQ(Shell(Script("start " + kWorker) + " >/dev/null"), 0);
    workerHost_ = Output(Script("socket " + kWorker));
    // The worker's copy of the stand-in image under its registry name: the pull it tries first fails (no
    // registry in its namespace) and it runs its own copy.
    ASSERT_EQ(Shell(fmt::format("docker -H {} tag brasklet-test/renovate:latest {}", workerHost_, kImage)), 0);
    relay_ = std::make_unique<NamespaceRelay>("/run/netns/brasklet-" + kWorker, 2377);
    ASSERT_TRUE(relay_->Listening());
    const std::string token = Output("docker swarm join-token -q worker");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(Shell(fmt::format("docker -H {} swarm join --token {} --listen-addr 127.0.0.1:2378 "
                                "--advertise-addr 127.0.0.1:2378 127.0.0.1:2377 >/dev/null",
                                workerHost_, token)),
              0);
    workerID_ = Output(fmt::format("docker -H {} info --format '{{{{.Swarm.NodeID}}}}'", workerHost_));
    ASSERT_FALSE(workerID_.empty());
    // Heartbeats every second (the default is 5 s): a lost worker is noticed within seconds.
    ASSERT_EQ(Shell("docker swarm update --dispatcher-heartbeat 1s >/dev/null"), 0);
    for (int i = 0; i < 100 && !NodeReady(workerID_); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(NodeReady(workerID_));
  }

  void TearDown() override {
    if (auto left = swarm_->ServiceList(Context::Background(), {{"label", {fmt::format("{}={}", kTestLabel, kRun)}}})) {
      for (const auto& s : *left) (void)swarm_->ServiceRemove(Context::Background(), s.ID);
    }
    (void)Shell("docker swarm update --dispatcher-heartbeat 5s >/dev/null");
    if (!workerHost_.empty()) (void)Shell(fmt::format("docker -H {} swarm leave --force >/dev/null 2>&1", workerHost_));
    if (!workerID_.empty()) {
      for (int i = 0; i < 100 && Shell(fmt::format("docker node rm --force {} >/dev/null 2>&1", workerID_)) != 0; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
    relay_.reset();
    (void)Shell(Script("remove " + kWorker) + " >/dev/null 2>&1");
  }

  bool NodeReady(const std::string& id) {
    auto nodes = swarm_->NodeList(Context::Background());
    if (!nodes) return false;
    for (const auto& n : *nodes) {
      if (n.ID == id) return n.State == "ready";
    }
    return false;
  }

  std::unique_ptr<SwarmBackend> Backend(const std::string& nodeID) {
    return std::make_unique<SwarmBackend>(*docker::NewClientFromEnv(), swarm_,
                                          SwarmSettings{.constraints = {"node.id==" + nodeID}});
  }

  RunSpec Spec(const std::string& name, const std::string& repo) {
    RunSpec spec;
    spec.name = fmt::format("{}-{}", kRun, name);
    spec.image = std::string(kImage);
    spec.command = {"renovate", repo};
    spec.labels = {{std::string(kTestLabel), kRun}};
    spec.user = "12021:0";
    return spec;
  }

  std::shared_ptr<docker::DockerClient> engine_;
  std::shared_ptr<docker::SwarmClient> swarm_;
  std::string managerID_, workerID_, workerHost_;
  std::unique_ptr<NamespaceRelay> relay_;
};

std::string StdoutOf(RunBackend& backend, const std::string& id) {
  auto logs = backend.Logs(Context::Background(), id, {});
  EXPECT_TRUE(logs) << logs.error().Text();
  if (!logs) return {};
  std::string out;
  auto st = docker::Demultiplex(
      **logs,
      [&](std::string_view p) -> Status {
        out.append(p);
        return {};
      },
      [](std::string_view) -> Status { return {}; });
  EXPECT_TRUE(st);
  return out;
}

TEST_F(SwarmTwoNodeTest, RunsOnBothNodesAndALostWorkerFailsItsRun) {
  // A worker's Engine cannot run services: the backend refuses it at its start-up check.
  {
    auto workerEngine = docker::NewClient({.Host = workerHost_});
    ASSERT_TRUE(workerEngine);
    SwarmBackend onWorkerEngine(*workerEngine, *docker::SwarmClient::New(*workerEngine), {});
    auto pinged = onWorkerEngine.Ping(Context::Background());
    ASSERT_FALSE(pinged);
    EXPECT_TRUE(Is(pinged.error(), ErrNotSwarmManager()));
    EXPECT_EQ(pinged.error().Text(), "swarm backend: this Engine is not a swarm manager");
  }

  auto onManager = Backend(managerID_);
  auto onWorker = Backend(workerID_);

  // One run on each node, both logs read through the manager.
  auto first = onManager->Create(Context::Background(), Spec("manager", "test/stdout-2+exit-0"));
  auto second = onWorker->Create(Context::Background(), Spec("worker", "test/stdout-3+exit-4"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  auto firstExit = onManager->Wait(Context::Background(), first->id);
  auto secondExit = onWorker->Wait(Context::Background(), second->id);
  ASSERT_TRUE(firstExit && secondExit);
  EXPECT_EQ(firstExit->exitCode, 0);
  EXPECT_EQ(secondExit->exitCode, 4);
  auto tasks = swarm_->TaskList(Context::Background(), {{"label", {fmt::format("{}={}", kTestLabel, kRun)}}});
  ASSERT_TRUE(tasks);
  std::map<std::string, std::string> nodeOf;
  for (const auto& t : *tasks) nodeOf[t.ServiceID] = t.NodeID;
  EXPECT_EQ(nodeOf[first->id], managerID_);
  EXPECT_EQ(nodeOf[second->id], workerID_);
  EXPECT_THAT(StdoutOf(*onManager, first->id), HasSubstr("stand-in line 2 of 2"));
  EXPECT_THAT(StdoutOf(*onWorker, second->id), HasSubstr("stand-in line 3 of 3"));
  ASSERT_TRUE(onManager->Remove(Context::Background(), first->id));
  ASSERT_TRUE(onWorker->Remove(Context::Background(), second->id));

  // A worker that goes away mid-run: its run has ended, as a failure.
  auto exits = onWorker->Exits(Context::Background(), {fmt::format("{}={}", kTestLabel, kRun)});
  ASSERT_TRUE(exits);
  auto longRun = onWorker->Create(Context::Background(), Spec("lost", "test/sleep-120"));
  ASSERT_TRUE(longRun);
  for (int i = 0; i < 300; ++i) {
    auto info = onWorker->Inspect(Context::Background(), longRun->id);
    ASSERT_TRUE(info);
    if (info->state == RunState::Running) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto lostAt = std::chrono::steady_clock::now();
  ASSERT_EQ(Shell(Script("kill " + kWorker)), 0);
  auto exit = (*exits)->Next();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->id, longRun->id);
  EXPECT_NE(exit->exitCode, 0);
  EXPECT_EQ(exit->exitReason, "node lost");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - lostAt);
  std::printf("lost worker noticed after %lld s\n", static_cast<long long>(seconds.count()));
  // The killed Engine's containers still run under its containerd: bring it back so that removing it
  // removes them.
  ASSERT_EQ(Shell(Script("start " + kWorker) + " >/dev/null"), 0);
}

}  // namespace
}  // namespace brasklet::executor
