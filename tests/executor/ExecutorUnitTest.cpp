// Executor behaviour that needs no Docker Engine: the container environment and names, defaults, outcome
// classes, log collection, the exit handling of odd containers, live-log stderr wrapping, image operations
// and Stop without containers. The Engine is replaced by a ScriptedDockerClient without a real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <regex>
#include <set>

#include "core/Encoding.h"
#include "executor/Executor.h"
#include "executor/Pipe.h"
#include "executor/stderrJSONWrapper.h"
#include "executor/ExecutorTestSupport.h"
#include "executor/ScriptedDockerClient.h"
#include "executor/ExecutorPeer.h"

namespace brasklet::executor {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::RecordingReporter;
using testing::ScriptedDockerClient;
using testing::TempStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Clears every RENOVATE_* variable of the test process so only the case's own variables count.
void clearRenovateEnv(EnvGuard& env) {
  // The names are gathered before any variable is unset, because unsetenv rearranges the environ
  // array that the loop is walking.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The test is for the bare prefix without an underscore, so names such as RENOVATE and
    // RENOVATEX are cleared too. The name is copied into a string because the view points into
    // memory that belongs to the environment.
    if (entry.starts_with("RENOVATE")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) env.Set(name, std::nullopt);
}

// Splits each entry at its first '=', so a value may itself contain one: "A=b=c" gives A the value
// "b=c". When a name occurs twice the later entry wins, so a caller that cares about duplicates
// must compare sizes as well.
std::map<std::string, std::string> asMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// One row of the table test below. The process variables are placed in the real environment, the
// job and the discovery flag are passed to buildEnvVars, and the last two fields say what must
// come out. Names that a row does not list in expect are not checked.
struct EnvCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> process;
  records::RenovateJob job;
  bool discovery = false;
  std::map<std::string, std::optional<std::string>> expect;  // nullopt: must be absent
  // Compared as a complete list after sorting: the order does not matter, but an empty list means
  // that no warning may be logged.
  std::vector<std::string> warnedKeys;
};

// Builds a job that is default-constructed except for its name and whatever the callback changes.
// Execution options therefore stay absent unless the callback sets them, and absent is a case of
// its own: it gives the debug log level.
records::RenovateJob jobWith(std::function<void(records::RenovateJob&)> edit) {
  records::RenovateJob job;
  job.Name = "default";
  edit(job);
  return job;
}

TEST(BuildEnvVars, FollowsTheRulesForEachSourceOfVariables) {
  // Makes the options present with a definite debug flag, unlike jobWith with an empty callback,
  // which leaves them out. Only a present false leads to the info level.
  auto withOptions = [](bool debug) {
    return jobWith([debug](records::RenovateJob& j) { j.Status.ExecutionOptions = records::RenovateExecutionOptions{debug}; });
  };
  std::vector<EnvCase> cases = {
      {"fixed values; no execution options means debug",
       {},
       jobWith([](auto&) {}),
       false,
       {{"RENOVATE_LOG_FORMAT", "json"}, {"NODE_NO_WARNINGS", "1"}, {"RENOVATE_BASE_DIR", "/tmp/renovate"},
        {"RENOVATE_LOG_LEVEL", "debug"}, {"RENOVATE_PLATFORM", std::nullopt}, {"RENOVATE_ENDPOINT", std::nullopt}},
       {}},
      {"repository cache on for repository runs", {}, jobWith([](auto&) {}), false,
       {{"RENOVATE_REPOSITORY_CACHE", "enabled"}}, {}},
      {"no repository cache for discovery", {}, jobWith([](auto&) {}), true,
       {{"RENOVATE_REPOSITORY_CACHE", std::nullopt}}, {}},
      {"the operator's repository cache setting wins", {{"RENOVATE_REPOSITORY_CACHE", "disabled"}},
       jobWith([](auto&) {}), false, {{"RENOVATE_REPOSITORY_CACHE", "disabled"}}, {}},
      {"a job's repository cache setting wins", {{"RENOVATE_REPOSITORY_CACHE", "disabled"}},
       jobWith([](auto& j) { j.Spec.ExtraEnv = {{"RENOVATE_REPOSITORY_CACHE", "reset"}}; }), false,
       {{"RENOVATE_REPOSITORY_CACHE", "reset"}}, {}},
      {"debug off gives info", {}, withOptions(false), false, {{"RENOVATE_LOG_LEVEL", "info"}}, {}},
      {"debug on gives debug", {}, withOptions(true), false, {{"RENOVATE_LOG_LEVEL", "debug"}}, {}},
      {"provider name and endpoint",
       {},
       jobWith([](auto& j) { j.Spec.Provider = records::RenovateProvider{"gitea", "https://forge.example/api/v1"}; }),
       false,
       {{"RENOVATE_PLATFORM", "gitea"}, {"RENOVATE_ENDPOINT", "https://forge.example/api/v1"}},
       {}},
      {"empty provider parts set nothing",
       {},
       jobWith([](auto& j) { j.Spec.Provider = records::RenovateProvider{"", ""}; }),
       false,
       {{"RENOVATE_PLATFORM", std::nullopt}, {"RENOVATE_ENDPOINT", std::nullopt}},
       {}},
      {"filters and topics only for discovery",
       {},
       jobWith([](auto& j) {
         // Both lists are filled although nothing may come of them, so that the missing variables
         // are due to the kind of run and not to empty lists.
         j.Spec.DiscoveryFilters = {"org/*", "team/*"};
         j.Spec.DiscoverTopics = {"renovate"};
       }),
       false,
       {{"RENOVATE_AUTODISCOVER_FILTER", std::nullopt}, {"RENOVATE_AUTODISCOVER_TOPICS", std::nullopt}},
       {}},
      {"filters and topics joined for discovery",
       {},
       jobWith([](auto& j) {
         j.Spec.DiscoveryFilters = {"org/*", "team/*"};
         j.Spec.DiscoverTopics = {"renovate", "deps"};
       }),
       true,
       {{"RENOVATE_AUTODISCOVER_FILTER", "org/*,team/*"}, {"RENOVATE_AUTODISCOVER_TOPICS", "renovate,deps"}},
       {}},
      {"process variables: token copied, empty and unprefixed ones not",
       {{"RENOVATE_TOKEN", "s3cret"}, {"RENOVATE_EMPTY", ""}, {"RENOVATE", "x"}, {"RENOVATEX", "y"}},
       jobWith([](auto&) {}),
       false,
       {{"RENOVATE_TOKEN", "s3cret"}, {"RENOVATE_EMPTY", std::nullopt}, {"RENOVATE", std::nullopt},
        {"RENOVATEX", std::nullopt}},
       {}},
      {"process log level overrides the job's",
       {{"RENOVATE_LOG_LEVEL", "warn"}},
       withOptions(false),
       false,
       {{"RENOVATE_LOG_LEVEL", "warn"}},
       {}},
      {"protected variables are put back, with a warning",
       {{"RENOVATE_BASE_DIR", "/data"}, {"RENOVATE_LOG_FORMAT", "plain"}},
       jobWith([](auto&) {}),
       false,
       {{"RENOVATE_BASE_DIR", "/tmp/renovate"}, {"RENOVATE_LOG_FORMAT", "json"}},
       {"RENOVATE_LOG_FORMAT", "RENOVATE_BASE_DIR"}},
      {"a protected value equal to the forced one is no override",
       {{"RENOVATE_BASE_DIR", "/tmp/renovate"}},
       jobWith([](auto&) {}),
       false,
       {{"RENOVATE_BASE_DIR", "/tmp/renovate"}},
       {}},
      {"job extra variables come last, protected ones included",
       {{"RENOVATE_TOKEN", "from-process"}},
       jobWith([](auto& j) {
         // Job variables are applied after the protected ones have been put back, so "/data" stays
         // here, whereas the same value from the process environment is replaced. No warning is
         // expected for it. LOG_X is given twice to show that the later value, "2", wins and that
         // only one entry remains.
         j.Spec.ExtraEnv = {{"RENOVATE_BASE_DIR", "/data"}, {"RENOVATE_TOKEN", "from-job"}, {"LOG_X", "1"}, {"LOG_X", "2"}};
       }),
       false,
       {{"RENOVATE_BASE_DIR", "/data"}, {"RENOVATE_TOKEN", "from-job"}, {"LOG_X", "2"}},
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lives for one pass of the loop, so its destructor restores the environment before
    // the next case clears and fills it again.
    EnvGuard env;
    clearRenovateEnv(env);
    for (const auto& [name, value] : c.process) env.Set(name, value);
    auto sink = std::make_shared<MemoryLogSink>();
    // buildEnvVars takes no logger, so its warnings can only be caught by swapping the
    // process-wide default. The swap covers just this one call, and the previous logger is put
    // back before anything is checked.
    Logger previous = DefaultLogger();
    SetDefaultLogger(Logger(sink, LogLevel::Debug));
    auto entries = buildEnvVars(c.job, c.discovery);
    SetDefaultLogger(previous);

    // The order is by name and not by whole entry. The two differ because digits come before '='
    // in ASCII: as whole strings "A1=x" sorts before "A=x", but by name A comes before A1.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
    }));
    auto env_ = asMap(entries);
    // The map keeps one entry per name, so a smaller size than the list's means that some variable
    // was emitted twice.
    EXPECT_EQ(env_.size(), entries.size()) << "one entry per name";
    for (const auto& [name, value] : c.expect) {
      if (value) {
        // Looking up a missing name inserts an empty string, so a variable that was not emitted
        // shows up as a failed comparison and does not end the test. The names in expect are
        // unique, so the inserted entry cannot disturb a later check.
        EXPECT_EQ(env_[name], *value) << name;
      } else {
        EXPECT_FALSE(env_.contains(name)) << name;
      }
    }
    std::vector<std::string> warned;
    for (const auto& r : testing::LinesWithMsg(*sink, "ignoring env override for protected container envvar")) {
      EXPECT_EQ(r["level"], "WARN");
      warned.push_back(r["key"]);
      // The warning must carry the value that was put back and not the one that was ignored. Only
      // two names can appear in these cases, so whatever is not the base directory has to be the
      // log format, forced to json.
      EXPECT_EQ(r["forced"], r["key"] == "RENOVATE_BASE_DIR" ? "/tmp/renovate" : "json");
    }
    std::sort(warned.begin(), warned.end());
    // A copy is sorted because the cases are reached through a const reference.
    auto expectedWarned = c.warnedKeys;
    std::sort(expectedWarned.begin(), expectedWarned.end());
    EXPECT_EQ(warned, expectedWarned);
  }
}

// Pins the whole list, which the table above cannot do because it looks only at the names it
// mentions. A variable added to buildEnvVars by default makes this test fail. ElementsAre also
// fixes the order.
TEST(BuildEnvVars, ExactListForAPlainJob) {
  EnvGuard env;
  clearRenovateEnv(env);
  auto job = jobWith([](auto& j) { j.Status.ExecutionOptions = records::RenovateExecutionOptions{false}; });
  EXPECT_THAT(buildEnvVars(job, false),
              ElementsAre("NODE_NO_WARNINGS=1", "RENOVATE_BASE_DIR=/tmp/renovate", "RENOVATE_LOG_FORMAT=json",
                          "RENOVATE_LOG_LEVEL=info", "RENOVATE_REPOSITORY_CACHE=enabled"));
}

// A memory limit hands Node a heap limit below it, unless the job's own variables set NODE_OPTIONS.
TEST(NodeHeapLimit, FollowsTheMemoryLimitAndYieldsToTheOperator) {
  const std::vector<std::string> plain{"NODE_NO_WARNINGS=1", "RENOVATE_BASE_DIR=/tmp/renovate"};
  // Zero memoryBytes stands for no limit and must leave the list untouched. The other expected
  // figures are three quarters of the limit in MiB: 2048 gives 1536 and 512 gives 384. For a limit
  // of 1 MiB that would round down to 0, so the result is held at 1.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::int64_t memoryBytes;
    std::vector<std::string> expect;
  } cases[] = {
      {"no limit, no option", plain, 0, plain},
      {"2 GiB gives 1536 MiB, kept in name order", plain, std::int64_t{2} << 30,
       {"NODE_NO_WARNINGS=1", "NODE_OPTIONS=--max-old-space-size=1536", "RENOVATE_BASE_DIR=/tmp/renovate"}},
      {"512 MiB gives 384 MiB", {}, std::int64_t{512} << 20, {"NODE_OPTIONS=--max-old-space-size=384"}},
      {"a tiny limit still gives 1 MiB", {}, std::int64_t{1} << 20, {"NODE_OPTIONS=--max-old-space-size=1"}},
      {"the operator's NODE_OPTIONS wins", {"NODE_OPTIONS=--max-old-space-size=4096 --trace-gc"},
       std::int64_t{2} << 30, {"NODE_OPTIONS=--max-old-space-size=4096 --trace-gc"}},
      {"an empty NODE_OPTIONS of the operator's wins too", {"NODE_OPTIONS="}, std::int64_t{2} << 30,
       {"NODE_OPTIONS="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so the position counts too: a new option has to be inserted
    // between NODE_NO_WARNINGS and RENOVATE_BASE_DIR, not appended at the end.
    EXPECT_EQ(withNodeHeapLimit(c.env, c.memoryBytes), c.expect);
  }
}

// The option reaches the run through the job's environment, where the job's NODE_OPTIONS takes precedence.
TEST(NodeHeapLimit, JobVariablesComeBeforeTheHeapLimit) {
  EnvGuard env;
  clearRenovateEnv(env);
  // The value 900 is far from the 3072 that three quarters of the 4 GiB below would give, so the
  // two sources cannot be confused in the result.
  auto job = jobWith([](auto& j) { j.Spec.ExtraEnv = {{"NODE_OPTIONS", "--max-old-space-size=900"}}; });
  // The order of the two calls matters: the heap limit is added to a finished environment, where a
  // NODE_OPTIONS from the job can already be seen and left alone.
  auto entries = withNodeHeapLimit(buildEnvVars(job, false), std::int64_t{4} << 30);
  // Exactly one entry is required, because the Contains check that follows would still pass if a
  // second, computed NODE_OPTIONS stood beside the job's own.
  EXPECT_EQ(std::ranges::count_if(entries, [](const std::string& e) { return e.starts_with("NODE_OPTIONS="); }), 1);
  EXPECT_THAT(entries, ::testing::Contains("NODE_OPTIONS=--max-old-space-size=900"));
}

TEST(SanitizeName, MakesContainerNameParts) {
  // Letters become lower case, underscores stay, and the other special characters here turn into a
  // dash. The replacement works on bytes and not on characters: the é is two bytes in UTF-8 and
  // gives two dashes. The result is cut at 60 characters, and an empty name stays empty.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Org/My.Repo:x y", "org-my-repo-x-y"},
      {"owner/repo", "owner-repo"},
      {"a_b@c", "a_b-c"},
      {"test/fixture+stderr-2", "test-fixture-stderr-2"},
      {"org/r\xc3\xa9po", "org-r--po"},
      {std::string(100, 'A'), std::string(60, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.out) << c.in;
}

// A name that fits in 63 characters is the plain one; a longer one keeps a readable beginning and a hash of the
// whole name, so that long names alike at the start still differ.
TEST(RunName, FitsTheEnginesLimitAndKeepsLongNamesApart) {
  // The two names share their first 70 characters, more than any run name can hold, so after
  // shortening only the hash can tell them apart.
  const std::string long1 = std::string(70, 'a') + "/one";
  const std::string long2 = std::string(70, 'a') + "/two";
  // The arithmetic behind the cases: the prefix "renovate-" has 9 characters and the timestamp
  // with its dash 11, which leaves 43 for the name. At 44 the name is cut to 34 and followed by a
  // dash and 8 hash digits: 9 + 34 + 9 + 11 = 63. The discovery prefix has 19 characters, so there
  // 24 remain. The hash is taken from the name as given, before it is sanitised.
  struct Case {
    std::string prefix;
    std::string name;
    std::string out;
  } cases[] = {
      {"renovate-", "Org/My.Repo", "renovate-org-my-repo-1767225600"},
      // 63 characters exactly: unchanged.
      {"renovate-", std::string(43, 'b'), "renovate-" + std::string(43, 'b') + "-1767225600"},
      {"renovate-", std::string(44, 'b'), "renovate-" + std::string(34, 'b') + "-" + Sha256Hex(std::string(44, 'b')).substr(0, 8) + "-1767225600"},
      {"renovate-", long1, "renovate-" + std::string(34, 'a') + "-" + Sha256Hex(long1).substr(0, 8) + "-1767225600"},
      {"renovate-discovery-", "My Job", "renovate-discovery-my-job-1767225600"},
      {"renovate-discovery-", long1, "renovate-discovery-" + std::string(24, 'a') + "-" + Sha256Hex(long1).substr(0, 8) + "-1767225600"},
  };
  for (const auto& c : cases) {
    const std::string got = runName(c.prefix, c.name, 1767225600);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_LE(got.size(), 63u);
  }
  // The same timestamp is used for both names, so the difference can come only from the hash part.
  EXPECT_NE(runName("renovate-", long1, 1767225600), runName("renovate-", long2, 1767225600));

  // Another name for a taken one: the salt at its end, within the limit however long the name was.
  EXPECT_EQ(distinctRunName("renovate-org-app-1767225600", "a579"), "renovate-org-app-1767225600-a579");
  // This name already fills all 63 characters, which is the hard case for adding a salt.
  const std::string longest = runName("renovate-", long1, 1767225600);
  const std::string other = distinctRunName(longest, "a579");
  // The dash and the four salt characters need 5 places, so the name is cut to 58. What is lost is
  // the end of the timestamp: "-1767225600" shrinks to "-17672" before "-a579" follows. The salt
  // itself is never shortened.
  EXPECT_EQ(other, longest.substr(0, 58) + "-a579");
  EXPECT_LE(other.size(), 63u);
}

TEST(New, FillsInDefaults) {
  TempStore store;
  // With the scripted client the executor can be built and its settings read without a running
  // Engine. The store is passed by reference and is declared first so that it outlives the
  // executor.
  auto exec = Executor::NewWithClient(Settings{}, std::make_shared<ScriptedDockerClient>(), *store);
  const auto& s = ExecutorPeer(*exec).settings();
  EXPECT_EQ(s.image, "renovate/renovate:latest");
  EXPECT_EQ(s.network, "bridge");
  EXPECT_EQ(s.cacheVolume, "renovate-cache");
  EXPECT_EQ(s.containerbaseCacheVolume, "renovate-containerbase-cache");
  EXPECT_EQ(s.parallelism, 2);
  EXPECT_EQ(s.jobTimeout, 30min);
  EXPECT_EQ(s.gracePeriod, 5min);
  EXPECT_EQ(s.imagePullPolicy, "if-not-present");
  EXPECT_EQ(s.imageCacheTTL, 0s);
  EXPECT_EQ(s.failureMinRuntime, 30s);
  // The default volume names have to reach the container binds as well, each with its fixed path
  // inside the container.
  EXPECT_THAT(ExecutorPeer(*exec).hostBinds(),
              ElementsAre("renovate-cache:/tmp/renovate", "renovate-containerbase-cache:/tmp/containerbase/cache"));

  // Negative values count as unset for the parallelism and the job timeout, which fall back to
  // their defaults. The cache TTL is the exception and is kept as it was given.
  Settings negative{.parallelism = -3, .jobTimeout = -1s, .gracePeriod = -1s, .imageCacheTTL = -5s, .failureMinRuntime = -1s};
  auto other = Executor::NewWithClient(negative, std::make_shared<ScriptedDockerClient>(), *store);
  EXPECT_EQ(ExecutorPeer(*other).settings().parallelism, 2);
  EXPECT_EQ(ExecutorPeer(*other).settings().jobTimeout, 30min);
  EXPECT_EQ(ExecutorPeer(*other).settings().imageCacheTTL, -5s) << "kept as given";

  // Unlike NewWithClient, this factory returns a result that may hold an error, so success is
  // asserted before the double dereference below.
  auto fromEnv = Executor::New(Settings{.image = "x:1"}, *store);
  ASSERT_TRUE(fromEnv) << fromEnv.error().Text();
  EXPECT_EQ(ExecutorPeer(**fromEnv).settings().image, "x:1");
}

TEST(ClassifyOutcome, ByExitCodeAndRunTime) {
  TempStore store;
  auto exec = Executor::NewWithClient(Settings{}, std::make_shared<ScriptedDockerClient>(), *store);
  // The limit is the default failureMinRuntime of 30 s, and it is exclusive for rapid failures:
  // 29999 ms is rapid, while exactly 30 s is slow. Exit code 0 is a success whatever the run time,
  // even at 0 s. The value of a nonzero code does not matter, so 137 is judged by its duration
  // like 1.
  struct Case {
    int code;
    Duration d;
    std::string outcome;
  } cases[] = {{0, 10s, "success"},      {0, 0s, "success"},          {1, 20s, "rapid_failure"},
               {1, 0s, "rapid_failure"}, {1, 30s, "slow_failure"},    {137, 45min, "slow_failure"},
               {1, 29999ms, "rapid_failure"}};
  for (const auto& c : cases) EXPECT_EQ(ExecutorPeer(*exec).classifyOutcome(c.code, c.d).str(), c.outcome) << c.code << " " << c.d.count();
}

// Builds one frame of Docker's multiplexed log stream: byte 0 is the stream (1 for standard
// output, 2 for standard error), bytes 1 to 3 are zero, and bytes 4 to 7 hold the payload length
// in big-endian order. A payload of 8 bytes is therefore announced as 0, 0, 0, 8.
std::string frame(char stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = stream;
  auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

TEST(GetContainerLogs, KeepsStandardOutputOfMultiplexedStreamsOnly) {
  // The raw bytes decide alone whether the log is taken apart. In the cut-off case the header
  // announces 10 bytes but only 4 follow, so the text is returned unchanged, and so is one whose
  // first header announces zero bytes. The strings with embedded zero bytes carry an explicit
  // length of 11, as a plain literal would end at the first zero.
  struct Case {
    std::string name, raw, want;
    bool multiplexed;
  } cases[] = {
      {"stdout and stderr frames", frame(1, "{\"a\":1}\n") + frame(2, "warn\n") + frame(1, "{\"b\":2}\n"),
       "{\"a\":1}\n{\"b\":2}\n", true},
      {"only stderr frames", frame(2, "warn\n") + frame(2, "more\n"), "", true},
      {"first header announces more than follows", frame(1, "0123456789").substr(0, 12),
       frame(1, "0123456789").substr(0, 12), false},
      {"plain text", "{\"level\":30}\n", "{\"level\":30}\n", false},
      {"short", "\x01\x00\x00", "\x01\x00\x00", false},
      {"zero length header", std::string("\x01\0\0\0\0\0\0\0abc", 11), std::string("\x01\0\0\0\0\0\0\0abc", 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDockerMultiplexed(c.raw), c.multiplexed);
    TempStore store;
    auto client = std::make_shared<ScriptedDockerClient>();
    client->logs = [&](const Context&, std::string_view, const docker::LogsOptions& o) -> Result<std::unique_ptr<ReadCloser>> {
      // Both streams are requested in one call, so dropping standard error is left to the
      // executor. Following would keep the call open for as long as the container runs, and
      // timestamps would put text in front of each line.
      EXPECT_TRUE(o.Stdout && o.Stderr && !o.Follow && !o.Timestamps);
      return std::make_unique<StringReader>(c.raw);
    };
    auto exec = Executor::NewWithClient(Settings{}, client, *store);
    auto got = ExecutorPeer(*exec).getContainerLogs(Context::Background(), "abc");
    // An ASSERT leaves the whole test function, so the remaining cases do not run after a failure
    // here. The EXPECT checks let the loop go on.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Exit handling of containers that do not look like an ordinary finished run.
TEST(HandleContainerExit, OddContainers) {
  // One exited container, described by what inspection and logs return, followed by what must be
  // left in the reporter, the project row, the stored log and the history. The executor never
  // started these containers itself, so all it knows about them comes from the labels.
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::int64_t exitCode;
    std::string logs;
    bool reported;
    std::string outcome;
    std::optional<std::string> status;  // the stored status afterwards
    // Absent means that the row must have no duration at all, which is different from a duration
    // of zero.
    std::optional<std::string> duration;  // a pattern
    bool logStored;
    std::optional<std::int64_t> historyMs;  // the run time the history keeps
    bool history = true;                    // a history row is written
  };
  // The executor's clock stands still, so the run time is exact however busy the machine is.
  testing::ManualClock clock;
  // The label is written with the same frozen clock the executor reads, so the run time comes out
  // as exactly 45 minutes: "45m0s" in the project row and 45 * 60 * 1000 = 2700000 ms in the
  // history.
  const std::string startedLongAgo = FormatRFC3339(clock.Now() - 45min);
  // A start label that is missing or cannot be parsed leaves the duration unknown, but the run
  // still has to be classified. It is treated as having taken no time, so a failure becomes a
  // rapid one. An empty log is not stored, which is why the cases with "" expect no log even
  // though the run itself is recorded.
  std::vector<Case> cases = {
      {"no start label: no duration, failure is rapid",
       {{"brasklet/type", "executor"}, {"brasklet/project", "o/p"}, {"brasklet/job-name", "default"}},
       1, "{\"level\":30,\"msg\":\"x\"}\n", true, "rapid_failure", "failed", std::nullopt, true, std::nullopt},
      {"start label that does not parse",
       {{"brasklet/type", "executor"}, {"brasklet/project", "o/p"}, {"brasklet/job-name", "default"},
        {"brasklet/started-at", "yesterday"}},
       0, "", true, "success", "completed", std::nullopt, false, std::nullopt},
      {"long failed run",
       {{"brasklet/type", "executor"}, {"brasklet/project", "o/p"}, {"brasklet/job-name", "default"},
        {"brasklet/started-at", startedLongAgo}},
       137, "", true, "slow_failure", "failed", "45m0s", false, 45 * 60 * 1000},
      {"discovery container: nothing happens",
       {{"brasklet/type", "discovery"}, {"brasklet/job-name", "default"}}, 0, "x\n", false, "", "scheduled",
       std::nullopt, false, std::nullopt, false},
      {"empty job label: reported, nothing recorded",
       {{"brasklet/type", "executor"}, {"brasklet/project", "o/p"}, {"brasklet/job-name", ""}}, 0, "x\n", true,
       "success", "scheduled", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    Context ctx = Context::Background();
    auto job = (*store).GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    // Creates the project row in the "scheduled" state. Cases in which nothing may be recorded
    // expect to find exactly that state afterwards.
    ASSERT_TRUE((*store).ReconcileProjects(ctx, *job, {"o/p"}));
    auto client = std::make_shared<ScriptedDockerClient>();
    client->inspect = [&](const Context&, std::string_view id) -> Result<docker::ContainerInfo> {
      docker::ContainerInfo info;
      info.ID = std::string(id);
      info.Labels = c.labels;
      info.State = docker::ContainerState{.Status = "exited", .ExitCode = c.exitCode};
      return info;
    };
    client->logs = [&](const Context&, std::string_view, const docker::LogsOptions&) -> Result<std::unique_ptr<ReadCloser>> {
      return std::make_unique<StringReader>(c.logs);
    };
    auto sink = std::make_shared<MemoryLogSink>();
    auto exec = Executor::NewWithClient(Settings{}, client, *store, Logger(sink, LogLevel::Debug), clock);
    RecordingReporter reporter;
    exec->SetReporter(&reporter);
    exec->SetRecorder(&reporter);

    // The handler runs to its end on this thread, so the results can be checked straight away
    // without polling.
    ExecutorPeer(*exec).handleContainerExit(ctx, "c0ffee");

    auto reports = reporter.Reports();
    if (c.reported) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].project, "o/p");
      // Nothing in the labels or in the executor's memory names a source for these runs, and such
      // a run is reported as "cron".
      EXPECT_EQ(reports[0].source, "cron");
      EXPECT_EQ(reports[0].outcome, c.outcome);
      EXPECT_EQ(reports[0].exitCode, c.exitCode);
      ASSERT_EQ(reporter.Observed().size(), 1u);
      EXPECT_EQ(reporter.Observed()[0].outcome, c.outcome);
    } else {
      EXPECT_TRUE(reports.empty());
      // The sink records from debug level up, so even a debug line would make this fail.
      EXPECT_TRUE(sink->Lines().empty()) << "a discovery container's exit logs nothing";
    }
    auto rows = (*store).GetProjectsForRenovateJob(ctx, {"default"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Status.str(), *c.status);
    // The presence of the value is asserted before it is read: a mismatch here would otherwise
    // lead to dereferencing an empty optional below.
    ASSERT_EQ((*rows)[0].Duration.has_value(), c.duration.has_value());
    if (c.duration) {
      EXPECT_THAT(*(*rows)[0].Duration, ::testing::MatchesRegex(*c.duration));
    }
    auto stored = (*store).StreamLogsForProject(ctx, {"default"}, "o/p");
    // The lookup succeeds only if a log was stored for the project, so its truth value is what the
    // case compares.
    EXPECT_EQ(static_cast<bool>(stored), c.logStored);
    EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);

    auto runs = (*store).GetProjectHistory(ctx, {"default"}, "o/p", 10, 0);
    ASSERT_TRUE(runs);
    if (!c.history) {
      EXPECT_TRUE(runs->empty());
      // Without a history row there is nothing for front() to return, so the remaining checks are
      // skipped.
      continue;
    }
    ASSERT_EQ(runs->size(), 1u);
    const auto& run = runs->front();
    EXPECT_EQ(run.ContainerID, "c0ffee");
    EXPECT_EQ(run.Status.str(), *c.status);
    EXPECT_EQ(run.Outcome, c.outcome);
    EXPECT_EQ(run.ExitCode, c.exitCode);
    EXPECT_EQ(run.DurationMs, c.historyMs);
    EXPECT_EQ(FormatRFC3339(run.FinishedAt), FormatRFC3339(clock.Now()));
    // The start time is worked out backwards from the finish time and the duration. When the
    // duration is unknown, start and finish are the same moment.
    EXPECT_EQ(FormatRFC3339(run.StartedAt),
              FormatRFC3339(clock.Now() - std::chrono::milliseconds(c.historyMs.value_or(0))));
    // The size counts bytes. These logs are short enough for the snippet to hold the entire text.
    EXPECT_EQ(run.LogSize, c.logStored ? static_cast<std::int64_t>(c.logs.size()) : 0);
    EXPECT_EQ(run.LogSnippet, c.logStored ? c.logs : "");
  }
}

TEST(HandleContainerExit, FailedInspectionFreesTheSlotAndLeavesTheStatus) {
  TempStore store;
  Context ctx = Context::Background();
  auto job = (*store).GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  ASSERT_TRUE((*store).ReconcileProjects(ctx, *job, {"o/p"}));
  auto client = std::make_shared<ScriptedDockerClient>();
  // Keeps the create request so that the container's name, command, user, network and labels can
  // be checked after the dispatch.
  docker::ContainerCreateRequest made;
  client->create = [&](const Context&, const docker::ContainerCreateRequest& r) -> Result<docker::ContainerCreateResult> {
    made = r;
    return docker::ContainerCreateResult{.ID = "c1", .Warnings = {}};
  };
  client->start = [](const Context&, std::string_view) -> Status { return {}; };
  client->inspect = [&](const Context&, std::string_view) -> Result<docker::ContainerInfo> {
    return Fail(Error("engine down"));
  };
  auto sink = std::make_shared<MemoryLogSink>();
  // The "never" policy keeps the dispatch away from image calls, which this client has not been
  // given answers for.
  auto exec = Executor::NewWithClient(Settings{.imagePullPolicy = "never"}, client, *store, Logger(sink, LogLevel::Debug));
  ASSERT_TRUE(ExecutorPeer(*exec).dispatchProject(ctx, *job, "o/p"));
  // Confirms that the project holds a slot before the exit is handled. Without this, the zero
  // count further down could be true for the wrong reason.
  EXPECT_EQ(exec->GetRunningContainerID("o/p"), std::make_pair(std::string("c1"), true));
  // This executor uses the real clock, so the time in the name and in the start label can be
  // matched only by pattern.
  EXPECT_THAT(made.Name, ::testing::MatchesRegex("renovate-o-p-[0-9]+"));
  EXPECT_THAT(made.Cmd, ElementsAre("renovate", "o/p"));
  EXPECT_EQ(made.User, "12021:0");
  EXPECT_EQ(made.NetworkMode, "bridge");
  EXPECT_EQ(made.Labels.at("brasklet/type"), "executor");
  EXPECT_EQ(made.Labels.at("brasklet/project"), "o/p");
  EXPECT_EQ(made.Labels.at("brasklet/job-name"), "default");
  EXPECT_THAT(made.Labels.at("brasklet/started-at"), ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));

  ExecutorPeer(*exec).handleContainerExit(ctx, "c1");
  ASSERT_EQ(testing::LinesWithMsg(*sink, "failed to inspect container").size(), 1u);
  // With the inspection failed there are no labels to name the project, so the slot must be
  // released by container ID alone. Otherwise it would stay taken and reduce the parallelism for
  // good.
  EXPECT_EQ(ExecutorPeer(*exec).runningCount(), 0u);
  auto rows = (*store).GetProjectsForRenovateJob(ctx, {"default"});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Status.str(), "running") << "the status is left as it was";
}

// The exit handling of a container whose slot belongs to a newer run, or that comes at shutdown.
TEST(HandleContainerExit, LeavesWhatItDoesNotOwn) {
  // In both cases project o/p is running in container c1 when the exit arrives, and afterwards the
  // slot, the stored status and the reporter must look as if nothing had happened.
  struct Case {
    std::string name;
    std::string exited;     // the container whose exit is handled
    bool cancelledContext;  // the handler comes after shutdown began
    bool engineFails;       // inspections other than the first fail
  } cases[] = {
      {"failed inspection of an old container of the project", "c0ld", false, true},
      {"the run's own container at shutdown", "c1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    Context ctx = Context::Background();
    auto job = (*store).GetRenovateJob(ctx, "default");
    ASSERT_TRUE(job);
    ASSERT_TRUE((*store).ReconcileProjects(ctx, *job, {"o/p"}));
    auto client = std::make_shared<ScriptedDockerClient>();
    client->create = [](const Context&, const docker::ContainerCreateRequest&) -> Result<docker::ContainerCreateResult> {
      return docker::ContainerCreateResult{.ID = "c1", .Warnings = {}};
    };
    client->start = [](const Context&, std::string_view) -> Status { return {}; };
    int inspections = 0;
    client->inspect = [&](const Context& ictx, std::string_view id) -> Result<docker::ContainerInfo> {
      // As the Engine client does: an ended context fails the call.
      if (auto err = ictx.Err()) return Fail(*err);
      // The first inspection answers for any ID with the labels of o/p, so the old container c0ld
      // looks like a run of the project that c1 is occupying. Each later inspection fails when the
      // case asks for it, which leaves the handler without a clear answer about who owns the slot.
      if (++inspections > 1 && c.engineFails) return Fail(Error("engine down"));
      docker::ContainerInfo info;
      info.ID = std::string(id);
      info.Labels = {{"brasklet/type", "executor"}, {"brasklet/project", "o/p"}, {"brasklet/job-name", "default"}};
      info.State = docker::ContainerState{.Status = "exited", .ExitCode = 0};
      return info;
    };
    auto sink = std::make_shared<MemoryLogSink>();
    auto exec = Executor::NewWithClient(Settings{.imagePullPolicy = "never"}, client, *store,
                                              Logger(sink, LogLevel::Debug));
    RecordingReporter reporter;
    exec->SetReporter(&reporter);
    ASSERT_TRUE(ExecutorPeer(*exec).dispatchProject(ctx, *job, "o/p"));

    // Cancelling affects only the derived context. The original one stays alive and is still used
    // below to read the store.
    auto [ended, cancel] = Context::WithCancel(ctx);
    if (c.cancelledContext) cancel();
    ExecutorPeer(*exec).handleContainerExit(c.cancelledContext ? ended : ctx, c.exited);

    EXPECT_EQ(exec->GetRunningContainerID("o/p"), std::make_pair(std::string("c1"), true)) << "the run keeps its slot";
    auto rows = (*store).GetProjectsForRenovateJob(ctx, {"default"});
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].Status.str(), "running");
    EXPECT_TRUE(reporter.Reports().empty());
    if (c.cancelledContext) {
      // The count also shows that the dispatch itself inspects nothing, so in the other case the
      // first inspection belongs to the exit handler.
      EXPECT_EQ(inspections, 0) << "nothing is attempted with an ended context";
      EXPECT_TRUE(testing::LinesWithMsg(*sink, "failed to inspect container").empty());
    }
  }
}

// Collects what is written to it, or refuses it. A refused write leaves the collected text as it
// was, and the flag can be changed between writes.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    if (failing) return Fail(Error("reader gone"));
    out += data;
    return {};
  }
  std::string out;
  bool failing = false;
};

TEST(StderrJSONWrapper, TurnsStandardErrorLinesIntoJSONLines) {
  // The half second is there to show that fractions survive in the output, where they appear as
  // "30.5Z".
  const Time now = *ParseRFC3339("2026-03-01T10:20:30.5Z");
  // The input is cut into separate writes because the wrapper works on lines and not on writes. A
  // line that is already valid JSON passes through without its surrounding white space; other text
  // is wrapped as a level 60 message. In the split case "half a " and "line" join into one
  // message, while "rest without end" stays in the buffer and must not appear.
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"plain text", {"npm WARN deprecated <x> & y\n"},
       R"({"level":60,"msg":"[stderr] npm WARN deprecated \u003cx\u003e \u0026 y","time":"2026-03-01T10:20:30.5Z"})"
       "\n"},
      {"JSON object passes trimmed", {"  {\"level\":50,\"msg\":\"boom\"}  \r\n"}, "{\"level\":50,\"msg\":\"boom\"}\n"},
      {"bare number is JSON", {"42\n"}, "42\n"},
      {"blank lines vanish", {"\n   \n\t\n"}, ""},
      {"line split over writes", {"half a ", "line\nrest without end"},
       R"({"level":60,"msg":"[stderr] half a line","time":"2026-03-01T10:20:30.5Z"})"
       "\n"},
      {"quotes and control characters are escaped", {"say \"hi\"\tnow\n"},
       R"({"level":60,"msg":"[stderr] say \"hi\"\tnow","time":"2026-03-01T10:20:30.5Z"})"
       "\n"},
  };
  testing::ManualClock clock(now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    // A new wrapper for each case, since an unfinished line would otherwise run into the next
    // case.
    stderrJSONWrapper w(out, clock);
    for (const auto& piece : c.writes) {
      auto n = w.Write(piece);
      ASSERT_TRUE(n);
      // The count returned is that of the input bytes taken in, not of the longer JSON written
      // out. A held-back or blank line counts in full as well.
      EXPECT_EQ(*n, piece.size());
    }
    EXPECT_EQ(out.out, c.want);
    std::istringstream lines(out.out);
    // Whatever the input was, each output line has to parse on its own, because the readers of the
    // log take it line by line.
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(StderrJSONWrapper, WritesAPieceWithoutLineEndOnceItReachesTheCap) {
  testing::ManualClock clock(*ParseRFC3339("2026-03-01T10:20:30Z"));
  StringWriter out;
  stderrJSONWrapper w(out, clock);
  // Two of these pieces must add up to the cap exactly, which requires kMaxPending to be even.
  // With an odd value they would fall one byte short and the second write would still be held
  // back.
  const std::string half(stderrJSONWrapper::kMaxPending / 2, 'x');
  ASSERT_TRUE(w.Write(half));
  EXPECT_EQ(out.out, "") << "below the cap the piece waits for its line end";
  ASSERT_TRUE(w.Write(half));
  std::istringstream lines(out.out);
  std::vector<nlohmann::json> written;
  for (std::string line; std::getline(lines, line);) written.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(written.size(), 1u) << "the capped piece is one line";
  // The cap applies to the text from the container. The prefix and the JSON around it come on top,
  // so the written line is longer than kMaxPending.
  EXPECT_EQ(written[0]["msg"], "[stderr] " + half + half);
  EXPECT_EQ(written[0]["level"], 60);

  // Only the collected output is emptied here. The wrapper keeps its state, so the exact match
  // below shows that none of the flushed piece is left in its buffer.
  out.out.clear();
  ASSERT_TRUE(w.Write("tail\n"));
  EXPECT_EQ(out.out, R"({"level":60,"msg":"[stderr] tail","time":"2026-03-01T10:20:30Z"})" "\n")
      << "the buffer starts afresh";
}

TEST(StderrJSONWrapper, ReturnsTheWritersError) {
  StringWriter out;
  out.failing = true;
  stderrJSONWrapper w(out);
  // The complete line is passed on during this call, so the error of the writer behind the wrapper
  // comes back from the same Write and not from a later one.
  auto n = w.Write("text\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "reader gone");
  // The writer is still set to fail. The call succeeds only because a piece without a line end
  // stays in the buffer and nothing is passed on.
  EXPECT_TRUE(w.Write("no line end yet")) << "nothing to write, nothing fails";
}

TEST(PipeTest, CarriesBytesThenTheWritersEndOrError) {
  // The capacity of 4 is smaller than the 11 bytes sent, so one thread could not both write and
  // read here: the write would wait for a reader that never comes.
  Pipe pipe(4);
  std::jthread writer([&] {
    EXPECT_TRUE(pipe.Write("hello world"));  // more than the capacity: blocks until read
    // The error is set after the write has gone through, and it must not overtake the data: the
    // reader gets all the bytes first and the error only then.
    pipe.CloseWrite(Error("demux failed"));
  });
  std::string got;
  // Smaller than the pipe's capacity, so a single read cannot empty a full pipe and the text has
  // to be put together from several pieces.
  char buf[3];
  for (;;) {
    auto n = pipe.Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      EXPECT_EQ(n.error().Text(), "demux failed");
      break;
    }
    // A read of zero bytes would mean a normal end of the stream. The writer closes with an error,
    // so that must not happen, and without this check the loop could go round without progress.
    ASSERT_NE(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");

  // The pipe is declared before the thread, so at the end of the test the thread is joined first
  // and never touches a destroyed pipe.
  Pipe closed(4);
  std::jthread blocked([&] { EXPECT_FALSE(closed.Write("more than four")); });
  // Gives the writer time to fill the pipe and block, so that closing the read end normally meets
  // a waiting writer. It is a pause and not a guarantee.
  std::this_thread::sleep_for(50ms);
  closed.CloseRead();  // unblocks the writer
}

// Imitates a pull whose connection breaks halfway: the first read delivers a progress line, and
// the next one fails. The pull has therefore begun successfully, and the error appears only while
// the stream is being drained.
class FailingStream final : public ReadCloser {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    if (sent) return Fail(Error("unexpected EOF"));
    sent = true;
    std::string_view line = "{\"status\":\"Pulling\"}\n";
    // Copies no more than the buffer holds. The rest of the line would be dropped, as the next
    // read already fails.
    line.copy(buf.data(), std::min(buf.size(), line.size()));
    return std::min(buf.size(), line.size());
  }
  void Close() override { closed = true; }
  bool sent = false;
  bool closed = false;
};

// Remembers which references were marked as checked, in order and with repetitions, and ignores
// the time.
class RecordingCache final : public cacheUpdater {
 public:
  void markImageChecked(std::string_view reference, Time) override { marked.emplace_back(reference); }
  std::vector<std::string> marked;
};

class OnePuller final : public imagePuller {
 public:
  // Must be set before the first pull, because calling an empty std::function throws. It may be
  // replaced between calls to change the answer.
  std::function<Result<std::unique_ptr<ReadCloser>>()> next;
  Result<std::unique_ptr<ReadCloser>> ImagePull(const Context&, std::string_view) override { return next(); }
};

TEST(RefreshImage, ErrorsAndCacheMarks) {
  TempStore store;
  auto client = std::make_shared<ScriptedDockerClient>();
  int contacts = 0;
  // Counts calls to the client of any kind, which is how the test can tell that a cancelled
  // refresh does not reach the Engine at all.
  client->onAnyCall = [&] { ++contacts; };
  auto exec = Executor::NewWithClient(Settings{.image = "img:1"}, client, *store);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = exec->RefreshImage(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Context::ErrCanceled()));
  EXPECT_EQ(contacts, 0);

  OnePuller puller;
  RecordingCache cache;
  puller.next = [] { return Fail(Error("connection refused")); };
  // The two failures are worded differently on purpose: "refresh image" when the pull cannot
  // begin, and "drain image pull" when it breaks while its output is read. Both name the image and
  // keep the original cause at the end.
  auto refused = ExecutorPeer(*exec).refreshImageWith(Context::Background(), puller, cache, "img:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refresh image img:1: connection refused");

  puller.next = [] { return std::unique_ptr<ReadCloser>(std::make_unique<FailingStream>()); };
  auto broken = ExecutorPeer(*exec).refreshImageWith(Context::Background(), puller, cache, "img:1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "drain image pull img:1: unexpected EOF");
  // Neither failure may mark the image as checked, or a broken pull would count as a fresh one
  // until the cache expires.
  EXPECT_TRUE(cache.marked.empty());

  puller.next = [] { return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>("{}\n{}\n")); };
  EXPECT_TRUE(ExecutorPeer(*exec).refreshImageWith(Context::Background(), puller, cache, "img:1"));
  // The mark is set only after the stream has been read to its end without an error, and exactly
  // once.
  EXPECT_THAT(cache.marked, ElementsAre("img:1"));
}

TEST(RefreshImage, PullsUnlessThePolicyIsNever) {
  // A refresh differs from the pull before a run: "if-not-present" and the empty policy, which
  // stands for it, pull here as well, without asking whether the image exists. Only "never" holds
  // the refresh back, and it still counts as a success.
  struct Case {
    std::string policy;
    int wantPulls;
  } cases[] = {{"always", 1}, {"if-not-present", 1}, {"", 1}, {"never", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    TempStore store;
    auto client = std::make_shared<ScriptedDockerClient>();
    int pulls = 0;
    client->imagePull = [&](const Context&, std::string_view) -> Result<std::unique_ptr<ReadCloser>> {
      ++pulls;
      return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>("{}\n"));
    };
    int contacts = 0;
    client->onAnyCall = [&] { ++contacts; };
    auto exec = Executor::NewWithClient(Settings{.image = "img:1", .imagePullPolicy = c.policy}, client, *store);
    auto refreshed = exec->RefreshImage(Context::Background());
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
    EXPECT_EQ(pulls, c.wantPulls);
    // Having as many contacts as pulls rules out other calls, such as an inspection before the
    // pull.
    EXPECT_EQ(contacts, c.wantPulls);
  }
}

TEST(LocalDigest, TellsMissingImagesFromEngineFailures) {
  // An empty digest and an error are two different answers. Empty means that the Engine replied
  // but has no digest for this repository; an error means that the Engine could not be asked.
  struct Case {
    std::string name;
    Result<docker::ImageInfo> inspect;
    std::optional<std::string> digest;  // nullopt: an error
  };
  auto digests = [](std::vector<std::string> repoDigests) {
    return docker::ImageInfo{.ID = "i", .RepoTags = {}, .RepoDigests = std::move(repoDigests)};
  };
  // An image built on this machine has a tag but no repository digest, because it did not come
  // from a registry.
  docker::ImageInfo local{.ID = "i", .RepoTags = {"img:1"}, .RepoDigests = {}};
  std::vector<Case> cases = {
      {"the configured repository's digest", digests({"img@sha256:abc"}), "sha256:abc"},
      {"the matching entry, not the first", digests({"127.0.0.1:5000/img@sha256:abc", "img@sha256:def"}), "sha256:def"},
      {"docker.io and library/ written out", digests({"other@sha256:abc", "docker.io/library/img@sha256:def"}), "sha256:def"},
      {"a registry host that only names the image", digests({"127.0.0.1:5000/img@sha256:abc"}), ""},
      {"built locally", local, ""},
      {"entry without at sign", digests({"sha256:xyz"}), ""},
      {"missing image", Fail(Error::Wrap("no such image", docker::ErrNotFound())), ""},
      {"engine failure", Fail(Error("engine down")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    auto client = std::make_shared<ScriptedDockerClient>();
    client->imageInspect = [&](const Context&, std::string_view) { return c.inspect; };
    auto exec = Executor::NewWithClient(Settings{.image = "img:1"}, client, *store);
    auto got = exec->LocalDigest(Context::Background());
    if (c.digest) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.digest);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "inspect local image img:1: engine down");
    }
  }
}

TEST(LocalDigest, RepositoriesCompareInTheirFullForm) {
  // The tag and the digest are dropped and the registry is written out. The first part is a
  // registry only if it contains a dot or a port or is "localhost"; otherwise docker.io is put in
  // front, and a name of one part also gets "library/". The colon in "localhost:5000" belongs to
  // the port and must not be taken for the start of a tag.
  const std::pair<std::string, std::string> cases[] = {
      {"renovate/renovate:41", "docker.io/renovate/renovate"},
      {"docker.io/renovate/renovate", "docker.io/renovate/renovate"},
      {"index.docker.io/renovate/renovate:latest", "docker.io/renovate/renovate"},
      {"nginx", "docker.io/library/nginx"},
      {"docker.io/nginx:1@sha256:abc", "docker.io/library/nginx"},
      {"ghcr.io/renovatebot/renovate:41.1.0-full", "ghcr.io/renovatebot/renovate"},
      {"localhost:5000/team/app:1.2", "localhost:5000/team/app"},
      {"localhost/app", "localhost/app"},
      {"127.0.0.1:5000/r", "127.0.0.1:5000/r"},
  };
  for (const auto& [reference, want] : cases) EXPECT_EQ(normalisedRepository(reference), want) << reference;
}

TEST(PullImage, FollowsThePolicy) {
  // "always" pulls without inspecting, and "never" does neither. Every other value, an unknown one
  // included, follows "if-not-present": it inspects first and pulls only if the image is missing.
  // A failed pull is an error even when the image is present, as the last case shows.
  struct Case {
    std::string policy;
    bool present;
    bool pullFails;
    int wantInspects, wantPulls;
    bool ok;
  } cases[] = {
      {"never", false, false, 0, 0, true},          {"always", true, false, 0, 1, true},
      {"if-not-present", true, false, 1, 0, true},  {"if-not-present", false, false, 1, 1, true},
      {"something-else", false, false, 1, 1, true}, {"always", true, true, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    TempStore store;
    auto client = std::make_shared<ScriptedDockerClient>();
    int inspects = 0, pulls = 0;
    client->imageInspect = [&](const Context&, std::string_view) -> Result<docker::ImageInfo> {
      ++inspects;
      if (c.present) return docker::ImageInfo{};
      return Fail(docker::ErrNotFound());
    };
    client->imagePull = [&](const Context&, std::string_view) -> Result<std::unique_ptr<ReadCloser>> {
      ++pulls;
      if (c.pullFails) return Fail(Error("denied"));
      return std::unique_ptr<ReadCloser>(std::make_unique<StringReader>("{}"));
    };
    auto exec = Executor::NewWithClient(Settings{.image = "img:1", .imagePullPolicy = c.policy}, client, *store);
    auto pulled = ExecutorPeer(*exec).pullImage(Context::Background());
    EXPECT_EQ(static_cast<bool>(pulled), c.ok);
    if (!pulled) {
      EXPECT_EQ(pulled.error().Text(), "pull image img:1: denied");
    }
    EXPECT_EQ(inspects, c.wantInspects);
    EXPECT_EQ(pulls, c.wantPulls);
  }
}

// A die event for each of the given containers, then nothing until the subscription's context ends. Its
// destruction is announced: the listener has let go of it.
class DieEvents final : public docker::EventStream {
 public:
  // The promise is held by reference and has to outlive the stream. The destructor fulfils it, and
  // a promise can be fulfilled only once, so each promise serves a single stream.
  DieEvents(Context ctx, std::vector<std::string> ids, std::promise<void>& gone)
      : ctx_(std::move(ctx)), ids_(std::move(ids)), gone_(gone) {}
  ~DieEvents() override { gone_.set_value(); }
  Result<docker::Event> Next() override {
    if (next_ < ids_.size()) return docker::Event{.Type = "container", .Action = "die", .ActorID = ids_[next_++]};
    // Once the list is used up the stream blocks here instead of ending, since an ended stream
    // would look like a lost connection to the listener. After the wait the context has ended, so
    // Err() holds a value and can be dereferenced.
    ctx_.Wait();
    return Fail(*ctx_.Err());
  }
  void Close() override {}

 private:
  Context ctx_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
  std::promise<void>& gone_;
};

// Stop while every exit handler is busy and more exits wait for one: the waiting exits are never handled, and
// the handlers under way give up once they see the end of their context. Nothing is reported, stored or
// removed for any of them: the next start finds the containers and finishes each exit whole.
TEST(ExitHandlers, AtShutdownWaitingExitsAreDroppedAndHandlersUnderWayStop) {
  TempStore store;
  Context ctx = Context::Background();
  auto job = (*store).GetRenovateJob(ctx, "default");
  ASSERT_TRUE(job);
  constexpr std::size_t kHandlers = 8;  // max(2 x parallelism, 8) at parallelism 1
  std::vector<std::string> projects, ids;
  // Twelve exits for eight handlers leave four waiting. Project and container share their number,
  // which lets the inspection below work out the project from the ID: "c3" belongs to "o/p3".
  for (std::size_t i = 0; i < kHandlers + 4; ++i) {
    projects.push_back("o/p" + std::to_string(i));
    ids.push_back("c" + std::to_string(i));
  }
  ASSERT_TRUE((*store).ReconcileProjects(ctx, *job, projects));
  statestore::RenovateStatusUpdate running;
  running.Status = records::ProjectState::Running;
  // Every project starts as running, so an exit that was handled by mistake would show up as a
  // changed status at the end.
  for (const auto& p : projects) ASSERT_TRUE((*store).UpdateProjectStatus(ctx, p, {"default"}, running));

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inspected;  // guarded by mu
  bool released = false;            // guarded by mu
  int logsRead = 0;                 // guarded by mu
  int removed = 0;                  // guarded by mu
  std::promise<void> listenerGone;
  auto client = std::make_shared<ScriptedDockerClient>();
  client->events = [&](const Context& ectx, const docker::Filters&) -> Result<std::unique_ptr<docker::EventStream>> {
    return std::make_unique<DieEvents>(ectx, ids, listenerGone);
  };
  // Holds each handler inside its inspection until the test lets go. It pays no attention to its
  // context and later returns a complete, valid answer, so the handlers have to notice the
  // shutdown themselves and cannot rely on a failed call.
  client->inspect = [&](const Context&, std::string_view id) -> Result<docker::ContainerInfo> {
    std::unique_lock lock(mu);
    inspected.insert(std::string(id));
    // Wakes the test thread, which waits on the same condition variable for all the handlers to
    // arrive.
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    docker::ContainerInfo info;
    info.ID = std::string(id);
    info.Labels = {{"brasklet/type", "executor"},
                   {"brasklet/project", "o/p" + std::string(id.substr(1))},
                   {"brasklet/job-name", "default"}};
    info.State = docker::ContainerState{.Status = "exited", .ExitCode = 1};
    return info;
  };
  client->logs = [&](const Context&, std::string_view, const docker::LogsOptions&) -> Result<std::unique_ptr<ReadCloser>> {
    std::lock_guard lock(mu);
    ++logsRead;
    return std::make_unique<StringReader>("{\"level\":30,\"msg\":\"x\"}\n");
  };
  client->remove = [&](const Context&, std::string_view, const docker::RemoveOptions&) -> Status {
    std::lock_guard lock(mu);
    ++removed;
    return {};
  };
  auto sink = std::make_shared<MemoryLogSink>();
  auto exec = Executor::NewWithClient(Settings{.parallelism = 1, .imagePullPolicy = "never"}, client, *store,
                                            Logger(sink, LogLevel::Debug));
  RecordingReporter reporter;
  exec->SetReporter(&reporter);
  exec->SetRecorder(&reporter);
  ASSERT_TRUE(exec->Start(ctx));
  {
    std::unique_lock lock(mu);
    // The number can be neither exceeded nor missed while waiting, since a handler that has
    // arrived stays blocked and cannot take a second exit.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inspected.size() == kHandlers; }))
        << "every handler takes one exit";
  }

  // Runs on a thread of its own because the handlers are still held in their inspections. If Stop
  // waited for them on this thread, the release below would never be reached.
  std::jthread stopping([&] { exec->Stop(); });
  listenerGone.get_future().wait();  // the stop has reached the listener, and with it every handler's context
  {
    std::lock_guard lock(mu);
    // The release must come after the listener is gone. Any earlier, the handlers could carry on
    // with a live context, finish their exits in the normal way and even pick up the waiting ones.
    released = true;
  }
  cv.notify_all();
  // The checks are made only after Stop has returned, so that no handler is still at work while
  // the results are read.
  stopping.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(inspected.size(), kHandlers) << "the exits still waiting for a handler were never handled";
  EXPECT_EQ(logsRead, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(reporter.Reports().empty());
  EXPECT_TRUE(reporter.Observed().empty());
  auto rows = (*store).GetProjectsForRenovateJob(ctx, {"default"});
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_EQ(row.Status.str(), "running") << row.Name;
  // Giving up because of the shutdown is not a fault, so none of these lines may appear: neither
  // the two about failed inspections nor the one that announces a handled exit.
  EXPECT_TRUE(testing::LinesWithMsg(*sink, "cannot inspect exited container").empty());
  EXPECT_TRUE(testing::LinesWithMsg(*sink, "failed to inspect container").empty());
  EXPECT_TRUE(testing::LinesWithMsg(*sink, "container exited").empty());
}

TEST(Stop, WithoutContainersOnlyClosesTheClient) {
  TempStore store;
  auto client = std::make_shared<ScriptedDockerClient>();
  auto sink = std::make_shared<MemoryLogSink>();
  auto exec = Executor::NewWithClient(Settings{}, client, *store, Logger(sink, LogLevel::Debug));
  EXPECT_TRUE(exec->Stop());
  EXPECT_TRUE(client->closed);
  // An idle stop is silent even at debug level.
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_TRUE(exec->Stop()) << "a second Stop does nothing";
}

TEST(StopContainer, WithoutAnEntryNamesTheProject) {
  TempStore store;
  auto exec = Executor::NewWithClient(Settings{}, std::make_shared<ScriptedDockerClient>(), *store);
  // Nothing was dispatched, so the executor has no entry for the project. The answer must be an
  // error that names it, not a success, or a caller would believe that something had been stopped.
  auto stopped = exec->StopContainer(Context::Background(), "org/repo");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "no running container for project org/repo");
}

TEST(ErrDiscoveryRunningTest, IsOneValueComparedByIdentity) {
  // Wrapping adds text in front but keeps the original error as the cause, so Is still finds it.
  // An error made separately with the very same text does not match, so callers have to compare
  // with Is and not by message.
  Error wrapped = Error::Wrap("dispatch", ErrDiscoveryRunning());
  EXPECT_TRUE(Is(wrapped, ErrDiscoveryRunning()));
  EXPECT_FALSE(Is(Error("discovery is already running for this job"), ErrDiscoveryRunning()));
  EXPECT_EQ(ErrDiscoveryRunning().Text(), "discovery is already running for this job");
}

}  // namespace
}  // namespace brasklet::executor
