/*
 * Buffers raw stderr bytes, cuts them into lines and sends each non-blank line to the writer as
 * JSON. Write feeds writeLine, which passes valid JSON on and has wrapLine build an object for the
 * rest; an unfinished tail stays in buf_ between calls.
 */
#include "executor/stderrJSONWrapper.h"

#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "core/Text.h"

namespace brasklet::executor {

namespace {

// Readers of live logs embed lines into HTML pages, so <, > and & never appear literally (as Go's
// encoder writes them).
void appendHTMLSafeJSONString(std::string& out, std::string_view text) {
  std::string quoted;
  AppendJSONString(quoted, text);
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string stderrJSONWrapper::wrapLine(std::string_view trimmed, Time now) {
  std::string line = R"({"level":60,"msg":)";
  std::string msg = "[stderr] ";
  msg += trimmed;
  appendHTMLSafeJSONString(line, msg);
  line += R"(,"time":)";
  appendHTMLSafeJSONString(line, FormatRFC3339Nano(now));
  line += "}\n";
  return line;
}

Status stderrJSONWrapper::writeLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return {};
  // The trimmed line goes out unchanged apart from the line end, which trimming took off.
  if (nlohmann::json::accept(line)) {
    std::string out(line);
    out += '\n';
    return w_.Write(out);
  }
  return w_.Write(wrapLine(line, clock_.Now()));
}

Result<std::size_t> stderrJSONWrapper::Write(std::string_view data) {
  buf_.append(data);
  std::size_t start = 0;
  Status written;
  // A failed write ends the loop, but start still moves past that line, so the erase below drops
  // it and it is not sent again.
  for (std::size_t nl; written && (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    written = writeLine(std::string_view(buf_).substr(start, nl - start));
  }
  buf_.erase(0, start);
  if (written && buf_.size() >= kMaxPending) {
    written = writeLine(buf_);
    buf_.clear();
  }
  if (!written) return Fail(written.error());
  return data.size();
}

}  // namespace brasklet::executor
