/*
 * Checks the JSON lines a Logger writes, using a sink that keeps them in memory. Lines gives the
 * raw text, for order and escaping, and Records the parsed form, for single fields.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/Logger.h"
#include "core/Time.h"

namespace brasklet {
namespace {

using namespace std::chrono_literals;

// Attributes from With come before those of the call. A duration is written as its nanosecond
// count, so 90s becomes 90000000000, and an Error as its text.
TEST(Logger, LineHasTimeLevelMsgThenAttributesInOrder) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::Debug);
  log.With({{"loop", "image-refresher"}})
      .Info("supervise loop started", {{"interval", 90s},
                                       {"err", Error("boom \"quoted\"")},
                                       {"count", 3},
                                       {"ok", true},
                                       {"ratio", 0.5},
                                       {"names", std::vector<std::string>{"a", "b"}}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.back(), '\n');
  // The time differs on each run, so the exact comparison starts after it.
  auto tail = line.substr(line.find("\"level\""));
  EXPECT_EQ(tail,
            "\"level\":\"INFO\",\"msg\":\"supervise loop started\",\"loop\":\"image-refresher\","
            "\"interval\":90000000000,\"err\":\"boom \\\"quoted\\\"\",\"count\":3,\"ok\":true,\"ratio\":0.5,"
            "\"names\":[\"a\",\"b\"]}\n");
  // The ordered variant keeps the keys as written; the plain json type sorts them and could not
  // show which came first.
  auto record = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(record.begin().key(), "time");
  ASSERT_TRUE(ParseRFC3339(record["time"].get<std::string>()).has_value());
}

// The threshold itself passes: with Warn set, Warn and Error remain.
TEST(Logger, LevelFilterDropsLowerLines) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::Warn);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[1]["level"], "ERROR");
}

TEST(Logger, InvalidUtf8AndControlCharactersStayValidJSON) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::Info);
  log.Info("bad \xff byte\ttab", {{"k", std::string("\x01\xc3\xa9")}});
  auto record = nlohmann::json::parse(sink->Lines().at(0));
  // The stray byte FF becomes U+FFFD, three bytes in UTF-8, while valid UTF-8 passes unchanged.
  EXPECT_EQ(record["msg"], "bad \xef\xbf\xbd byte\ttab");
  EXPECT_EQ(record["k"], "\x01\xc3\xa9");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink, LogLevel::Info);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // The long padding makes each line big enough for overlapping writes to show.
      for (int i = 0; i < 200; ++i) log.Info("line", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  }
  // Destroying the threads joins them, so all 8 * 200 = 1600 lines are written before the sink is
  // read.
  threads.clear();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  // Two lines mixed together would no longer parse as JSON.
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST(Logger, DefaultLoggerIsReplaceable) {
  auto sink = std::make_shared<MemoryLogSink>();
  // The default logger is shared by the whole process, so it is kept here and put back later.
  Logger before = DefaultLogger();
  SetDefaultLogger(Logger(sink, LogLevel::Info));
  DefaultLogger().Warn("through the default");
  // Put back before the ASSERT, which leaves the test at once on failure and would keep this sink
  // in place for later tests.
  SetDefaultLogger(before);
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0]["msg"], "through the default");
}

}  // namespace
}  // namespace brasklet
