#include "http/HttpServer.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "http/Connection.h"

namespace brasklet::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error err = Error::Sentinel("http: Server closed");
  return err;
}

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o) : core(std::move(h), std::move(o)) {
    int n = core.opt.ioThreads;
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  }

  // Starts the event loops, unless Close or Shutdown came first (then false). Both look at ioStarted under
  // the same lock after they set serveEnded, so loops started here are always loops they stop.
  bool startIO() {
    std::lock_guard lock(core.mu);
    if (serveEnded) return false;
    if (ioStarted) return true;
    ioStarted = true;
    for (auto& io : ios) {
      guards.push_back(asio::make_work_guard(*io));
      ioThreads.emplace_back([this, ctx = io.get()] { runLoop(*ctx); });
    }
    return true;
  }

  // An exception out of a connection's handler (the HTTP parser throws on a single header value longer than
  // it can hold) unwinds that handler only: its connection is dropped with it, and the loop goes on serving
  // every other connection.
  void runLoop(asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        core.opt.logger.Error("connection dropped after an error", {{"error", std::string(e.what())}});
      }
    }
  }

  void accept();
  void admit(asio::io_context& target, tcp::socket socket);

  serverCore core;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::jthread> ioThreads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::size_t nextIO = 0;
  std::atomic<bool> closed{false};
  bool ioStarted = false;   // guarded by core.mu
  bool serveEnded = false;  // guarded by core.mu
  bool listening = false;   // guarded by core.mu
};

void HttpServer::Impl::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  asio::io_context& target = *ios[nextIO++ % ios.size()];
  acceptor->async_accept(target, [this, &target](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      acceptRetry.emplace(*ios[0]);
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    admit(target, std::move(socket));
    accept();
  });
}

// A connection past the cap is closed at once, before it costs a buffer or a timer: the client sees its
// connection end instead of waiting in the kernel's backlog.
void HttpServer::Impl::admit(asio::io_context& target, tcp::socket socket) {
  error_code ignored;
  if (core.shuttingDown.load()) {
    socket.close(ignored);
    return;
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(core.mu);
    if (core.conns.size() >= core.opt.maxConnections) {
      core.refusedConnections.fetch_add(1);
    } else {
      conn = std::make_shared<Connection>(core, target, std::move(socket));
      core.conns.emplace(conn.get(), conn);
    }
  }
  if (!conn) {
    socket.close(ignored);
    return;
  }
  asio::post(target, [conn] { conn->start(); });
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { Close(); }

Status HttpServer::Listen() {
  std::lock_guard lock(impl_->core.mu);
  if (impl_->listening) return {};
  const auto& opt = impl_->core.opt;
  const std::string addressText = fmt::format("{}:{}", opt.host, opt.port);
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(opt.port, &used);
    if (used != opt.port.size() || portNumber > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(Errorf("listen tcp: address {}: invalid port", addressText));
  }
  auto fail = [&](const error_code& ec) {
    return Fail(Error(fmt::format("listen tcp {}: bind: {}", addressText, lowerFirst(ec.message())), ErrorKind::Network));
  };
  tcp::acceptor acceptor(*impl_->ios[0]);
  error_code ec;
  tcp::endpoint endpoint;
  if (opt.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      ec.clear();
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(opt.host, ec);
    if (ec) return Fail(Errorf("listen tcp {}: invalid address", addressText));
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(portNumber));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(fmt::format("listen tcp {}: listen: {}", addressText, lowerFirst(ec.message())), ErrorKind::Network));
  port_.store(acceptor.local_endpoint().port());
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->listening = true;
  return {};
}

Status HttpServer::Serve() {
  if (auto listened = Listen(); !listened) return listened;
  if (impl_->closed.load() || impl_->core.shuttingDown.load()) return Fail(ErrServerClosed());
  // Close may come between the check above and here: then the loops are not started at all.
  if (!impl_->startIO()) return Fail(ErrServerClosed());
  asio::post(*impl_->ios[0], [impl = impl_.get()] { impl->accept(); });
  std::unique_lock lock(impl_->core.mu);
  impl_->core.cv.wait(lock, [this] { return impl_->serveEnded; });
  return Fail(ErrServerClosed());
}

Status HttpServer::Shutdown(const Context& ctx) {
  auto& core = impl_->core;
  core.shuttingDown.store(true);
  bool ioStarted;
  {
    std::lock_guard lock(core.mu);
    impl_->serveEnded = true;
    ioStarted = impl_->ioStarted;
  }
  core.cv.notify_all();
  if (ioStarted) {
    asio::post(*impl_->ios[0], [impl = impl_.get()] {
      error_code ignored;
      if (impl->acceptor) impl->acceptor->close(ignored);
      if (impl->acceptRetry) impl->acceptRetry->cancel();
    });
  } else if (impl_->acceptor) {
    error_code ignored;
    impl_->acceptor->close(ignored);
  }
  for (auto& conn : core.liveConns()) {
    asio::post(conn->io(), [conn] { conn->closeIfIdle(); });
  }
  std::unique_lock lock(core.mu);
  for (;;) {
    if (core.conns.empty()) return {};
    if (ctx.Done()) return Fail(*ctx.Err());
    core.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void HttpServer::Close() {
  if (impl_->closed.exchange(true)) return;
  auto& core = impl_->core;
  core.shuttingDown.store(true);
  core.cancelBase();
  bool ioStarted;
  {
    std::lock_guard lock(core.mu);
    impl_->serveEnded = true;
    ioStarted = impl_->ioStarted;
  }
  core.cv.notify_all();
  for (auto& conn : core.liveConns()) {
    asio::post(conn->io(), [conn] { conn->close(); });
  }
  if (ioStarted) {
    asio::post(*impl_->ios[0], [impl = impl_.get()] {
      error_code ignored;
      if (impl->acceptor) impl->acceptor->close(ignored);
      if (impl->acceptRetry) impl->acceptRetry->cancel();
    });
    // Let the event loops carry out the closes, then stop them.
    {
      std::unique_lock lock(core.mu);
      core.cv.wait_for(lock, std::chrono::seconds(1), [&] { return core.conns.empty(); });
    }
    impl_->guards.clear();
    for (auto& io : impl_->ios) io->stop();
    impl_->ioThreads.clear();
  }
  // With the loops stopped nothing else touches the connections: close what is left, which also fails
  // the writes a handler may be waiting for.
  for (auto& conn : core.liveConns()) conn->close();
  // Handlers end with their cancelled contexts; their writes fail at once from here on.
  core.workers.Stop();
  {
    std::lock_guard lock(core.mu);
    core.conns.clear();
  }
}

std::size_t HttpServer::WorkerThreads() const { return impl_->core.workers.Threads(); }

std::size_t HttpServer::QueuedRequests() const { return impl_->core.workers.Queued(); }

std::size_t HttpServer::OpenConnections() const { return impl_->core.openConns(); }

std::uint64_t HttpServer::RefusedConnections() const { return impl_->core.refusedConnections.load(); }

std::uint64_t HttpServer::BusyAnswers() const { return impl_->core.busyAnswers.load(); }

}  // namespace brasklet::http
