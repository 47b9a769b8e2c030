// A small HTTPS server on a loopback port for the registry client's tests: each request goes to a handler
// the test gives, which answers with status, headers and body. It serves what a real registry does not send
// (pagination, redirects, oversized bodies, stalls) and the token endpoint of the test registry.
//
// One thread accepts; each connection gets a thread of its own (keep-alive). Stop (or the destructor) closes
// the listener and every open connection and joins all threads. Handlers run on connection threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace brasklet::testing {

struct StubRequest {
  std::string Method;
  std::string Target;  // path and query
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

struct StubResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

class TlsStubServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  // Listens on 127.0.0.1, port chosen by the system, with the given certificate chain and key (PEM files).
  TlsStubServer(const std::string& certFile, const std::string& keyFile, Handler handler);
  ~TlsStubServer();
  TlsStubServer(const TlsStubServer&) = delete;
  TlsStubServer& operator=(const TlsStubServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string BaseURL() const;
  // Every request received so far, in order.
  std::vector<StubRequest> Requests() const;
  void ClearRequests();
  // Wakes every handler waiting in WaitStopped and ends the server.
  void Stop();
  // For handlers that stall: blocks until Stop or `timeout`.
  void WaitStopped(std::chrono::milliseconds timeout);

 private:
  void acceptLoop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<StubRequest> requests_;                                  // guarded by mu_
  std::list<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;     // guarded by mu_
  std::list<std::jthread> connections_;                                // guarded by mu_
  std::jthread acceptor_thread_;
};

}  // namespace brasklet::testing
