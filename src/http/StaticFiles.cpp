#include "http/StaticFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/Text.h"
#include "http/Router.h"

namespace brasklet::http {
namespace {

namespace fs = std::filesystem;

// The size of one piece of a file sent from disk.
constexpr std::size_t kFilePiece = 64 * 1024;

// Sends the file as the answer's body, read and sent in pieces so that a large file costs one piece of
// memory, not its size. False when the file cannot be opened (nothing is sent then).
bool serveFile(ResponseWriter& w, const fs::path& path, std::string_view contentType, bool head) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return false;
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (head) {
    (void)w.Flush();
    return true;
  }
  std::uintmax_t left = size;
  while (left > 0) {
    std::string piece(static_cast<std::size_t>(std::min<std::uintmax_t>(left, kFilePiece)), '\0');
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A file that shrank while it was sent: the writer closes the connection on the short body.
    if (got == 0) break;
    piece.resize(got);
    left -= got;
    if (!w.WriteOwned(std::move(piece)) || !w.Flush()) return true;
  }
  return true;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string pathEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// True when `inner` is `root` or lies below it (both canonical).
bool within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

void serveBytes(ResponseWriter& w, std::string_view contentType, const std::string& body) {
  w.Header().Set("Content-Type", contentType);
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view fileName) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},    {".pdf", "application/pdf"},
  };
  std::size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    std::string ext = ToLowerASCII(fileName.substr(dot));
    for (const auto& [suffix, type] : types) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

void ServeHTML(ResponseWriter& w, const std::string& path) {
  std::error_code ec;
  const bool regular = fs::is_regular_file(path, ec);
  if (regular) w.Header().Set("Cache-Control", "no-cache");
  if (!regular || !serveFile(w, path, "text/html; charset=utf-8", false)) {
    w.Header().Del("Cache-Control");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("not found\n");
  }
}

Handler FileServer(std::string root) {
  return [root = std::move(root)](Request& req, ResponseWriter& w) {
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec || req.Path.find('\0') != std::string::npos) {
      NotFound(w);
      return;
    }
    // The router has answered every unclean path already; cleaning again keeps this handler safe on its own.
    const std::string clean = CleanPath(req.Path);
    fs::path target = realRoot / fs::path(clean).relative_path();
    fs::path real = fs::canonical(target, ec);
    if (ec || !within(realRoot, real)) {
      NotFound(w);
      return;
    }
    const bool isDir = fs::is_directory(real, ec);
    if (req.Method != "GET" && req.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      MethodNotAllowed(w);
      return;
    }
    if (!isDir) {
      if (!serveFile(w, real, ContentTypeFor(real.filename().string()), req.Method == "HEAD")) NotFound(w);
      return;
    }
    if (!clean.ends_with('/')) {
      // Relative links inside a directory page resolve against the directory only with its slash.
      std::string location = EscapePath(clean) + "/";
      if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
    fs::path index = fs::canonical(real / "index.html", ec);
    if (!ec && within(realRoot, index) && fs::is_regular_file(index, ec)) {
      if (serveFile(w, index, "text/html; charset=utf-8", req.Method == "HEAD")) return;
    }
    // The error_code forms only: an entry that vanishes or cannot be read ends the listing, never the process.
    std::vector<std::string> names;
    fs::directory_iterator it(real, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      std::string name = it->path().filename().string();
      if (it->is_directory(typeError)) name += "/";
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
      body += "<a href=\"" + htmlEscape(pathEscape(name)) + "\">" + htmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    serveBytes(w, "text/html; charset=utf-8", body);
  };
}

}  // namespace brasklet::http
