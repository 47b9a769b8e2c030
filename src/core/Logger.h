// The structured logger: one JSON object per line.
//
// Every line has the keys "time" (local time, RFC 3339 with nanoseconds), "level" ("DEBUG", "INFO", "WARN",
// "ERROR"), "msg", then the attributes of the call in the order given; attributes added with With() come
// before the call's own. Durations are written as whole nanoseconds and errors as their text. Lines below the
// logger's level are dropped.
//
// A Logger is a cheap value (shared sink, shared attribute list); copies and children share the sink. Each
// line reaches the sink in one Write call, and the sinks here write it with one locked write, so lines from
// many threads never interleave. The process-wide default logger is the one global of the project.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Duration.h"
#include "core/Error.h"

namespace brasklet {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LogLevelName(LogLevel level);

// One key and value of a log line.
class Attr {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration, Error,
                             std::vector<std::string>, nlohmann::ordered_json>;

  Attr(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v)) {}
  Attr(std::string key, std::string v) : key_(std::move(key)), value_(std::move(v)) {}
  Attr(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
  Attr(std::string key, bool v) : key_(std::move(key)), value_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Attr(std::string key, T v) : key_(std::move(key)), value_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Attr(std::string key, T v) : key_(std::move(key)), value_(static_cast<std::uint64_t>(v)) {}
  Attr(std::string key, double v) : key_(std::move(key)), value_(v) {}
  template <class Rep, class Period>
  Attr(std::string key, std::chrono::duration<Rep, Period> v)
      : key_(std::move(key)), value_(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string key, Error v) : key_(std::move(key)), value_(std::move(v)) {}
  Attr(std::string key, std::vector<std::string> v) : key_(std::move(key)), value_(std::move(v)) {}
  Attr(std::string key, nlohmann::ordered_json v) : key_(std::move(key)), value_(std::move(v)) {}

  const std::string& Key() const { return key_; }
  const Value& GetValue() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// Where finished lines go. Write receives one whole line including its line end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to a file descriptor with one write (retried on partial writes under a lock).
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps lines in memory; for tests.
class MemoryLogSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // The lines parsed as JSON objects.
  std::vector<nlohmann::ordered_json> Records() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, LogLevel level);
  // A logger that writes to standard output at info level.
  Logger();

  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { log(LogLevel::Error, msg, std::move(attrs)); }
  void Log(LogLevel level, std::string_view msg, std::vector<Attr> attrs = {}) const {
    log(level, msg, std::move(attrs));
  }

  // A child logger whose lines carry `attrs` before each call's own attributes.
  Logger With(std::vector<Attr> attrs) const;
  bool Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  LogLevel Level() const { return level_; }

 private:
  void log(LogLevel level, std::string_view msg, std::vector<Attr> attrs) const;

  std::shared_ptr<LogSink> sink_;
  LogLevel level_;
  std::shared_ptr<const std::vector<Attr>> carried_;
};

// The process-wide default logger. Components that are given no logger write here.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Writes a string as a JSON string literal (invalid UTF-8 replaced), appending to `out`.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace brasklet
