// A small blocking HTTP/1.1 client for the webhook tests and benchmark: one request per connection, the bytes
// written exactly as given (so a body's signature covers what the server reads).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brasklet::webhook::testing {

struct HttpAnswer {
  int status = 0;  // 0 when no answer arrived
  std::string contentType;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string RequestBytes(int port, const std::string& target, const HeaderList& headers,
                                std::size_t contentLength, bool keepAlive = false) {
  std::string out = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Writes `bytes` on a fresh connection and reads one response.
inline HttpAnswer HttpExchange(int port, const std::string& bytes) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return {};
  asio::write(stream.socket(), asio::buffer(bytes), ec);
  // A write error is not fatal: the server may have answered and closed before taking the whole body.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return {};
  auto& res = parser.get();
  HttpAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  answer.contentType = std::string(res[bhttp::field::content_type]);
  answer.body = res.body();
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return answer;
}

inline HttpAnswer HttpPost(int port, const std::string& target, const HeaderList& headers, const std::string& body) {
  return HttpExchange(port, RequestBytes(port, target, headers, body.size()) + body);
}

// Announces a body of `contentLength` bytes but sends none of it.
inline HttpAnswer HttpRaw(int port, const std::string& target, const HeaderList& headers, std::size_t contentLength) {
  return HttpExchange(port, RequestBytes(port, target, headers, contentLength));
}

}  // namespace brasklet::webhook::testing
