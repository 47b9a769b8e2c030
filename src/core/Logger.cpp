/*
 * Turns a log call into one line of JSON text and hands it to a sink. A call that passes the level
 * check is assembled in a local string, carried attributes first, and only the finished line
 * reaches the sink, so formatting needs no lock. Sinks and the default logger's slot each guard
 * their state with a mutex.
 */
#include "core/Logger.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/Time.h"

namespace brasklet {
namespace {

void appendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // The JSON library keeps the output valid for every double: NaN and the infinities,
          // which JSON cannot express, come out as null.
          out += nlohmann::json(v).dump();
        } else if constexpr (std::is_same_v<T, Duration>) {
          fmt::format_to(std::back_inserter(out), "{}", v.count());
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendJSONString(out, v.Text());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            AppendJSONString(out, v[i]);
          }
          out += ']';
        } else {
          // The replace handler matters here: by default dump throws on invalid UTF-8, and a bad
          // byte would then turn a log call into an exception.
          out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
      },
      value);
}

std::mutex defaultMu;
// Built on first use, which must happen under defaultMu like every later access. Callers of
// DefaultLogger get a copy, so replacing the default does not affect loggers already handed out.
Logger& defaultLoggerSlot() {
  static Logger logger;
  return logger;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void AppendJSONString(std::string& out, std::string_view text) {
  bool plain = true;
  for (unsigned char c : text) {
    // Bytes from 0x80 up leave the fast path because they may be invalid UTF-8, which only the
    // JSON library checks and replaces.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void FdLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // A write may take only part of the line: if 60 of 100 bytes go out, the next round sends the
  // remaining 40, still under the lock.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemoryLogSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<nlohmann::ordered_json> MemoryLogSink::Records() const {
  std::vector<nlohmann::ordered_json> out;
  // Lines() returns a copy, so parsing runs without the lock held; a stored line that is not valid
  // JSON makes parse throw.
  for (const auto& line : Lines()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

void MemoryLogSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level)
    : sink_(std::move(sink)), level_(level), carried_(std::make_shared<const std::vector<Attr>>()) {}

Logger::Logger() : Logger(std::make_shared<FdLogSink>(STDOUT_FILENO), LogLevel::Info) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger child = *this;
  // The list is copied, never extended in place, because the parent and its other copies share it
  // and may be reading it on other threads.
  auto combined = std::make_shared<std::vector<Attr>>(*carried_);
  for (auto& a : attrs) combined->push_back(std::move(a));
  child.carried_ = std::move(combined);
  return child;
}

void Logger::log(LogLevel level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128 + msg.size());
  line += "{\"time\":\"";
  line += FormatRFC3339NanoLocal(Now());
  line += "\",\"level\":\"";
  line += LogLevelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  auto append = [&line](const Attr& a) {
    line += ',';
    AppendJSONString(line, a.Key());
    line += ':';
    appendValue(line, a.GetValue());
  };
  for (const auto& a : *carried_) append(a);
  for (const auto& a : attrs) append(a);
  // The line end belongs to the same string, so the sink gets the complete record in a single
  // call.
  line += "}\n";
  sink_->Write(line);
}

Logger DefaultLogger() {
  std::lock_guard lock(defaultMu);
  return defaultLoggerSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(defaultMu);
  defaultLoggerSlot() = std::move(logger);
}

}  // namespace brasklet
