// A small blocking HTTP/1.1 client over a raw loopback socket, for tests that must control exactly what
// goes over the wire (pipelining, encoded paths, half-closed connections, server-sent events read as they
// arrive). Not thread-safe; one connection per object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brasklet::testing {

// Headers keep their order, spelling and duplicates as received; only spaces before a value are
// dropped.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, empty when absent (names compared without case).
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
  }
  // Tells a missing header from one with an empty value, which Header cannot, since it returns an
  // empty string for both.
  bool HasHeader(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
  }
};

// Received bytes collect in buf_, which the reading methods share. Only ReadResponse removes
// bytes, and only those of the response it parses, so pipelined responses come out one per call.
// Once closed_ is set, no further read is attempted, but bytes already buffered can still be
// parsed.
class HttpConn {
 public:
  // The address must be numeric IPv4, since inet_pton resolves no names. A failed connect leaves
  // fd_ at -1, which Connected reports and which makes later reads return at once.
  explicit HttpConn(int port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops what was sent and continues with
      // the rest. MSG_NOSIGNAL turns a write to a closed connection into an error return; without
      // it SIGPIPE could end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes only the sending direction: the server sees the end of the request stream while its
  // responses can still be read here.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Close, such as the destructor's, do nothing instead
    // of closing a number that may have been reused.
    fd_ = -1;
  }

  // Reads until the received bytes contain `text`; false on timeout or end of stream.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything still buffered and consumes nothing, so text that has already arrived
    // matches at once, also on a repeated call.
    while (buf_.find(text) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }

  // True when the server closes the connection within `timeout` (what it sent meanwhile is kept).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // fill fails both on a timeout and at the end of the stream; closed_ tells the two apart.
      if (!fill(deadline)) return closed_;
    }
  }

  // Reads one whole response; empty on timeout or when the connection ends first.
  std::optional<HttpResponse> ReadResponse(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpResponse r;
    std::string head_ = buf_.substr(0, end);
    // Removes the header block and its blank line. Whatever arrived behind it stays buffered as
    // the start of the body or of the next response.
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head_.find("\r\n");
    std::string statusLine = head_.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the status digits
    // are at positions 9 to 11.
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      std::size_t next = head_.find("\r\n", pos);
      if (next == std::string::npos) next = head_.size();
      std::string line = head_.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // These responses have no body even when they carry a Content-Length, as an answer to HEAD
    // may; reading on would wait for bytes that do not come. A 1xx is returned by itself, and the
    // next call reads the response after it.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t lineEnd2;
        while ((lineEnd2 = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, lineEnd2), nullptr, 16);
        // A chunk is taken only once it is complete with both line ends. For the size line "1a",
        // 26 bytes of data, that is 2 + 2 + 26 + 2 = 32 bytes.
        while (buf_.size() < lineEnd2 + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(lineEnd2 + 2, size);
        buf_.erase(0, lineEnd2 + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (r.HasHeader("Content-Length")) {
      std::size_t length = std::stoul(r.Header("Content-Length"));
      while (buf_.size() < length) {
        if (!fill(deadline)) return std::nullopt;
      }
      // Takes exactly the announced length, leaving the beginning of a pipelined next response in
      // the buffer.
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
      return r;
    }
    // With neither length header, the body is what arrives until the connection ends or the
    // deadline passes.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  const std::string& Received() const { return buf_; }

 private:
  // Does one poll and one receive, adding at most 64 KiB to the buffer. Callers loop around it
  // with a fixed deadline, so many small arrivals cannot extend the total wait.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from poll, which would take it as a wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // Zero is the peer's orderly end and a negative value an error; both count as closed, whereas
    // a poll timeout above leaves closed_ unchanged.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

// One request on a connection of its own.
inline std::optional<HttpResponse> HttpDo(int port, std::string_view method, std::string_view target,
                                          std::vector<std::pair<std::string, std::string>> headers = {},
                                          std::string_view body = {}) {
  HttpConn conn(port);
  if (!conn.Connected()) return std::nullopt;
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    // A Host given by the caller, in whatever case, replaces the default, so the request does not
    // carry two.
    if (strcasecmp(name.c_str(), "Host") == 0) hasHost = true;
    request += name + ": " + value + "\r\n";
  }
  if (!hasHost) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST states its length even when the body is empty; other methods do so only when there is
  // something to send.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  if (!conn.Send(request)) return std::nullopt;
  return conn.ReadResponse(method == "HEAD");
}

}  // namespace brasklet::testing
