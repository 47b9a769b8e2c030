// Static files from one directory, read from disk on every request (no caching).
//
// FileServer answers GET and HEAD with the file the cleaned request path names below its root, a content
// type chosen by the file's extension; a directory answers with its index.html (or a plain listing when it
// has none). No request can reach a file outside the root: the path is cleaned after decoding (so encoded
// dots and encoded slashes resolve inside the root), and the file's real location, symlinks followed, must
// lie inside the root's real location. A missing or unreachable file answers the router's 404; another
// method on an existing file answers 405.
//
// ServeHTML answers with one page file, read at every request. Both are safe from many threads.
#pragma once

#include <string>
#include <string_view>

#include "http/Http.h"

namespace brasklet::http {

Handler FileServer(std::string root);

// On a read error: 404 "not found" as plain text; otherwise the file as "text/html; charset=utf-8" with
// "Cache-Control: no-cache".
void ServeHTML(ResponseWriter& w, const std::string& path);

// The content type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view fileName);

}  // namespace brasklet::http
