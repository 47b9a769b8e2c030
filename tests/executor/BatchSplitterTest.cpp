// The split of one Renovate process's output into its repositories' parts: which part each line goes to,
// where each part ends and with which exit code, over real Renovate lines and the cases around them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "executor/BatchSplitter.h"

namespace brasklet::executor {
namespace {

using Part = BatchSplitter::Part;

// Writes down what the splitter tells: "head", "tail" or the member's index before each line's "msg".
class recordingSink final : public BatchSplitter::Sink {
 public:
  void Line(Part part, std::size_t member, std::string_view line) override {
    std::string where = part == Part::Head ? "head" : part == Part::Tail ? "tail" : std::to_string(member);
    lines.push_back(where + " " + std::string(line));
  }
  void Began(std::size_t member, const std::vector<std::string>&) override { events.push_back("began " + std::to_string(member)); }
  void Finished(std::size_t member, std::int64_t exitCode) override {
    events.push_back("finished " + std::to_string(member) + " " + std::to_string(exitCode));
  }
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

std::string line(std::string_view msg, std::string_view repository = "", std::string_view extra = "") {
  std::string out = "{\"level\":30,\"msg\":\"" + std::string(msg) + "\"";
  if (!repository.empty()) out += ",\"repository\":\"" + std::string(repository) + "\"";
  out += extra;
  return out + "}\n";
}

std::string finished(std::string_view repository, int exitCode) {
  return line("Repository finished", repository, ",\"result\":\"done\",\"exitCode\":" + std::to_string(exitCode));
}

struct Case {
  std::string name;
  std::vector<std::string> members;
  std::vector<std::string> output;        // written line by line
  std::vector<std::string> places;        // the place of each line in order, as the sink wrote it
  std::vector<std::string> events;
};

class BatchSplitterCases : public ::testing::TestWithParam<Case> {};

TEST_P(BatchSplitterCases, EachLineGoesToItsPart) {
  const Case& tc = GetParam();
  recordingSink sink;
  BatchSplitter splitter(tc.members, sink);
  for (const auto& l : tc.output) splitter.Write(l);
  splitter.End();
  std::vector<std::string> places;
  for (const auto& l : sink.lines) places.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(places, tc.places);
  EXPECT_EQ(sink.events, tc.events);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, BatchSplitterCases,
    ::testing::Values(
        Case{"HeadPartsAndTail",
             {"a/x", "b/y"},
             {line("Renovate started"), line("Repository started", "a/x"), line("work", "a/x"), finished("a/x", 0),
              line("Repository started", "b/y"), finished("b/y", 0), line("Renovate exiting")},
             {"head", "0", "0", "0", "1", "1", "tail"},
             {"began 0", "finished 0 0", "began 1", "finished 1 0"}},
        // A line without a repository belongs to the part under way; between two parts, to the next one.
        Case{"LinesWithoutARepository",
             {"a/x", "b/y"},
             {line("Repository started", "a/x"), line("no repository"), finished("a/x", 0), line("between"),
              line("Repository started", "b/y"), finished("b/y", 0)},
             {"0", "0", "0", "1", "1", "1"},
             {"began 0", "finished 0 0", "began 1", "finished 1 0"}},
        // Names match without case; a repository that is no member counts as no repository.
        Case{"NamesAndStrangers",
             {"Org/App", "b/y"},
             {line("Repository started", "org/app"), line("other", "not/member"), finished("org/app", 0),
              line("other", "not/member")},
             {"0", "0", "0", "tail"},
             {"began 0", "finished 0 0"}},
        // The exit code of a part: its finish line's, or 1 when it (or the head) logged an error.
        Case{"ExitCodes",
             {"a/x", "b/y", "c/z"},
             {line("Repository started", "a/x"), finished("a/x", 3),
              "{\"level\":50,\"msg\":\"boom\",\"repository\":\"b/y\"}\n", finished("b/y", 0),
              line("Repository started", "c/z"), finished("c/z", 0)},
             {"0", "0", "1", "1", "2", "2"},
             {"began 0", "finished 0 3", "began 1", "finished 1 1", "began 2", "finished 2 0"}},
        // The process ends in the middle of a part: that part never finishes, the next one never begins.
        Case{"DiedMidPart",
             {"a/x", "b/y"},
             {line("Renovate started"), line("Repository started", "a/x"), line("work", "a/x")},
             {"head", "0", "0"},
             {"began 0"}},
        // Lines a part writes after its finish (and text that is no JSON) stay in order where they fall.
        Case{"AfterItsFinish",
             {"a/x", "b/y"},
             {line("Repository started", "a/x"), finished("a/x", 0), line("late", "a/x"), "plain text\n",
              line("Repository started", "b/y")},
             {"0", "0", "1", "1", "1"},
             {"began 0", "finished 0 0", "began 1"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Lines arrive in any pieces: split in the middle, several in one write, a last one without "\n".
TEST(BatchSplitter, LinesAreJoinedWhateverThePieces) {
  const std::string whole = line("Renovate started") + line("Repository started", "a/x") + finished("a/x", 0) +
                            "{\"level\":30,\"msg\":\"bye\"}";
  for (std::size_t piece : {1u, 7u, 64u, 10000u}) {
    SCOPED_TRACE(piece);
    recordingSink sink;
    BatchSplitter splitter({"a/x"}, sink);
    for (std::size_t at = 0; at < whole.size(); at += piece) splitter.Write(std::string_view(whole).substr(at, piece));
    splitter.End();
    std::string joined;
    for (const auto& l : sink.lines) joined += l.substr(l.find(' ') + 1);
    EXPECT_EQ(joined, whole + "\n");
    EXPECT_THAT(sink.events, ::testing::ElementsAre("began 0", "finished 0 0"));
    EXPECT_EQ(sink.lines.back().substr(0, 4), "tail");
  }
}

// A member recorded by an earlier reading of the same output: its lines are left out, and the lines around
// them are neither head nor its.
TEST(BatchSplitter, ASkippedMemberLeavesNoLines) {
  recordingSink sink;
  BatchSplitter splitter({"a/x", "b/y"}, sink);
  splitter.Skip(0);
  for (const auto& l : {line("Renovate started"), line("Repository started", "a/x"), finished("a/x", 0),
                        line("Repository started", "b/y"), finished("b/y", 0)}) {
    splitter.Write(l);
  }
  splitter.End();
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0].substr(0, 4), "head");
  EXPECT_THAT(sink.events, ::testing::ElementsAre("began 1", "finished 1 0"));
}

// A later repository's log begins with the head without the first repository's set-up lines, which it has
// its own copy of; a head that does not end with the same messages is kept whole.
TEST(BatchSplitter, ALaterPartsHeadLeavesOutTheFirstPartsSetUp) {
  const std::string core = line("Renovate started") + line("Combined config");
  const std::string firstSetUp = line("Reinitializing hostRules for repo") + line("Clearing hostRules");
  const std::vector<std::string> ownSetUp = {
      "{\"level\":20,\"msg\":\"Reinitializing hostRules for repo\",\"time\":\"later\"}\n",
      "{\"level\":20,\"msg\":\"Clearing hostRules\",\"time\":\"later\"}\n"};
  EXPECT_EQ(BatchSplitter::HeadFor(core + firstSetUp, ownSetUp), core);
  EXPECT_EQ(BatchSplitter::HeadFor(core + firstSetUp, {}), core + firstSetUp);
  EXPECT_EQ(BatchSplitter::HeadFor(core, ownSetUp), core);  // "Combined config" is no set-up line
  EXPECT_EQ(BatchSplitter::HeadFor(firstSetUp, ownSetUp), "");
  EXPECT_EQ(BatchSplitter::HeadFor(line("Clearing hostRules"), ownSetUp), line("Clearing hostRules"));

  // Began hands over the lines held between two parts, before they reach the part.
  class setUpSink final : public BatchSplitter::Sink {
   public:
    void Line(Part, std::size_t, std::string_view) override {}
    void Began(std::size_t member, const std::vector<std::string>& setup) override { given[member] = setup.size(); }
    void Finished(std::size_t, std::int64_t) override {}
    std::map<std::size_t, std::size_t> given;
  } sink;
  BatchSplitter splitter({"a/x", "b/y"}, sink);
  splitter.Write(core + firstSetUp + line("Repository started", "a/x") + finished("a/x", 0) + ownSetUp[0] +
                 ownSetUp[1] + line("Repository started", "b/y"));
  EXPECT_EQ(sink.given, (std::map<std::size_t, std::size_t>{{0, 0}, {1, 2}}));
}

// Real Renovate output of one repository, as a member of a batch: every line from its first "repository"
// line through "Repository finished" is its part, what comes before is head, what comes after is tail.
TEST(BatchSplitter, RealRenovateOutput) {
  std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/v44-mockgitea-run1-debug.jsonl", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  recordingSink sink;
  BatchSplitter splitter({"other/repo", "probe/app"}, sink);
  splitter.Write(text.str());
  splitter.End();
  EXPECT_THAT(sink.events, ::testing::ElementsAre("began 1", "finished 1 0"));
  std::size_t head = 0, part = 0, tail = 0;
  for (const auto& l : sink.lines) {
    const std::string where = l.substr(0, l.find(' '));
    (where == "head" ? head : where == "tail" ? tail : part)++;
  }
  EXPECT_EQ(head + part + tail, 670u);
  EXPECT_GT(head, 10u);
  EXPECT_EQ(tail, 4u);  // "Writing report" and the cache clean-up after the repository
  EXPECT_GT(part, 500u);
}

}  // namespace
}  // namespace brasklet::executor
