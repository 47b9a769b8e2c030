// brasklet-logsummary run as a process, the way an operator runs it on a saved log.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parser/RenovateLogParser.h"

namespace brasklet::parser {
namespace {

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the tool through the shell with the given arguments and standard input redirection.
ToolRun RunTool(const std::string& arguments) {
  // The process id keeps test processes running at the same time from sharing the file. Runs
  // within one process reuse the name, which works because each run removes it before returning.
  const std::filesystem::path errFile =
      std::filesystem::temp_directory_path() / ("logsummary-test-" + std::to_string(::getpid()) + ".err");
  // The arguments go in unquoted so that a caller can pass a redirection; callers therefore quote
  // paths themselves. Standard error goes to a file, so it can be checked apart from the piped
  // output.
  const std::string command =
      "'" BRASKLET_BINARY_DIR "/brasklet-logsummary' " + arguments + " 2>'" + errFile.string() + "'";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) run.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errFile);
  std::filesystem::remove(errFile);
  return run;
}

const std::string kFixture = std::string(BRASKLET_FIXTURES_DIR) + "/renovate/v44-mockgitea-run1-debug.jsonl";

TEST(LogSummaryToolTest, PrintsTheSummaryOfAFile) {
  const ToolRun run = RunTool("'" + kFixture + "'");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  const auto printed = records::Json::parse(run.out);
  EXPECT_EQ(printed, ToJSON(ParseRenovateLogs(ReadFile(kFixture))));
  // Keys in their documented order.
  std::vector<std::string> keys;
  // Iteration follows the order held by the JSON type, so this comparison needs a type that keeps
  // keys as parsed rather than sorting them.
  for (const auto& [key, value] : printed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hasIssues", "renovateResultStatus", "renovateVersion", "dependencies", "prActivity",
                                      "logIssues"}));
  EXPECT_EQ(printed["prActivity"]["created"], 3);
}

TEST(LogSummaryToolTest, ReadsStandardInput) {
  const ToolRun dash = RunTool("- < '" + kFixture + "'");
  EXPECT_EQ(dash.exitCode, 0);
  EXPECT_EQ(records::Json::parse(dash.out), ToJSON(ParseRenovateLogs(ReadFile(kFixture))));

  // With no argument at all the tool also reads standard input. An empty log prints just the
  // hasIssues field, without the other sections.
  const ToolRun empty = RunTool("< /dev/null");
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "{\"hasIssues\":false}\n");
}

// The exit code tells whether the tool could do its work, not what the log contains: one logged
// error is reported in the summary and the exit stays 0.
TEST(LogSummaryToolTest, ALogWithErrorsStillExitsZero) {
  const ToolRun run = RunTool("'" + std::string(BRASKLET_FIXTURES_DIR) + "/renovate/v44-gitea-autodiscover-info.jsonl'");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(records::Json::parse(run.out)["logIssues"]["errorCount"], 1);
}

TEST(LogSummaryToolTest, UnreadableFileExitsTwoWithAMessage) {
  // The two paths fail at different points. The first can't be opened, while a directory can be
  // opened for reading on Linux and fails only when read.
  for (const std::string path : {"/nonexistent/renovate.log", "/"}) {
    SCOPED_TRACE(path);
    const ToolRun run = RunTool("'" + path + "'");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace brasklet::parser
