/*
 * Accepts TLS connections on one thread and serves each on its own, turning a request into a
 * StubRequest, logging it, and writing out what the handler returns. mu_ guards the log and the
 * lists of sockets and connection threads, while stopped_ is atomic and read without it. Stop ends
 * the accept thread first, then shuts the open sockets down and joins their threads.
 */
#include "imageupdate/TlsStubServer.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace brasklet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TlsStubServer::TlsStubServer(const std::string& certFile, const std::string& keyFile, Handler handler)
    : tls_(asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
  tls_.use_certificate_chain_file(certFile);
  tls_.use_private_key_file(keyFile, asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, when the listener and the handler it uses are ready.
  acceptor_thread_ = std::jthread([this] { acceptLoop(); });
}

TlsStubServer::~TlsStubServer() { Stop(); }

std::string TlsStubServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<StubRequest> TlsStubServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsStubServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TlsStubServer::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, timeout, [this] { return stopped_.load(); });
}

void TlsStubServer::Stop() {
  // A second call returns at once, as when the destructor follows an explicit Stop.
  if (stopped_.exchange(true)) return;
  {
    // Taking mu_ here keeps a waiter from missing the wake-up between testing stopped_ and going
    // to sleep.
    std::lock_guard lock(mu_);
    stopCv_.notify_all();
  }
  boost::system::error_code ec;
  // Wakes the blocked accept; the accept loop then sees `stopped_`.
  acceptor_.cancel(ec);
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // After this join no connection can be added, so the lists below are complete.
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  acceptor_.close(ec);
  std::list<std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    for (auto& weak : sockets_) {
      if (auto socket = weak.lock()) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // Moved out so that the joins happen without mu_: connection threads lock it to log requests,
    // and joining with it held could deadlock.
    connections = std::move(connections_);
  }
  connections.clear();  // joins
}

void TlsStubServer::acceptLoop() {
  while (!stopped_) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    if (ec || stopped_) return;
    std::lock_guard lock(mu_);
    sockets_.push_back(socket);
    connections_.emplace_back([this, socket] { serve(socket); });
  }
}

void TlsStubServer::serve(std::shared_ptr<tcp::socket> socket) {
  asio::ssl::stream<tcp::socket&> stream(*socket, tls_);
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  // Kept across requests, as a read may already take in bytes of the next one.
  beast::flat_buffer buffer;
  while (!stopped_) {
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    StubRequest in;
    in.Method = std::string(req.method_string());
    in.Target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      in.Headers.emplace(std::move(name), std::string(field.value()));
    }
    {
      std::lock_guard lock(mu_);
      // Logged before the handler runs, so a stalled request is already counted.
      requests_.push_back(in);
    }
    StubResponse out = handler_(in);
    http::response<http::string_body> res{static_cast<http::status>(out.Status), req.version()};
    for (const auto& [name, value] : out.Headers) res.insert(name, value);
    bool head = req.method() == http::verb::head;
    // Taken before the body is moved away or dropped; a HEAD answer has an empty body, from which
    // prepare_payload cannot tell the length.
    std::string contentLength = std::to_string(out.Body.size());
    res.body() = head ? std::string() : std::move(out.Body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // A HEAD answer tells the length the GET would have.
    if (head) res.set(http::field::content_length, contentLength);
    if (head) {
      http::response_serializer<http::string_body> serializer(res);
      http::write_header(stream, serializer, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  stream.shutdown(ec);
}

}  // namespace brasklet::testing
