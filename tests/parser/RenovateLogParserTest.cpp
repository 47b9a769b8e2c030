/*
 * Checks the summary that ParseRenovateLogs draws from a Renovate log: the result status, counted
 * and listed warnings and errors, pull request activity, rate limit, version and dependency count.
 * One half runs recorded logs through a table of expected results, also with other line ends and
 * cut into pieces for LogStreamParser. The other half builds short logs with Line and Debug, one
 * JSON object per line, so that a test can pin a single rule or limit. Expected pull requests are
 * given in the order the parser must return them, since the matchers compare position by position.
 * The tests share only constants and helpers and can run in any order.
 */
#include "parser/RenovateLogParser.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brasklet::parser {
namespace {

using records::Json;
using records::LogIssue;
using records::PRDetail;
namespace PRActions = records::PRActions;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;

// A missing fixture is reported with EXPECT because ASSERT can't be used in a function that
// returns a value. The caller then goes on with an empty string, so further failures in the same
// test may only follow from this one. Binary mode keeps the line ends as they are on disk, which
// the carriage return test relies on.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(BRASKLET_FIXTURES_DIR) + "/renovate/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One log line laid out as Renovate writes it, the message's own members merged at the top level.
std::string Line(int level, std::string_view msg, const Json& members = Json::object()) {
  // The level must stay an integer: the parser skips a line whose level is text or a float, as
  // LinesOfAnotherShapeAreSkippedEntirely shows.
  Json line = {{"name", "renovate"}, {"hostname", "runner"}, {"pid", 7},       {"level", level},
               {"logContext", "ctx"}, {"msg", msg}};
  // A member with the name of a standard field replaces it. The time and v set below come after
  // this loop, so members can't change them, and the rate limit tests can count from a fixed
  // midnight.
  for (const auto& [key, value] : members.items()) line[key] = value;
  line["time"] = "2025-01-01T00:00:00.000Z";
  line["v"] = 0;
  return line.dump() + "\n";
}

// Level 20 is below the 30 that InfoLinesOnly keeps and below the 40 where warnings start, so
// these lines add nothing to the issue counts.
std::string Debug(std::string_view msg, const Json& members = Json::object()) { return Line(20, msg, members); }

// Number 0 stands for a branch without a known pull request number, and an empty title for a
// branch whose title no line gave.
PRDetail Detail(std::string branch, int number, std::string title, const records::PRAction& action) {
  return PRDetail{std::move(branch), number, std::move(title), action};
}

// Builds the expected form of a message longer than 256 bytes. The ellipsis is added whatever the
// length, and the cut doesn't step back from a split character, so use it only for long messages
// with plain ASCII around the cut.
std::string Cut(std::string_view message) { return std::string(message.substr(0, 256)) + "…"; }

// ---- Real Renovate runs; expectations worked out by reading each log. ----

const std::string kInternalHostWarning =
    "HTTP request to an internal host, which `internalHostAccess=block` would refuse - permit it with a `hostRules` "
    "entry naming the host, or one setting `allowInternal: true`, or set `internalHostAccess=block` to enforce this "
    "now. The default will become `block` in a future major release.";
// These three are shorter than 256 bytes, so the tables expect them whole, while the host warning
// above goes through Cut.
const std::string kDockerToken = "Error obtaining docker token";
const std::string kNoGithubToken = "No github.com token has been configured. Skipping release notes retrieval";
const std::string kLookupFailures = "Package lookup failures";

// The titles are shared by the debug and info cases of several runs, so a changed fixture title
// needs to be changed in one place only.
const std::string kRequestTitle = "Update dependency request to v2.88.2";
const std::string kExpress4Title = "Update dependency express to v4.22.3";
const std::string kTypescript4Title = "Update dependency typescript to v4.9.5";
const std::string kExpress5Title = "Update dependency express to v5";
const std::string kLodashTitle = "Update dependency lodash to v4.18.1";

// One recorded log and the summary expected from it. The defaults describe a run with nothing to
// report, so a case names just what differs. The designated initialisers in the table must follow
// the order of the members here, or the code won't compile.
struct FixtureCase {
  std::string file;
  // Keep only lines at info level or above, as a run without debug logging would print them.
  bool infoOnly = false;
  // Empty means that no status was found at all, which differs from "Unknown", the status of a
  // finished run whose result says nothing usable.
  std::optional<std::string> status{};
  bool hasIssues = false;
  // Counts lines, repeats included, while issues lists distinct messages. The first case has 10
  // warnings but 4 issues.
  int warnings = 0;
  int errors = 0;
  std::vector<LogIssue> issues{};
  std::vector<PRDetail> prs{};
  // The forge's rate limit, when the run ended with it.
  std::optional<RateLimitHit> rateLimit{};
};

// The text must be a valid RFC 3339 time, because the optional is dereferenced without a check.
Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique.
// "v44-mockgitea-run1-debug.jsonl" becomes v44_mockgitea_run1_debug, and the _info suffix keeps
// the filtered case of the same log apart.
std::string CaseName(const ::testing::TestParamInfo<FixtureCase>& info) {
  std::string name = info.param.file.substr(0, info.param.file.find('.')) + (info.param.infoOnly ? "_info" : "");
  for (char& c : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Works only on logs where each line is a JSON object with a numeric level, since parse and at
// throw otherwise. getline drops the line feed and it is put back here, so the result ends with
// one even if the input did not.
std::string InfoLinesOnly(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (Json::parse(line).at("level").get<int>() >= 30) out += line + "\n";
  }
  return out;
}

// First run on a repository: three pull requests created, one branch held for approval, two stopped by the
// branch limit (no detail), and the branch-automerge branch pushed without a pull request.
std::vector<PRDetail> FirstRunPRs() {
  // Follows the parser's order: by action first, then by branch name, so express comes before
  // request although its pull request has the higher number. Both major versions are expected to
  // give this same list.
  return {Detail("renovate/express-4.x", 2, kExpress4Title, PRActions::Created),
          Detail("renovate/request-2.x", 1, kRequestTitle, PRActions::Created),
          Detail("renovate/typescript-4.x", 3, kTypescript4Title, PRActions::Created),
          Detail("renovate/express-5.x", 0, kExpress5Title, PRActions::NeedsApproval),
          Detail("renovate/lodash-monorepo", 0, kLodashTitle, PRActions::Unchanged)};
}

// Must stay below the message and title constants and FirstRunPRs. Objects at namespace scope are
// initialised from top to bottom, so a table placed above them would copy strings that are not yet
// built.
const std::vector<FixtureCase> kFixtureCases = {
    {.file = "v44-mockgitea-run1-debug.jsonl",
     .status = "done",
     .hasIssues = true,
     .warnings = 10,
     .issues = {{40, Cut(kInternalHostWarning)}, {40, kDockerToken}, {40, kNoGithubToken}, {40, kLookupFailures}},
     .prs = FirstRunPRs()},
    {.file = "v39-mockgitea-run1-debug.jsonl",
     .status = "Unknown",
     .hasIssues = true,
     .warnings = 8,
     .issues = {{40, kDockerToken}, {40, kNoGithubToken}, {40, kLookupFailures}},
     .prs = FirstRunPRs()},
    // Second run: the lodash branch merged by branch automerge, request and express updated and then, after
    // the job restarted, reported as not needing an update; typescript updated after the restart.
    {.file = "v44-mockgitea-run2-debug.jsonl",
     .status = "done",
     .hasIssues = true,
     .warnings = 17,
     .issues = {{40, Cut(kInternalHostWarning)}, {40, kDockerToken}, {40, kNoGithubToken}, {40, kLookupFailures}},
     .prs = {Detail("renovate/lodash-monorepo", 0, "", PRActions::Automerged),
             Detail("renovate/typescript-4.x", 3, kTypescript4Title, PRActions::Updated),
             Detail("renovate/express-5.x", 0, kExpress5Title, PRActions::NeedsApproval),
             Detail("renovate/express-4.x", 2, kExpress4Title, PRActions::Unchanged),
             Detail("renovate/request-2.x", 1, kRequestTitle, PRActions::Unchanged)}},
    // Without debug lines only "PR created" tells of the new pull requests; they stay "created".
    {.file = "v44-mockgitea-run1-debug.jsonl",
     .infoOnly = true,
     .status = "done",
     .hasIssues = true,
     .warnings = 10,
     .issues = {{40, Cut(kInternalHostWarning)}, {40, kDockerToken}, {40, kNoGithubToken}, {40, kLookupFailures}},
     .prs = {Detail("renovate/express-4.x", 2, kExpress4Title, PRActions::Created),
             Detail("renovate/request-2.x", 1, kRequestTitle, PRActions::Created),
             Detail("renovate/typescript-4.x", 3, kTypescript4Title, PRActions::Created)}},
    {.file = "v44-mockgitea-run2-debug.jsonl",
     .infoOnly = true,
     .status = "done",
     .hasIssues = true,
     .warnings = 17,
     .issues = {{40, Cut(kInternalHostWarning)}, {40, kDockerToken}, {40, kNoGithubToken}, {40, kLookupFailures}},
     .prs = {Detail("renovate/lodash-monorepo", 0, "", PRActions::Automerged),
             Detail("renovate/express-4.x", 2, kExpress4Title, PRActions::Updated),
             Detail("renovate/request-2.x", 1, kRequestTitle, PRActions::Updated),
             Detail("renovate/typescript-4.x", 3, kTypescript4Title, PRActions::Updated)}},
    {.file = "v44-local-info.jsonl",
     .status = "Unknown",
     .hasIssues = true,
     .warnings = 3,
     .issues = {{40, Cut(kInternalHostWarning)}, {40, kDockerToken}}},
    {.file = "v44-local-badconfig-debug.jsonl",
     .status = "config-validation",
     .hasIssues = true,
     .warnings = 1,
     .issues = {{40, "Repository has invalid config"}}},
    {.file = "v44-gitea-autodiscover-info.jsonl",
     .hasIssues = true,
     .errors = 1,
     .issues = {{60, "Initialization error"}}},
    {.file = "v44-mockgitea-autodiscover-writerepos-debug.jsonl"},
    {.file = "v39-local-debug.jsonl", .status = "Unknown", .hasIssues = true, .warnings = 1, .issues = {{40, kDockerToken}}},
    // Built from Renovate's own texts (see the fixtures' README): the forge's rate limit ends the run.
    {.file = "built-v44-github-ratelimit-info.jsonl",
     .status = "rate-limit-exceeded",
     .hasIssues = true,
     .warnings = 2,
     .issues = {{40, "Rate limit exceeded for api.github.com, even though we are authenticated"},
                {40, "Rate limit exceeded - aborting"}},
     .rateLimit = RateLimitHit{std::nullopt, "Rate limit exceeded - aborting"}},
    {.file = "built-v44-github-secondary-ratelimit-info.jsonl",
     .status = "rate-limit-exceeded",
     .hasIssues = true,
     .warnings = 2,
     .issues = {{40, "GitHub failure: secondary rate limit"}, {40, "Rate limit exceeded - aborting"}},
     // retry-after 60 after the line's time, ahead of the primary budget's x-ratelimit-reset
     .rateLimit = RateLimitHit{At("2026-12-16T09:11:01.73Z"), "Rate limit exceeded - aborting"}},
    {.file = "built-v44-gitlab-429-info.jsonl",
     .status = "external-host-error",
     .hasIssues = true,
     .warnings = 1,
     .issues = {{40, "Host error"}},
     .rateLimit = RateLimitHit{At("2026-12-16T09:10:43.73Z"), "Host error"}},
};

// Needs no members of its own. It only makes GetParam available to the tests below, which run once
// for each entry of kFixtureCases.
class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// Compares the summary field by field instead of as one value, so that a failure names the part
// that differs.
TEST_P(FixtureTest, SummarisesTheRun) {
  const FixtureCase& c = GetParam();
  std::string log = ReadFixture(c.file);
  if (c.infoOnly) log = InfoLinesOnly(log);
  const LogParseResult result = ParseRenovateLogs(log);

  EXPECT_EQ(result.RenovateResultStatus, c.status);
  EXPECT_EQ(result.RateLimit, c.rateLimit);
  EXPECT_EQ(result.HasIssues, c.hasIssues);
  // ASSERT rather than EXPECT, because the following lines dereference the optional. The same
  // holds for PRActivity below.
  ASSERT_TRUE(result.LogIssues.has_value());
  EXPECT_EQ(result.LogIssues->WarnCount, c.warnings);
  EXPECT_EQ(result.LogIssues->ErrorCount, c.errors);
  // Checks order as well as content: issues are listed as they first appeared in the log.
  EXPECT_THAT(result.LogIssues->Issues, ElementsAreArray(c.issues));
  EXPECT_FALSE(result.LogIssues->Truncated);

  ASSERT_TRUE(result.PRActivity.has_value());
  EXPECT_THAT(result.PRActivity->PRs, ElementsAreArray(c.prs));
  // The expected counters are derived from the expected list, which saves writing them into each
  // case. FirstRunPRs, for example, gives 3 created, 1 needing approval and 1 unchanged. This
  // works only while a fixture stays under the limit on listed pull requests, since the parser
  // also counts those it leaves out of the list.
  auto count = [&](const records::PRAction& action) {
    return static_cast<int>(std::count_if(c.prs.begin(), c.prs.end(), [&](const PRDetail& d) { return d.Action == action; }));
  };
  EXPECT_EQ(result.PRActivity->Automerged, count(PRActions::Automerged));
  EXPECT_EQ(result.PRActivity->Created, count(PRActions::Created));
  EXPECT_EQ(result.PRActivity->Updated, count(PRActions::Updated));
  EXPECT_EQ(result.PRActivity->NeedsApproval, count(PRActions::NeedsApproval));
  EXPECT_EQ(result.PRActivity->Unchanged, count(PRActions::Unchanged));
  EXPECT_FALSE(result.PRActivity->Truncated);
}

// Turns each line feed into a carriage return and line feed and expects an equal summary. The log
// is taken unfiltered here, so infoOnly has no effect.
TEST_P(FixtureTest, CarriageReturnLineEndsChangeNothing) {
  const std::string log = ReadFixture(GetParam().file);
  std::string crlf;
  for (char c : log) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(ParseRenovateLogs(crlf), ParseRenovateLogs(log));
}

// A log read as it streams past gives the summary of the whole text, however it is cut into pieces.
LogParseResult ParseInPieces(std::string_view log, std::size_t piece) {
  // Write gets the pieces in order and Finish is called once, after the last of them, so that a
  // last line without a line feed can still count. piece must not be 0, or the loop would not
  // advance. substr shortens the last piece to what is left.
  LogStreamParser parser;
  for (std::size_t at = 0; at < log.size(); at += piece) parser.Write(log.substr(at, piece));
  return parser.Finish();
}

TEST_P(FixtureTest, ReadPieceByPieceGivesTheSameSummary) {
  const std::string log = ReadFixture(GetParam().file);
  const LogParseResult whole = ParseRenovateLogs(log);
  // Size 1 puts a cut between any two bytes, inside escapes and multi-byte characters too. Size 7
  // shifts the cuts against the line ends, and the larger sizes put many lines into one piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(ParseInPieces(log, piece), whole);
  }
}

// CaseName supplies the last part of the test name, so a single recorded log can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(RealRuns, FixtureTest, ::testing::ValuesIn(kFixtureCases), CaseName);

// ---- Hand-written lines for the edges. ----

TEST(RenovateLogParserTest, TextWithoutJsonLinesGivesNothing) {
  // The last text holds valid JSON, an array and a string, but no object, and so counts as no log
  // line. The result must equal a default one, where even the two summaries are absent.
  for (const std::string text : {"", "\n\n", "\r\n", "npm WARN something\nnot json at all\n", "[1,2]\n\"text\"\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRenovateLogs(text), LogParseResult{});
  }
}

// A single readable log line is enough to make both summaries present, though empty. This is what
// separates a quiet run from text that is no Renovate log.
TEST(RenovateLogParserTest, OneUnrelatedLineGivesEmptySummaries) {
  const auto result = ParseRenovateLogs(Line(30, "Repository started"));
  EXPECT_FALSE(result.HasIssues);
  EXPECT_FALSE(result.RenovateResultStatus.has_value());
  // Comparing an optional with a value is false when the optional is empty, so these two lines
  // also check that the summaries exist.
  EXPECT_EQ(result.PRActivity, records::PRActivity{});
  EXPECT_EQ(result.LogIssues, records::LogIssues{});
}

// Pins both sides of each border: 39 is nothing, 40 and 49 are warnings, 50 and 60 are errors. The
// second line of level 50 has an empty message. It is counted, which makes 3 errors, but gives no
// issue, so 4 are listed.
TEST(RenovateLogParserTest, LevelsFromFortyAreWarningsAndFromFiftyErrors) {
  const std::string log = Debug("start") + Line(39, "almost") + Line(40, "w40") + Line(49, "w49") +
                          Line(50, "e50") + Line(60, "f60") + Line(50, "") + Debug("end");
  const auto result = ParseRenovateLogs(log);
  EXPECT_TRUE(result.HasIssues);
  ASSERT_TRUE(result.LogIssues);
  EXPECT_EQ(result.LogIssues->WarnCount, 2);
  EXPECT_EQ(result.LogIssues->ErrorCount, 3);
  EXPECT_THAT(result.LogIssues->Issues,
              ElementsAre(LogIssue{40, "w40"}, LogIssue{49, "w49"}, LogIssue{50, "e50"}, LogIssue{60, "f60"}));
}

// Repeats raise the counter but add no issue, and leaving them out doesn't count as truncation.
TEST(RenovateLogParserTest, RepeatedWarningIsOneIssue) {
  std::string log;
  for (int i = 0; i < 5; ++i) log += Debug("chatter") + Line(40, "same warning");
  const auto result = ParseRenovateLogs(log);
  EXPECT_EQ(result.LogIssues->WarnCount, 5);
  EXPECT_THAT(result.LogIssues->Issues, ElementsAre(LogIssue{40, "same warning"}));
  EXPECT_FALSE(result.LogIssues->Truncated);
}

TEST(RenovateLogParserTest, TwentyFiveDistinctWarningsKeepTheFirstTwenty) {
  std::string log;
  std::vector<LogIssue> expected;
  for (int i = 0; i < 25; ++i) {
    log += Debug("chatter") + Line(40, "warning " + std::to_string(i));
    // The first 20 distinct messages are kept and the later 5 dropped, so the order of appearance
    // decides and not how often a message occurs.
    if (i < 20) expected.push_back({40, "warning " + std::to_string(i)});
  }
  // A repeat of a listed warning after the list is full is still just a repeat.
  log += Line(40, "warning 3");
  const auto result = ParseRenovateLogs(log);
  // 25 distinct warnings and the repeat at the end make 26: the counter goes on after the list is
  // full.
  EXPECT_EQ(result.LogIssues->WarnCount, 26);
  EXPECT_THAT(result.LogIssues->Issues, ElementsAreArray(expected));
  EXPECT_TRUE(result.LogIssues->Truncated);
}

TEST(RenovateLogParserTest, TwentyDistinctWarningsAreNotTruncated) {
  std::string log;
  // Gives 40 lines but 20 distinct messages. The last "warning 0" comes when the list is already
  // full, and must not mark it as truncated, since nothing new was left out.
  for (int i = 0; i < 20; ++i) log += Line(40, "warning " + std::to_string(i)) + Line(40, "warning 0");
  const auto result = ParseRenovateLogs(log);
  EXPECT_THAT(result.LogIssues->Issues, SizeIs(20));
  EXPECT_FALSE(result.LogIssues->Truncated);
}

// The two long messages have 300 bytes each and differ only after byte 256, so they become equal
// once cut. In the error, the 255 letters leave one byte of room and é needs two, so the cut moves
// back to 255. Duplicates are therefore compared after cutting, and the counter still shows 3
// warnings.
TEST(RenovateLogParserTest, LongMessagesAreCutAt256Bytes) {
  const std::string head(256, 'a');
  const std::string log = Debug("start") + Line(40, head + std::string(44, 'b')) + Line(40, head + std::string(44, 'c')) +
                          Line(40, head) + Line(50, std::string(255, 'x') + "é and more");
  const auto result = ParseRenovateLogs(log);
  EXPECT_EQ(result.LogIssues->WarnCount, 3);
  // Both long messages are one issue after the cut; the message of exactly 256 bytes stays whole. A two-byte
  // character that would be split is left out whole, keeping the text valid UTF-8.
  EXPECT_THAT(result.LogIssues->Issues,
              ElementsAre(LogIssue{40, head + "…"}, LogIssue{40, head}, LogIssue{50, std::string(255, 'x') + "…"}));
  // Dumping to JSON would throw on a character cut in half, so this guards the rule where it
  // matters, in the output.
  EXPECT_NO_THROW((void)ToJSON(result).dump());
}

// A non-empty result wins over the status member: "repository-changed" is kept even while
// onboarding. Certain disabled results are turned into readable words, and other results pass
// unchanged. Only without a usable result is the status looked at, where "onboarding" gives
// "Onboarding" and "onboarded" gives "Unknown".
TEST(RenovateLogParserTest, ResultStatusFromTheLastRepositoryFinished) {
  struct Case {
    Json members;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{{"result", "disabled-by-config"}, {"status", "disabled"}}, "Disabled"},
      {{{"result", "disabled-no-config"}}, "No Config"},
      {{{"result", "disabled-closed-onboarding"}}, "Onboarding Closed"},
      {{{"result", "repository-changed"}, {"status", "onboarding"}}, "repository-changed"},
      {{{"result", ""}, {"status", "onboarding"}}, "Onboarding"},
      {{{"status", "onboarded"}}, "Unknown"},
      {Json::object(), "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.dump());
    EXPECT_EQ(ParseRenovateLogs(Debug("start") + Line(30, "Repository finished", c.members)).RenovateResultStatus,
              c.status);
  }
  // The second line replaces the "Onboarding" of the first. The third has a number as its result
  // and is skipped as a whole. If just that member were dropped, the status would become "Unknown"
  // instead of staying "done".
  const std::string twice = Line(30, "Repository finished", {{"result", ""}, {"status", "onboarding"}}) +
                            Line(30, "Repository finished", {{"result", "done"}, {"status", "onboarded"}}) +
                            Line(30, "Repository finished", {{"result", 5}});  // wrong type: ignored
  EXPECT_EQ(ParseRenovateLogs(twice).RenovateResultStatus, "done");
}

// Covers logs without debug lines, where "PR created" is the only trace of a new pull request and
// must supply branch, number and title by itself.
TEST(RenovateLogParserTest, PRCreatedWithoutCreatingPRIsCreated) {
  const std::string log = Debug("start") + Line(30, "PR created", {{"branch", "renovate/a"}, {"pr", 4}, {"prTitle", "Update a"}});
  EXPECT_THAT(ParseRenovateLogs(log).PRActivity->PRs, ElementsAre(Detail("renovate/a", 4, "Update a", PRActions::Created)));
}

TEST(RenovateLogParserTest, CreatingPRThenPRCreatedIsOneCreatedDetail) {
  const std::string log = Debug("Creating PR", {{"branch", "renovate/a"}, {"title", "Title from creating"}}) +
                          Line(30, "PR created", {{"branch", "renovate/a"}, {"pr", 7}, {"prTitle", "Other title"}});
  // Copies the activity on purpose: the parse result is a temporary, and a reference into it would
  // dangle after this statement. The tests below do the same.
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  // The two lines are merged by branch. The first gives title and action, the second adds the
  // number, and its different title doesn't replace the one already known.
  EXPECT_THAT(activity.PRs, ElementsAre(Detail("renovate/a", 7, "Title from creating", PRActions::Created)));
  EXPECT_EQ(activity.Created, 1);
  EXPECT_EQ(activity.Updated, 0);
}

// "PR created" may fill in a missing number, here 3, but leaves an action that is already set.
// Without a number or a branch name it makes no detail at all, so only renovate/a is left.
TEST(RenovateLogParserTest, PRCreatedDoesNotOverrideAnEarlierAction) {
  const std::string log = Debug("Updating PR", {{"branch", "renovate/a"}, {"title", "T"}}) +
                          Line(30, "PR created", {{"branch", "renovate/a"}, {"pr", 3}}) +
                          Line(30, "PR created", {{"branch", "renovate/b"}, {"pr", 0}}) +  // no number: nothing
                          Line(30, "PR created", {{"branch", ""}, {"pr", 5}});
  EXPECT_THAT(ParseRenovateLogs(log).PRActivity->PRs, ElementsAre(Detail("renovate/a", 3, "T", PRActions::Updated)));
}

// Unlike "PR created", this message replaces an earlier action and makes a detail even when the
// number is 0, as for renovate/b. A known title is still kept. An empty branch or a number written
// as text leaves no trace, which makes 2 updated.
TEST(RenovateLogParserTest, PRUpdatedMarksTheBranchUpdated) {
  const std::string log =
      Debug("Creating PR", {{"branch", "renovate/a"}, {"title", "Kept title"}}) +
      Line(30, "PR updated", {{"branch", "renovate/a"}, {"pr", 9}, {"prTitle", "New title"}}) +
      Line(30, "PR updated", {{"branch", "renovate/b"}, {"pr", 0}, {"prTitle", "B title"}}) +
      Line(30, "PR updated", {{"branch", ""}, {"pr", 1}, {"prTitle", "nothing"}}) +
      Line(30, "PR updated", {{"branch", "renovate/c"}, {"pr", "12"}});  // wrong type: ignored
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  EXPECT_THAT(activity.PRs, ElementsAre(Detail("renovate/a", 9, "Kept title", PRActions::Updated),
                                        Detail("renovate/b", 0, "B title", PRActions::Updated)));
  EXPECT_EQ(activity.Updated, 2);
}

// An automerge replaces an earlier action, so renovate/created counts as automerged and no longer
// as created, but keeps its title. A branch merged without a pull request has number 0. Within the
// same action the branch name decides the order, so renovate/created comes before renovate/pr
// although it was logged later.
TEST(RenovateLogParserTest, AutomergedBranchesAndPullRequests) {
  const std::string log =
      Debug("start") + Line(30, "Branch automerged", {{"branch", "renovate/branch-only"}}) +
      Line(30, "Branch automerged", {{"branch", ""}}) +
      Line(30, "PR automerged", {{"branch", "renovate/pr"}, {"pr", 11}, {"prTitle", "Merged PR"}}) +
      Debug("Creating PR", {{"branch", "renovate/created"}, {"title", "C"}}) +
      Line(30, "Branch automerged", {{"branch", "renovate/created"}});
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  EXPECT_THAT(activity.PRs, ElementsAre(Detail("renovate/branch-only", 0, "", PRActions::Automerged),
                                        Detail("renovate/created", 0, "C", PRActions::Automerged),
                                        Detail("renovate/pr", 11, "Merged PR", PRActions::Automerged)));
  EXPECT_EQ(activity.Automerged, 3);
}

// Here the number comes from the message text and not from a member. If it is missing or too large
// for an int, as 99999999999 is, the line gives no detail, and neither does an empty branch.
TEST(RenovateLogParserTest, UnchangedPullRequests) {
  const std::string log =
      Debug("Pull Request #12 does not need updating", {{"branch", "renovate/a"}}) +
      Debug("Pull Request does not need updating", {{"branch", "renovate/no-number"}}) +
      Debug("Pull Request #99999999999 does not need updating", {{"branch", "renovate/too-big"}}) +
      Debug("Pull Request #13 does not need updating", {{"branch", ""}});
  EXPECT_THAT(ParseRenovateLogs(log).PRActivity->PRs, ElementsAre(Detail("renovate/a", 12, "", PRActions::Unchanged)));
}

// The number is taken from a link in the remote's answer, in the three path forms /pulls/, /pull/
// and /-/merge_requests/. Text around the link doesn't matter. A push without such a link gives no
// detail, while a link whose number doesn't fit an int still makes one, with number 0 and no
// action. Details without an action sort ahead of the others.
TEST(RenovateLogParserTest, GitPushTakesTheNumberFromTheRemoteMessages) {
  auto push = [](std::string branch, std::vector<std::string> messages) {
    return Debug("git push", {{"branch", branch}, {"result", {{"remoteMessages", {{"all", messages}}}}}});
  };
  const std::string log =
      push("renovate/none", {"remote: done", "To see changes visit the repository"}) + push("renovate/empty", {}) +
      push("renovate/gitea", {"remote:", "remote: Visit https://forge.example/org/app/pulls/21 to merge"}) +
      push("renovate/github", {"https://github.com/o/r/pull/22"}) +
      push("renovate/gitlab", {"see https://gitlab.example/g/p/-/merge_requests/23 now"}) +
      push("renovate/huge", {"https://forge.example/o/r/pulls/99999999999"}) +
      push("", {"https://forge.example/o/r/pulls/24"});
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  // A pushed branch with a number and no other line counts as updated; one whose number does not parse has no
  // action at all and is counted nowhere.
  EXPECT_THAT(activity.PRs, ElementsAre(Detail("renovate/huge", 0, "", PRActions::None),
                                        Detail("renovate/gitea", 21, "", PRActions::Updated),
                                        Detail("renovate/github", 22, "", PRActions::Updated),
                                        Detail("renovate/gitlab", 23, "", PRActions::Updated)));
  EXPECT_EQ(activity.Updated, 3);
}

TEST(RenovateLogParserTest, BranchesInformation) {
  // prNo is passed as Json so that a case can hold either a number or null, where null comes out
  // as number 0.
  auto info = [](std::string branch, Json prNo, std::string result) {
    return Json{{"branchName", branch}, {"prNo", prNo}, {"prTitle", "Title " + branch}, {"result", result}};
  };
  // The known branch must stay "created" although its entry says "needs-approval". The limited and
  // pending branches give nothing, and neither does the entry without a branch name, so 5 of the 8
  // entries remain.
  const std::string log =
      Line(30, "PR created", {{"branch", "known"}, {"pr", 1}}) +
      Debug("branches info extended",
            {{"branchesInformation",
              {info("known", 1, "needs-approval"), info("limited", nullptr, "branch-limit-reached"),
               info("pending", nullptr, "pending"), info("done", 5, "done"), info("approve", nullptr, "needs-approval"),
               info("merged", 6, "automerged"), info("blank", nullptr, ""), info("", 8, "done")}}});
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  // A branch that already has a detail only takes the title; of the others only the four listed results make
  // one ("automerged" and the empty result included, as "unchanged").
  EXPECT_THAT(activity.PRs, ElementsAre(Detail("known", 1, "Title known", PRActions::Created),
                                        Detail("approve", 0, "Title approve", PRActions::NeedsApproval),
                                        Detail("blank", 0, "Title blank", PRActions::Unchanged),
                                        Detail("done", 5, "Title done", PRActions::Unchanged),
                                        Detail("merged", 6, "Title merged", PRActions::Unchanged)));

  // One malformed element makes the whole line be ignored.
  const std::string malformed =
      Debug("branches info extended",
            {{"branchesInformation", {info("good", nullptr, "done"), Json{{"branchName", "bad"}, {"prNo", "7"}}}}});
  EXPECT_THAT(ParseRenovateLogs(malformed).PRActivity->PRs, SizeIs(0));
}

// The log is written in almost the reverse of the expected order, so a parser that kept the log's
// order would fail. Names are compared as bytes and capitals come first, which puts Z-created
// before c-created. The approval entry has neither number nor title, so both may be absent.
TEST(RenovateLogParserTest, OrderIsByActionThenBranchBytes) {
  const std::string log = Debug("Pull Request #1 does not need updating", {{"branch", "a-unchanged"}}) +
                          Debug("Updating PR", {{"branch", "b-updated"}, {"title", ""}}) +
                          Debug("Creating PR", {{"branch", "Z-created"}, {"title", ""}}) +
                          Debug("Creating PR", {{"branch", "c-created"}, {"title", ""}}) +
                          Line(30, "Branch automerged", {{"branch", "z-merged"}}) +
                          Debug("branches info extended",
                                {{"branchesInformation", {{{"branchName", "0-approval"}, {"result", "needs-approval"}}}}});
  const auto result = ParseRenovateLogs(log);
  std::vector<std::string> branches;
  for (const auto& d : result.PRActivity->PRs) branches.push_back(d.Branch);
  EXPECT_THAT(branches, ElementsAre("z-merged", "Z-created", "c-created", "b-updated", "0-approval", "a-unchanged"));
}

TEST(RenovateLogParserTest, AHundredFiftyDetailsKeepTheFirstHundred) {
  std::string log;
  for (int i = 0; i < 140; ++i) {
    // Padding to three digits makes byte order agree with number order. Without it renovate/dep-10
    // would sort before renovate/dep-2 and the positions checked below would be wrong.
    log += Debug("Creating PR", {{"branch", fmt::format("renovate/dep-{:03}", i)}, {"title", "t"}});
  }
  // Pushed branches whose number does not parse: details without an action, counted nowhere, ranked first.
  for (int i = 0; i < 10; ++i) {
    log += Debug("git push", {{"branch", fmt::format("renovate/push-{}", i)},
                              {"result", {{"remoteMessages", {{"all", {"https://f.example/o/r/pulls/99999999999"}}}}}}});
  }
  const auto activity = *ParseRenovateLogs(log).PRActivity;
  EXPECT_TRUE(activity.Truncated);
  ASSERT_THAT(activity.PRs, SizeIs(100));
  // The 10 pushed branches take positions 0 to 9, which leaves 90 places for the created ones,
  // dep-000 to dep-089.
  EXPECT_EQ(activity.PRs.front().Branch, "renovate/push-0");
  EXPECT_EQ(activity.PRs[10].Branch, "renovate/dep-000");
  EXPECT_EQ(activity.PRs.back().Branch, "renovate/dep-089");
  // The counters cover the 50 created pull requests that were cut from the list too. The 10
  // details without an action are in none of them.
  EXPECT_EQ(activity.Automerged + activity.Created + activity.Updated + activity.NeedsApproval + activity.Unchanged, 140);
  EXPECT_EQ(activity.Created, 140);
}

TEST(RenovateLogParserTest, ALineTooLongForOneMebibyteEndsTheReading) {
  const std::size_t limit = std::size_t{1} << 20;
  // Returns a valid log line of exactly the given length, not counting its line feed. The padding
  // member goes in just before the closing brace. Its fixed characters, 8 before the padding and 1
  // after, are the 9 taken off. length must be at least 9 more than the plain line, or the
  // unsigned subtraction wraps around.
  auto lineOfLength = [](std::size_t length) {
    std::string line = Line(40, "long line");
    line.pop_back();
    line.insert(line.size() - 1, ",\"pad\":\"" + std::string(length - line.size() - 9, 'p') + "\"");
    EXPECT_EQ(line.size(), length);
    return line + "\n";
  };
  // The warning and status before the long line and the error and status after it show where
  // reading stopped: "first" means that nothing after the long line was read.
  const std::string before = Line(40, "before") + Line(30, "Repository finished", {{"result", "first"}});
  const std::string after = Line(50, "after") + Line(30, "Repository finished", {{"result", "second"}});

  // The longest line that fits still counts, and so does everything after it.
  const auto fits = ParseRenovateLogs(before + lineOfLength(limit - 1) + after);
  // A line of 1048575 bytes still fits, as its line feed makes up the full mebibyte. The warnings
  // are the one before and the long line itself.
  EXPECT_EQ(fits.RenovateResultStatus, "second");
  EXPECT_EQ(fits.LogIssues->WarnCount, 2);
  EXPECT_EQ(fits.LogIssues->ErrorCount, 1);

  // One byte more is already too long. The line is not skipped but ends the reading, so neither
  // its own warning nor the error after it is counted, while what was read before is kept.
  for (const std::size_t length : {limit, limit + 1000}) {
    SCOPED_TRACE(length);
    const auto stopped = ParseRenovateLogs(before + lineOfLength(length) + after);
    EXPECT_EQ(stopped.RenovateResultStatus, "first");
    EXPECT_EQ(stopped.LogIssues->WarnCount, 1);
    EXPECT_EQ(stopped.LogIssues->ErrorCount, 0);
    EXPECT_THAT(stopped.LogIssues->Issues, ElementsAre(LogIssue{40, "before"}));
  }
  // The same at the very end of the text, without a line feed.
  std::string last = lineOfLength(limit);
  last.pop_back();
  EXPECT_EQ(ParseRenovateLogs(before + last).LogIssues->WarnCount, 1);
}

// The stream parser must stop at the same byte as the parser of the whole text, even when the long
// line arrives in many pieces. Here the line is plain x characters, so at one byte under the limit
// it is skipped as something other than JSON and reading goes on to "second".
TEST(RenovateLogParserTest, ALineTooLongEndsTheReadingOfAStreamToo) {
  const std::size_t limit = std::size_t{1} << 20;
  const std::string before = Line(40, "before") + Line(30, "Repository finished", {{"result", "first"}});
  const std::string after = Line(50, "after") + Line(30, "Repository finished", {{"result", "second"}});
  struct Case {
    std::size_t length;  // of the long line, without its line feed
    const char* status;
  } cases[] = {{limit - 1, "second"}, {limit, "first"}, {limit + 1000, "first"}};
  for (const auto& c : cases) {
    // The first two sizes spread the long line over many writes. The last is larger than the whole
    // log, so everything arrives in one.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, limit + 4096}) {
      SCOPED_TRACE(std::to_string(c.length) + " in pieces of " + std::to_string(piece));
      const std::string log = before + std::string(c.length, 'x') + "\n" + after;
      EXPECT_EQ(ParseInPieces(log, piece), ParseRenovateLogs(log));
      // Equality alone would also hold if both parsers stopped at the wrong place, so the status
      // is pinned to a fixed value too.
      EXPECT_EQ(ParseInPieces(log, piece).RenovateResultStatus, c.status);
    }
  }
}

// A line counts only as a complete JSON object with an integer level and a text message. Of the
// eight lines after the start, one passes, giving the single warning and the status "done". The
// line after it has its level as text, so its result "other" must not replace that status.
TEST(RenovateLogParserTest, LinesOfAnotherShapeAreSkippedEntirely) {
  const std::string log = Debug("start") +
                          R"({"level":"50","msg":"level as text"})" "\n"
                          R"({"level":50.0,"msg":"level as float"})" "\n"
                          R"({"level":50,"msg":42})" "\n"
                          R"({"level":50,"msg":"truncated line",)" "\n"
                          R"({"level":50,"msg":"trailing"} junk)" "\n"
                          R"({"level":40,"msg":"Repository finished","result":"done"})" "\n"  // counts: warning
                          R"({"level":"40","msg":"Repository finished","result":"other"})" "\n"
                          R"({"level":null,"msg":null})" "\n";
  const auto result = ParseRenovateLogs(log);
  EXPECT_EQ(result.LogIssues->WarnCount, 1);
  EXPECT_EQ(result.LogIssues->ErrorCount, 0);
  EXPECT_EQ(result.RenovateResultStatus, "done");
}

TEST(RenovateLogParserTest, EscapedKeysAndMessagesAreRead) {
  const std::string log = Debug("start") +
                          R"({"\u006cevel":50,"msg":"escaped key"})" "\n"
                          R"({"level":20,"m\u0073g":"PR\u0020created","branch":"renovate/x","pr":3})" "\n"
                          R"({"level":30,"msg":"Repository finished","result":"d\u00f6ne"})" "\n";
  const auto result = ParseRenovateLogs(log);
  EXPECT_THAT(result.LogIssues->Issues, ElementsAre(LogIssue{50, "escaped key"}));
  EXPECT_THAT(result.PRActivity->PRs, ElementsAre(Detail("renovate/x", 3, "", PRActions::Created)));
  EXPECT_EQ(result.RenovateResultStatus, "döne");
}

// A log may end in the middle of writing, without a closing line feed. Its last line is still read
// when the JSON is complete.
TEST(RenovateLogParserTest, LastLineWithoutLineFeedCounts) {
  std::string log = Debug("start") + Line(50, "final");
  log.pop_back();
  EXPECT_EQ(ParseRenovateLogs(log).LogIssues->ErrorCount, 1);
}

// An answer of the forge as Renovate logs it with the error: status code and headers.
Json Answer(int statusCode, const Json& headers) {
  return {{"err", {{"name", "HTTPError"}, {"response", {{"statusCode", statusCode}, {"headers", headers}}}}}};
}

// Puts the host type at the top level beside the error. For a "Host error" it decides whether the
// answer came from the forge or from elsewhere, such as a package registry.
Json WithHostType(Json members, std::string_view hostType) {
  members["hostType"] = hostType;
  return members;
}

// An empty expected value means that the run did not end with a rate limit. A RateLimitHit without
// a time means that it did, but that no usable reset time was found. The name becomes part of the
// test name, so it must be unique and hold only letters, digits or underscores.
struct RateLimitCase {
  std::string name;
  std::string log;
  std::optional<RateLimitHit> expected;
};

// Every line's time is 2025-01-01T00:00:00Z (Line).
const std::vector<RateLimitCase> kRateLimitCases = {
    {"RepositoryFinishedResultAlone", Line(30, "Repository finished", {{"result", "rate-limit-exceeded"}}),
     RateLimitHit{std::nullopt, "Repository finished"}},
    {"ForgejoAnswer429ToTheUnknownError",
     Line(50, "Repository has unknown error", Answer(429, {{"retry-after", "Wed, 01 Jan 2025 00:05:00 GMT"}})),
     RateLimitHit{At("2025-01-01T00:05:00Z"), "Repository has unknown error"}},
    {"UnknownErrorOfAnotherStatusIsNoRateLimit",
     Line(50, "Repository has unknown error", Answer(500, {{"retry-after", "30"}})), std::nullopt},
    {"GitLabHostError429WithResetEpoch",
     Line(40, "Host error", WithHostType(Answer(429, {{"ratelimit-reset", "1735690000"}}), "gitlab")),
     RateLimitHit{At("2025-01-01T00:06:40Z"), "Host error"}},
    {"HostError429OfAPackageRegistryIsNotTheForge",
     Line(40, "Host error", WithHostType(Answer(429, {{"retry-after", "30"}}), "npm")), std::nullopt},
    {"GitHubFailureLineAloneDoesNotEndTheRun",
     Line(20, "GitHub failure: rate limit", Answer(403, {{"x-ratelimit-reset", "1735690000"}})), std::nullopt},
    {"GitHubPrimaryLimitResetsAtItsEpoch",
     Line(20, "GitHub failure: rate limit", Answer(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", 1735690000}})) +
         Line(40, "Rate limit exceeded - aborting"),
     RateLimitHit{At("2025-01-01T00:06:40Z"), "Rate limit exceeded - aborting"}},
    {"LatestResetOfSeveralAnswersWins",
     Line(20, "GitHub failure: abuse detection", Answer(403, {{"retry-after", "600"}})) +
         Line(40, "GitHub failure: secondary rate limit", Answer(403, {{"retry-after", "60"}})) +
         Line(40, "Rate limit exceeded - aborting"),
     RateLimitHit{At("2025-01-01T00:10:00Z"), "Rate limit exceeded - aborting"}},
    {"UnreadableHeadersGiveNoResetTime",
     Line(20, "GitHub failure: secondary rate limit", Answer(403, {{"retry-after", "soon"}, {"x-ratelimit-reset", "12"}})) +
         Line(40, "Rate limit exceeded - aborting"),
     RateLimitHit{std::nullopt, "Rate limit exceeded - aborting"}},
    {"OtherAbortsAreNoRateLimit", Line(40, "Bad credentials - aborting"), std::nullopt},
};

class RateLimitTest : public ::testing::TestWithParam<RateLimitCase> {};

// A "GitHub failure" line only supplies a reset time, and the later "aborting" line is what makes
// it a hit. A retry-after in seconds counts from the line's own time, so 600 gives 00:10:00, and
// it beats the 60 that follows because the latest reset is kept. The epoch 1735690000 lies 400
// seconds after midnight, which gives 00:06:40.
TEST_P(RateLimitTest, ReadsTheRateLimitAndItsReset) {
  EXPECT_EQ(ParseRenovateLogs(GetParam().log).RateLimit, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, RateLimitTest, ::testing::ValuesIn(kRateLimitCases),
                         [](const auto& info) { return info.param.name; });

// Compares the dumped text exactly, so the order of the keys is fixed as well. Absent optionals,
// an empty list of pull requests and a false truncation flag leave no key behind, while counters
// of 0 are written out.
TEST(RenovateLogParserTest, JsonFormLeavesOutWhatIsAbsent) {
  EXPECT_EQ(ToJSON(ParseRenovateLogs("")).dump(), R"({"hasIssues":false})");
  const auto json = ToJSON(ParseRenovateLogs(Line(50, "boom") + Line(30, "Repository finished", {{"result", "done"}})));
  EXPECT_EQ(json.dump(),
            R"({"hasIssues":true,"renovateResultStatus":"done","prActivity":{"automerged":0,"created":0,"updated":0,)"
            R"("needsApproval":0,"unchanged":0},"logIssues":{"warnCount":0,"errorCount":1,"issues":[{"level":50,)"
            R"("message":"boom"}]}})");
  // The reset is 60 seconds after the fixed time of Line, so 00:01:00, written in UTC.
  const auto limited = ToJSON(ParseRenovateLogs(
      Line(40, "GitHub failure: secondary rate limit", Answer(403, {{"retry-after", "60"}})) +
      Line(40, "Rate limit exceeded - aborting")));
  EXPECT_EQ(limited.at("rateLimit").dump(),
            R"({"message":"Rate limit exceeded - aborting","resetAt":"2025-01-01T00:01:00Z"})");
}

// The version a run reports at its start and the dependencies it found, from real logs of both majors.
TEST(RenovateLogParserTest, VersionAndDependenciesOfRealLogs) {
  // An empty dependency count means that the log reports none, which is not the same as 0. The
  // autodiscover log, whose summary holds an initialization error, has a version but no count.
  struct Case {
    std::string file;
    std::optional<std::string> version;
    std::optional<int> dependencies;
  };
  const std::vector<Case> cases = {
      {"v44-mockgitea-run1-debug.jsonl", "44.121.2", 9},
      {"v44-local-info.jsonl", "44.121.2", 9},
      {"v44-gitea-autodiscover-info.jsonl", "44.121.2", std::nullopt},
      {"v39-mockgitea-run1-debug.jsonl", "39.264.1", 9},
      {"v39-local-debug.jsonl", "39.264.1", 9},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseRenovateLogs(ReadFixture(c.file));
    EXPECT_EQ(parsed.RenovateVersion, c.version) << c.file;
    EXPECT_EQ(parsed.Dependencies, c.dependencies) << c.file;
  }
  // The first version reported counts; the largest count of several base branches counts.
  const auto mixed = ParseRenovateLogs(
      R"({"level":30,"msg":"Renovate started","renovateVersion":"45.0.0"})" "\n"
      R"({"level":30,"msg":"Repository started","renovateVersion":"46.0.0"})" "\n"
      R"({"level":30,"msg":"Dependency extraction complete","stats":{"total":{"depCount":4}}})" "\n"
      R"({"level":30,"msg":"Dependency extraction complete","stats":{"total":{"depCount":12}}})" "\n"
      R"({"level":30,"msg":"Dependency extraction complete","stats":{"total":{"depCount":7}}})" "\n");
  // The later 46.0.0 must not replace the first version. Of the counts 4, 12 and 7 the result is
  // 12, neither the last one nor their sum of 23.
  EXPECT_EQ(mixed.RenovateVersion, "45.0.0");
  EXPECT_EQ(mixed.Dependencies, 12);
}

}  // namespace
}  // namespace brasklet::parser
