/*
 * Turns request paths into files, redirects or directory listings below one root folder, and can
 * also serve a single HTML page. The handler from FileServer resolves root and target to canonical
 * paths, compares them, and only then reads. A file is loaded whole into memory and sent with a
 * type chosen by its extension. A directory yields its index page or, failing that, a generated
 * list of links. The handler's only state is its root string, resolved anew for each request.
 */
#include "server/http/StaticFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "server/http/Router.h"

namespace brasklet::http {
namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string, not nullopt: streaming no characters sets the fail bit on
// `out`, while only `in` is checked.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// A single pass over the input, so the ampersands it writes are not escaped again.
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

// Works on bytes, so each byte of a UTF-8 character gets its own escape: 0xC3 becomes %C3 and a
// space %20. The slash stays, because directory names in the listing end with one.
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
  // Comparing whole components keeps /srv/www2 out of /srv/www, which a string prefix test would
  // let in.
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

// The last extension decides, in any letter case: "LOGO.PNG" is looked up as ".png". The returned
// views point at string literals, so they stay valid.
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
  // A dot followed by a slash belongs to a folder name, as in "v1.2/README", and is no extension.
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    std::string ext(fileName.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

void ServeHTML(ResponseWriter& w, const std::string& path) {
  auto body = readFile(path);
  if (!body) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("not found\n");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Caches may keep the page but must revalidate it before reuse.
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(*body);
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
    // relative_path drops the leading slash; joining an absolute path would replace realRoot
    // altogether.
    fs::path target = realRoot / fs::path(clean).relative_path();
    fs::path real = fs::canonical(target, ec);
    // canonical has followed symlinks by now, so a link leading out of the root ends in 404, as
    // does a missing file.
    if (ec || !within(realRoot, real)) {
      NotFound(w);
      return;
    }
    const bool isDir = fs::is_directory(real, ec);
    // Checked after the lookup, so a POST to a missing path gets 404, not 405.
    if (req.Method != "GET" && req.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      MethodNotAllowed(w);
      return;
    }
    if (!isDir) {
      auto body = readFile(real);
      if (!body) {
        NotFound(w);
        return;
      }
      serveBytes(w, ContentTypeFor(real.filename().string()), *body);
      return;
    }
    if (!clean.ends_with('/')) {
      // Relative links inside a directory page resolve against the directory only with its slash.
      std::string location = EscapePath(clean) + "/";
      // The query survives the redirect: /docs with v=2 goes to /docs/?v=2.
      if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
    // The index may itself be a symlink, so it needs its own containment check. A missing, outside
    // or unreadable index falls through to the listing.
    fs::path index = fs::canonical(real / "index.html", ec);
    if (!ec && within(realRoot, index) && fs::is_regular_file(index, ec)) {
      if (auto body = readFile(index)) {
        serveBytes(w, "text/html; charset=utf-8", *body);
        return;
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(real, ec)) {
      std::string name = entry.path().filename().string();
      // The slash lets the link reach the directory without the redirect above.
      if (entry.is_directory(ec)) name += "/";
      names.push_back(std::move(name));
    }
    // Directory iteration has no specified order; this sorts by bytes, so capitals precede small
    // letters.
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : names) {
      // The link and its label need different escaping: "a&b" becomes a%26b in the href and
      // a&amp;b in the text.
      body += "<a href=\"" + htmlEscape(pathEscape(name)) + "\">" + htmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    serveBytes(w, "text/html; charset=utf-8", body);
  };
}

}  // namespace brasklet::http
