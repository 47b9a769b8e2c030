// Raw bytes from a client, through the server's whole request path: a real in-process server on loopback
// (the HTTP parser, the access log, the Host check and the origin check, the router, the API handlers and the webhook intake)
// over a real store file. Each input is written to one connection as it is (request lines, headers, bodies,
// several pipelined requests, or garbage), the client then half-closes and reads until the server closes.
// The invariant: what came back is a sequence of complete, well-formed HTTP/1.1 responses (possibly none:
// a closed connection is an answer too), no handler failed with 500 "internal error" on the way, and the
// process is still there, serving the next connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "FuzzCheck.h"
#include "cmd/brasklet/ResilienceAPIAdapter.h"
#include "core/Logger.h"
#include "resilience/Manager.h"
#include "server/Server.h"
#include "statestore/SQLiteStore.h"
#include "webhook/Handler.h"

namespace {

using brasklet::fuzz::Require;
namespace bhttp = boost::beast::http;

// Log lines go nowhere: kept in memory they would grow with every input of a long run.
class discardSink final : public brasklet::LogSink {
 public:
  void Write(std::string_view) override {}
};

// The service as the fuzzer drives it: one store file, one server, for the whole run.
struct Service {
  std::filesystem::path dir;
  std::unique_ptr<brasklet::statestore::SQLiteStore> store;
  std::unique_ptr<brasklet::resilience::Manager> resilience;
  // The manager as the server sees it, joined as the service joins them.
  std::unique_ptr<brasklet::service::ResilienceAPIAdapter> resilienceAPI;
  std::unique_ptr<brasklet::webhook::Handler> webhooks;
  std::unique_ptr<brasklet::server::Server> server;
  int port = 0;

  Service() {
    dir = std::filesystem::temp_directory_path() / ("brasklet-fuzz-request-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Every level, so that the log lines' own code runs too; written nowhere.
    brasklet::Logger quiet(std::make_shared<discardSink>(), brasklet::LogLevel::Debug);
    auto opened = brasklet::statestore::SQLiteStore::Open((dir / "state.db").string(), quiet);
    Require(opened.has_value(), "the store opens");
    store = std::move(*opened);
    brasklet::records::RenovateJob job;
    job.Name = "default";
    (void)store->ReconcileProjects(brasklet::Context::Background(), job, {"owner/repo", "owner/other"});
    (void)store->StoreProjectLogs(brasklet::Context::Background(), {"default"}, "owner/repo",
                                  "{\"msg\":\"one\"}\nplain\n{\"msg\":\"two\"}\n");
    resilience = std::make_unique<brasklet::resilience::Manager>(brasklet::resilience::Config{}, quiet);
    webhooks = std::make_unique<brasklet::webhook::Handler>(*store, quiet, 64 << 10);
    webhooks->SetResilience(resilience.get());
    server = std::make_unique<brasklet::server::Server>(*store, nullptr, brasklet::server::NextRunFunc{}, nullptr, quiet,
                                                        "fuzz", 64 << 10);
    server->SetListenAddress("127.0.0.1", "0");
    server->SetStaticDir((dir / "static").string());
    server->SetExitFunc([](int) { brasklet::fuzz::Broken("the listener failed"); });
    resilienceAPI = std::make_unique<brasklet::service::ResilienceAPIAdapter>(*resilience);
    server->SetResilience(resilienceAPI.get());
    auto* hooks = webhooks.get();
    server->SetWebhook({
        .forgejo = [hooks](brasklet::http::Request& r, brasklet::http::ResponseWriter& w) { hooks->HandleForgejo(r, w); },
        .gitlab = [hooks](brasklet::http::Request& r, brasklet::http::ResponseWriter& w) { hooks->HandleGitLab(r, w); },
        .github = [hooks](brasklet::http::Request& r, brasklet::http::ResponseWriter& w) { hooks->HandleGitHub(r, w); },
        .schedule = [hooks](brasklet::http::Request& r, brasklet::http::ResponseWriter& w) { hooks->HandleSchedule(r, w); },
    });
    server->Start();
    port = server->Port();
    Require(port > 0, "the server listens");
  }

};

// The service lives until the process ends (its threads with it): destroying it among the other statics at exit
// would race them. Only its files are removed then.
Service& theService() {
  static Service* service = [] {
    auto* s = new Service;
    static const std::filesystem::path dir = s->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return s;
  }();
  return *service;
}

// Writes the whole input (while reading, so that a server answering early cannot block us), half-closes, and
// reads until the server closes or the deadline passes. False when the connection could not be made.
bool exchange(int port, std::string_view input, std::string& received, bool& timedOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool writeDone = false;
  timedOut = false;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writeDone ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (!writeDone && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) writeDone = true;  // the server closed its side; what it sent still counts
      if (input.empty() && !writeDone) {
        ::shutdown(fd, SHUT_WR);
        writeDone = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  ::close(fd);
  return true;
}

// Every response in `received` is complete and well formed. Answers to HEAD requests carry no body whatever
// their length says, so with HEAD in the input only the status lines are checked.
void checkResponses(std::string_view input, std::string_view received) {
  const bool head = input.find("HEAD") != std::string_view::npos;
  if (head) {
    Require(received.empty() || received.starts_with("HTTP/1."), "the answer begins with a status line");
    return;
  }
  while (!received.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 << 20);
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    if (!ec && !parser.is_done()) {
      // A body that runs to the end of the connection ends here.
      parser.put_eof(ec);
    }
    Require(!ec, "every answer is well formed", ec.message());
    Require(parser.is_done(), "every answer is complete", std::string(received.substr(0, 200)));
    const auto& response = parser.get();
    Require(response.version() == 11 || response.version() == 10, "the answer is HTTP/1.x");
    Require(response.body().find("\"error\":\"internal error\"") == std::string::npos,
            "no handler fails unexpectedly", std::string(received.substr(0, 300)));
    received.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& service = theService();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string received;
  bool timedOut = false;
  Require(exchange(service.port, input, received, timedOut), "the server accepts a connection");
  Require(!timedOut, "the server answers and closes after the client half-closed",
          std::string(received.substr(0, 200)));
  checkResponses(input, received);
  // The server still serves a plain request afterwards.
  std::string health;
  Require(exchange(service.port, "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", health, timedOut) &&
              health.starts_with("HTTP/1.1 200"),
          "the next request is answered", health);
  return 0;
}
