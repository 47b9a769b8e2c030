/*
 * Exercises the metrics recorder from the outside: each test builds its own recorder, drives it
 * with recording calls, renders the whole exposition as text and looks up exact series in that
 * text. Several tests also pipe the text through promtool, so the format is judged by Prometheus
 * itself as well as by string matching. Tests share no recorder, which is why counters can be
 * compared with exact numbers. The expected series strings depend on the label order of the
 * rendered text, so a change in that order breaks lookups even when the values are right.
 */
#include "metrics/Recorder.h"
#include "metrics/ProcessCollector.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Time.h"

namespace brasklet::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The mode string goes straight to Recorder::New, without ParseProjectLabelMode in between, so
// callers must pass a spelling that New itself accepts.
std::unique_ptr<Recorder> newRecorder(std::string_view mode = "all") {
  auto rec = Recorder::New(ProjectLabelMode(std::string(mode)));
  if (!rec) ADD_FAILURE() << rec.error().Text();
  return std::move(*rec);
}

// A failed render is reported as a test failure but yields an empty string, so later comparisons
// made through an optional fail as absent series and the test carries on.
std::string render(const Recorder& rec) {
  auto text = rec.Render();
  if (!text) ADD_FAILURE() << text.error().Text();
  return text.value_or("");
}

// The value of the sample written exactly as `series` (name and label set), or nullopt when absent.
std::optional<double> sample(const std::string& text, std::string_view series) {
  // Comment lines start with '#', so HELP and TYPE text can't be mistaken for a sample.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the prefix is what makes the match exact. Looking up "renovate_queue_depth"
    // skips a longer metric name and also a labelled series, where the next character would be '_'
    // or '{'. The size test comes first so that indexing one past the prefix stays in range.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // Absence is kept apart from zero, because a series that was never written and one that reads 0
  // mean different things in these tests.
  return std::nullopt;
}

// Every sample line of one metric family (name followed by '{' or ' ').
std::vector<std::string> seriesOf(const std::string& text, std::string_view name) {
  // Results keep the order of the exposition, and duplicates are kept too, so a size check also
  // notices a series that was written twice.
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        (line[name.size()] == '{' || line[name.size()] == ' ')) {
      // Cuts at the last space, not the first, because a label value may itself contain spaces.
      // What remains is the name and label set without the value.
      out.push_back(line.substr(0, line.rfind(' ')));
    }
  }
  return out;
}

// The status stays -1 when the tool couldn't be started or didn't exit normally, so it can't be
// confused with a successful exit of 0.
struct PromtoolResult {
  int status = -1;
  std::string output;
};

// Runs the real Prometheus parser and linter over the exposition.
PromtoolResult promtoolCheck(const std::string& text) {
  // Must be a writable array, since mkstemp replaces the six X characters in place and the
  // resulting name is used below for the command and the unlink.
  char path[] = "/tmp/brasklet-metrics-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take only part of the data, so the loop drops what was accepted and offers the
    // rest. An error or a zero result ends it.
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
  PromtoolResult result;
  // Standard error is merged into the pipe so that complaints printed there land in the output as
  // well, where the caller requires silence.
  std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    // pclose waits for the shell and returns a wait status, not an exit code, hence the unpacking
    // on the next line.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unlink(path);
  return result;
}

// Demands both a zero exit and no output at all, so a remark from the linter fails the test as
// well. The exposition is printed only with a status failure, to make the rejected line findable.
void expectPromtoolAccepts(const std::string& text) {
  PromtoolResult r = promtoolCheck(text);
  EXPECT_EQ(r.status, 0) << r.output << "\n--- exposition ---\n" << text;
  EXPECT_EQ(r.output, "");
}

TEST(ProjectLabelMode, ParsesTheThreeModesExactly) {
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  // The empty string is a valid input and selects "all". Matching is case sensitive and doesn't
  // trim, so "ALL" and " off" are rejected like an unknown word.
  for (const Case& c : std::vector<Case>{{"", "all"},
                                         {"all", "all"},
                                         {"breaker", "breaker"},
                                         {"off", "off"},
                                         {"ALL", ""},
                                         {"Breaker", ""},
                                         {" off", ""},
                                         {"none", ""}}) {
    auto mode = ParseProjectLabelMode(c.text);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // parsing failed.
      ASSERT_FALSE(mode.has_value()) << c.text;
      EXPECT_EQ(mode.error().Text(),
                "metrics: unknown project label mode \"" + c.text + "\" (valid: all, breaker, off)");
    } else {
      ASSERT_TRUE(mode.has_value()) << c.text;
      EXPECT_EQ(mode->str(), c.want);
    }
  }
}

// The recorder checks the mode on its own, apart from the parser. An empty mode is stored as
// ModeAll, so Mode() doesn't hand back the empty string, and the error text here has no list of
// valid modes.
TEST(RecorderNew, EmptyModeIsAllAndUnknownModeIsAnError) {
  auto rec = Recorder::New(ProjectLabelMode(""));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)->Mode(), ModeAll);

  auto bad = Recorder::New(ProjectLabelMode("Off"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "metrics: unknown project label mode \"Off\"");
}

TEST(RecorderExposition, FreshRecorderShowsPlainMetricsAtZeroAndNoEmptyVectors) {
  auto rec = newRecorder();
  std::string text = render(*rec);
  struct Plain {
    const char* name;
    const char* type;
    const char* help;
  };
  // Metrics without labels must appear with value 0 before anything is recorded. HELP, TYPE and
  // sample are matched as one block, which also fixes their order and adjacency.
  for (const Plain& p : {Plain{"renovate_projects_scheduled", "gauge", "Current count of Scheduled projects."},
                         Plain{"renovate_projects_running", "gauge", "Current count of Running projects."},
                         Plain{"renovate_rapid_failures_total", "counter",
                               "Total rapid failures observed (feeds the breaker window)."},
                         Plain{"renovate_circuit_breaker_open", "gauge", "1 if circuit breaker is open, 0 if closed."},
                         Plain{"renovate_queue_depth", "gauge", "Current webhook replay queue depth."}}) {
    EXPECT_THAT(text, HasSubstr(fmt::format("# HELP {} {}\n# TYPE {} {}\n{} 0\n", p.name, p.help, p.name, p.type,
                                            p.name)));
  }
  // Labelled families have no series yet, so even their HELP and TYPE lines must be missing. The
  // substring check covers those lines too, and the list includes families whose series come only
  // from a refresh.
  for (const char* vector :
       {"renovate_container_starts_total", "renovate_container_exits_total", "renovate_container_duration_seconds",
        "renovate_discovery_repos", "renovate_discovery_last_duration_seconds",
        "renovate_circuit_breaker_transitions_total", "renovate_project_backoff_seconds",
        "renovate_project_consecutive_failures", "renovate_dispatch_total", "brasklet_supervise_ticks_total",
        "brasklet_supervise_errors_total", "brasklet_image_update_available", "http_request_duration_seconds",
        "renovate_projects_stale", "renovate_projects_never_succeeded"}) {
    EXPECT_THAT(text, Not(HasSubstr(vector)));
  }
  expectPromtoolAccepts(text);
}

TEST(RecorderExposition, ProcessAndRuntimeMetricsDescribeThisProcess) {
  auto rec = newRecorder();
  std::string before = render(*rec);
  // The three descriptors are opened between two renders of the same recorder. A descriptor that
  // reading the figures itself holds open would count in both renders, so the difference is
  // exactly 3.
  int fds[3];
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string after = render(*rec);
  for (int fd : fds) close(fd);

  EXPECT_THAT(before, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_EQ(*sample(after, "process_open_fds"), *sample(before, "process_open_fds") + 3);
  EXPECT_GT(*sample(before, "process_max_fds"), 0);
  EXPECT_GT(*sample(before, "process_resident_memory_bytes"), 1024 * 1024);
  EXPECT_GE(*sample(before, "process_virtual_memory_bytes"), *sample(before, "process_resident_memory_bytes"));
  EXPECT_GE(*sample(before, "process_cpu_seconds_total"), 0);
  double now = std::chrono::duration<double>(Now().time_since_epoch()).count();
  double started = *sample(before, "process_start_time_seconds");
  // One second of slack allows for a start time that is derived from coarser clock readings than
  // Now().
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);  // a test binary started within the hour
  EXPECT_GE(*sample(before, "brasklet_runtime_threads"), 1);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, which the C library's statistics do not see.
  std::vector<std::string> keep(1000, std::string(1000, 'x'));
  EXPECT_GT(*sample(render(*rec), "brasklet_runtime_heap_inuse_bytes"), 1000 * 1000);
#endif
}

// Records one of everything for project "org/repo" and checks which series carry the project label.
struct ModeCase {
  const char* mode;
  // The order matters: the test reads entry 4 as the backoff gauge and entry 5 as the consecutive
  // failure gauge. The other entries are only checked for presence.
  std::vector<std::string> want;
  // GoogleTest finds this by argument lookup and prints the mode in failure messages in place of
  // the raw bytes of the struct.
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }
};

class RecorderModes : public ::testing::TestWithParam<ModeCase> {};

// The same calls run in each mode and only the expected label sets differ. In "breaker" mode the
// exits, backoff and failure series keep the project while starts, durations and dispatches lose
// it; in "off" none of the six carries it.
TEST_P(RecorderModes, ProjectLabelFollowsTheMode) {
  auto rec = newRecorder(GetParam().mode);
  rec->RecordContainerStart("org/repo", "renovate", "default");
  rec->RecordContainerExit("org/repo", "renovate", "default", "rapid_failure");
  // The caller gives just project and outcome. The expected series shows that the job "renovate"
  // and type "executor" labels are filled in by the recorder.
  rec->ObserveContainerDuration("org/repo", "success", 2s);
  rec->RecordDispatch("org/repo", "skipped_breaker_open");
  rec->SetProjectBackoff("org/repo", 42.5);
  rec->SetConsecutiveFailures("org/repo", 3);
  std::string text = render(*rec);
  for (const std::string& series : GetParam().want) {
    EXPECT_TRUE(sample(text, series).has_value()) << series << "\n" << text;
  }
  // Values are compared as well as presence, so two gauges swapped inside the recorder would be
  // noticed: 42.5 and 3 can't be mistaken for each other.
  EXPECT_EQ(*sample(text, GetParam().want[4]), 42.5);
  EXPECT_EQ(*sample(text, GetParam().want[5]), 3);
  expectPromtoolAccepts(text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderModes,
    ::testing::Values(
        ModeCase{"all",
                 {R"(renovate_container_starts_total{job="default",project="org/repo",type="renovate"})",
                  R"(renovate_container_exits_total{job="default",outcome="rapid_failure",project="org/repo",type="renovate"})",
                  R"(renovate_container_duration_seconds_count{job="renovate",outcome="success",project="org/repo",type="executor"})",
                  R"(renovate_dispatch_total{project="org/repo",result="skipped_breaker_open"})",
                  R"(renovate_project_backoff_seconds{project="org/repo"})",
                  R"(renovate_project_consecutive_failures{project="org/repo"})"}},
        ModeCase{"breaker",
                 {R"(renovate_container_starts_total{job="default",type="renovate"})",
                  R"(renovate_container_exits_total{job="default",outcome="rapid_failure",project="org/repo",type="renovate"})",
                  R"(renovate_container_duration_seconds_count{job="renovate",outcome="success",type="executor"})",
                  R"(renovate_dispatch_total{result="skipped_breaker_open"})",
                  R"(renovate_project_backoff_seconds{project="org/repo"})",
                  R"(renovate_project_consecutive_failures{project="org/repo"})"}},
        ModeCase{"off",
                 {R"(renovate_container_starts_total{job="default",type="renovate"})",
                  R"(renovate_container_exits_total{job="default",outcome="rapid_failure",type="renovate"})",
                  R"(renovate_container_duration_seconds_count{job="renovate",outcome="success",type="executor"})",
                  R"(renovate_dispatch_total{result="skipped_breaker_open"})", "renovate_project_backoff_seconds",
                  "renovate_project_consecutive_failures"}}),
    [](const auto& info) { return std::string(info.param.mode); });

// Without the project label, different projects write to one series. For a gauge the last write
// wins, so 10 then 20 reads 20, while a counter adds up, so one dispatch each for "a" and "b"
// reads 2.
TEST(RecorderModesOff, ProjectsShareTheOneUnlabelledSeries) {
  auto rec = newRecorder("off");
  rec->SetProjectBackoff("a", 10);
  rec->SetProjectBackoff("b", 20);
  rec->RecordDispatch("a", "dispatched");
  rec->RecordDispatch("b", "dispatched");
  std::string text = render(*rec);
  EXPECT_EQ(seriesOf(text, "renovate_project_backoff_seconds"),
            std::vector<std::string>{"renovate_project_backoff_seconds"});
  EXPECT_EQ(*sample(text, "renovate_project_backoff_seconds"), 20);
  EXPECT_EQ(*sample(text, R"(renovate_dispatch_total{result="dispatched"})"), 2);
}

TEST(RecorderHistogram, LongRunLandsInInfBucketOnly) {
  auto rec = newRecorder("off");
  rec->ObserveContainerDuration("p", "slow_failure", 45s);
  rec->ObserveContainerDuration("p", "slow_failure", 300ms);
  std::string text = render(*rec);
  std::string labels = R"(job="renovate",outcome="slow_failure",type="executor")";
  const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"};
  // Buckets are cumulative. The 0.3 s run exceeds 0.25 and is first counted at 0.5, then in each
  // larger bucket; the 45 s run is above the highest finite bound of 10 and adds only to +Inf,
  // which therefore reads 2.
  std::vector<double> want = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    std::string series = "renovate_container_duration_seconds_bucket{" + labels + ",le=\"" + bounds[i] + "\"}";
    // Comparing the optional itself lets a missing bucket fail as a mismatch, with no need to read
    // a value that isn't there.
    EXPECT_EQ(sample(text, series), want[i]) << series;
  }
  EXPECT_EQ(seriesOf(text, "renovate_container_duration_seconds_bucket").size(), 12u);
  EXPECT_EQ(*sample(text, "renovate_container_duration_seconds_count{" + labels + "}"), 2);
  // Compared with a tolerance of a few units in the last place, since 45 + 0.3 isn't exact in
  // binary floating point.
  EXPECT_DOUBLE_EQ(*sample(text, "renovate_container_duration_seconds_sum{" + labels + "}"), 45.3);
}

TEST(RecorderGauges, BreakerStateIsOneOnlyForOpen) {
  auto rec = newRecorder();
  // Each value that should give 0 comes right after "open", so the gauge has to be actively reset
  // from 1 and can't pass by having been 0 already. "OPEN" and the empty string count as not open.
  for (auto [state, want] : std::vector<std::pair<std::string, double>>{
           {"open", 1}, {"closed", 0}, {"open", 1}, {"OPEN", 0}, {"open", 1}, {"", 0}}) {
    rec->SetBreakerState(state);
    EXPECT_EQ(*sample(render(*rec), "renovate_circuit_breaker_open"), want) << state;
  }
}

TEST(RecorderGauges, EveryOperationReachesItsMetric) {
  auto rec = newRecorder();
  rec->RecordBreakerTransition("open");
  rec->RecordBreakerTransition("open");
  rec->RecordRapidFailure();
  rec->RecordDiscovery("default", 1500ms);
  rec->SetDiscoveryRepos("default", 17);
  rec->SetProjectsScheduled(4);
  rec->SetProjectsRunning(2);
  rec->SetQueueDepth(9);
  // One reference stays true and the other goes from true to false. The second must remain as a
  // series reading 0, not vanish, so the two outcomes can be told apart.
  rec->SetImageUpdateAvailable("ghcr.io/renovatebot/renovate:39", true);
  rec->SetImageUpdateAvailable("other:1", true);
  rec->SetImageUpdateAvailable("other:1", false);
  // Calls go through the supervise::Metrics base, which proves that the recorder can be handed to
  // code that knows only that interface.
  supervise::Metrics& loops = *rec;
  loops.IncTick("image-refresher");
  loops.IncTick("image-refresher");
  loops.IncError("image-refresher", "network");
  rec->ObserveContainerDuration("p", "success", 1s);

  std::string text = render(*rec);
  std::vector<std::pair<std::string, double>> want = {
      {R"(renovate_circuit_breaker_transitions_total{to="open"})", 2},
      {"renovate_rapid_failures_total", 1},
      {R"(renovate_discovery_last_duration_seconds{job="default"})", 1.5},
      {R"(renovate_discovery_repos{job="default"})", 17},
      {"renovate_projects_scheduled", 4},
      {"renovate_projects_running", 2},
      {"renovate_queue_depth", 9},
      {R"(brasklet_image_update_available{ref="ghcr.io/renovatebot/renovate:39"})", 1},
      {R"(brasklet_image_update_available{ref="other:1"})", 0},
      {R"(brasklet_supervise_ticks_total{loop="image-refresher"})", 2},
      {R"(brasklet_supervise_errors_total{kind="network",loop="image-refresher"})", 1},
      {R"(renovate_container_duration_seconds_count{job="renovate",outcome="success",project="p",type="executor"})", 1},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(sample(text, series), value) << series;
  EXPECT_THAT(text, HasSubstr("# HELP brasklet_supervise_errors_total Per-loop error count by classification.\n"
                              "# TYPE brasklet_supervise_errors_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# HELP renovate_discovery_last_duration_seconds Last discovery run duration in seconds.\n"
                              "# TYPE renovate_discovery_last_duration_seconds gauge\n"));
  expectPromtoolAccepts(text);
}

TEST(RecorderExposition, OutsideLabelValuesAreEscapedAndKeptValidUTF8) {
  auto rec = newRecorder();
  // Quote, backslash and newline each need an escape in the text format. A raw newline would split
  // the sample over two lines, and the lookup below, which works line by line, would not find it.
  rec->SetProjectBackoff("org/\"quoted\"\\back\nline", 1);
  // The bytes ff, c0 and af can't form valid UTF-8 here, and each is replaced separately by U+FFFD
  // (ef bf bd), giving three replacements. The valid three-byte sequence at the end must pass
  // unchanged.
  rec->SetConsecutiveFailures("bad\xff\xc0\xafutf8/\xe2\x82\xac", 2);
  std::string text = render(*rec);
  EXPECT_TRUE(sample(text, R"(renovate_project_backoff_seconds{project="org/\"quoted\"\\back\nline"})").has_value())
      << text;
  EXPECT_TRUE(sample(text, "renovate_project_consecutive_failures{project=\"bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                           "utf8/\xe2\x82\xac\"}")
                  .has_value())
      << text;
  expectPromtoolAccepts(text);
}

// A response writer that remembers what reached it.
class RecordingWriter final : public HttpResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // The views are copied into strings, so the record stays valid after the caller's buffers are
    // gone.
    headers.emplace_back(std::string(name), std::string(value));
  }
  // Keeps each call instead of just the latest, which lets a test see repeated statuses and their
  // order.
  void WriteHeader(int status) override { statuses.push_back(status); }
  Status Write(std::string_view data) override {
    body.append(data);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<int> statuses;
  std::string body;
};

TEST(RecorderHandler, ServesTheExpositionWithItsContentType) {
  auto rec = newRecorder();
  rec->SetQueueDepth(3);
  RecordingWriter w;
  // The handler is called directly with an in-memory writer, so no server or socket is involved.
  rec->Handler()(HttpRequest{"GET", "/metrics"}, w);
  EXPECT_EQ(w.statuses, std::vector<int>{200});
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, "Content-Type");
  EXPECT_EQ(w.headers[0].second, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sample(w.body, "renovate_queue_depth"), 3);
  expectPromtoolAccepts(w.body);
}

TEST(RecorderWrapHandler, ObservesRouteMethodAndTheFirstStatus) {
  auto rec = newRecorder();
  // Before a request has been observed the family must be absent, which makes the exact series
  // counts at the end meaningful.
  EXPECT_THAT(render(*rec), Not(HasSubstr("http_request_duration_seconds")));

  // Writes a body without setting a status. The observation must then carry code 200, the implicit
  // status of such a response.
  HttpHandler bodyOnly = rec->WrapHandler("/api/jobs", [](const HttpRequest&, HttpResponseWriter& w) {
    w.SetHeader("X-Test", "1");
    (void)w.Write("hello");
  });
  // The route is given as a pattern, and the label must hold that pattern, not the requested path.
  // Otherwise each log name would create a histogram of its own.
  HttpHandler twoStatuses = rec->WrapHandler("/api/logs/{name}", [](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteHeader(404);
    w.WriteHeader(500);
    (void)w.Write("missing");
  });
  // A handler that touches the writer in no way still counts as one request with code 200.
  HttpHandler nothing = rec->WrapHandler("/healthz", [](const HttpRequest&, HttpResponseWriter&) {});

  RecordingWriter w1;
  // Both calls share one writer, so the body and the header record show two responses after one
  // another.
  bodyOnly(HttpRequest{"GET", "/api/jobs"}, w1);
  bodyOnly(HttpRequest{"GET", "/api/jobs"}, w1);
  EXPECT_EQ(w1.body, "hellohello");
  ASSERT_EQ(w1.headers.size(), 2u);
  EXPECT_EQ(w1.headers[0].first, "X-Test");
  RecordingWriter w2;
  twoStatuses(HttpRequest{"POST", "/api/logs/org/repo"}, w2);
  EXPECT_EQ(w2.statuses, (std::vector<int>{404, 500}));  // both passed on, the first one counted
  RecordingWriter w3;
  nothing(HttpRequest{"HEAD", "/healthz"}, w3);

  std::string text = render(*rec);
  EXPECT_THAT(text, HasSubstr("# HELP http_request_duration_seconds HTTP handler request duration in seconds.\n"
                              "# TYPE http_request_duration_seconds histogram\n"));
  EXPECT_EQ(sample(text, R"(http_request_duration_seconds_count{code="200",method="GET",route="/api/jobs"})"), 2);
  EXPECT_EQ(sample(text, R"(http_request_duration_seconds_count{code="404",method="POST",route="/api/logs/{name}"})"),
            1);
  EXPECT_EQ(sample(text, R"(http_request_duration_seconds_count{code="200",method="HEAD",route="/healthz"})"), 1);
  EXPECT_EQ(seriesOf(text, "http_request_duration_seconds_count").size(), 3u);
  // Three label sets with 12 buckets each, 11 finite bounds plus +Inf, give 36 lines.
  EXPECT_EQ(seriesOf(text, "http_request_duration_seconds_bucket").size(), 36u);
  expectPromtoolAccepts(text);
}

// Many tasks record and scrape at once; under a thread sanitizer this checks the recorder adds no races.
TEST(RecorderConcurrency, ParallelRecordingAndScrapingCountsEverything) {
  auto rec = newRecorder("all");
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Ten projects in rotation, so the threads keep meeting on the same series. Each thread
          // hits each project 300 / 10 = 30 times, which makes 120 dispatches for "p3" over four
          // threads.
          std::string project = "p" + std::to_string(i % 10);
          rec->IncTick("loop");
          rec->ObserveContainerDuration(project, "success", 1s);
          rec->RecordDispatch(project, "dispatched");
          // Which thread writes last is undefined, so the final gauge value isn't checked. The
          // call is here for the contention.
          rec->SetProjectBackoff(project, t);
          // Renders at rounds 0, 50, up to 250, six per thread, so scrapes overlap with the
          // creation of new series and with updates.
          if (i % 50 == 0) (void)rec->Render();
        }
      });
    }
  }
  // The threads were joined when the vector left its scope, so this render sees all 1200 ticks.
  std::string text = render(*rec);
  EXPECT_EQ(*sample(text, R"(brasklet_supervise_ticks_total{loop="loop"})"), kThreads * kRounds);
  EXPECT_EQ(*sample(text, R"(renovate_dispatch_total{project="p3",result="dispatched"})"), kThreads * kRounds / 10);
  EXPECT_EQ(seriesOf(text, "renovate_container_duration_seconds_count").size(), 10u);
  expectPromtoolAccepts(text);
}

// The first reading of the heap figures may come from several scrapes at once. A child process starts with this
// process's allocator state, so in a build that brings its own malloc (the sanitizer builds) each child makes
// the very first reading; that is where glibc sets up its allocator and where concurrent first calls crashed.
TEST(ProcessCollectorConcurrency, FirstScrapesAtOnceEachSucceed) {
  constexpr int kChildren = 40;
  constexpr int kThreads = 8;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built after the fork, so each child starts with a collector that hasn't been read yet.
      ProcessCollector collector;
      std::atomic<bool> go{false};
      std::atomic<int> failures{0};
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            // Spins until released so that the threads are all running before the first Collect.
            // Starting the work directly would let early threads finish before later ones exist,
            // and the calls would hardly overlap.
            while (!go.load()) {
            }
            if (!collector.Collect()) ++failures;
          });
        }
        // Set only once the last thread has been created. The end of this scope then joins them,
        // so the failure count is final when it is read.
        go = true;
      }
      ::_exit(failures.load() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal doesn't count as exited, so a crash in the collector fails here
    // just like a reported failure. The children run one at a time, each waited for before the
    // next fork.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c << " ended with status " << status;
  }
}

// The stale counts carry the job alone, whatever the project label mode, and a job that is gone loses its
// series at the next refresh.
TEST(RecorderGauges, StaleCountsFollowTheJobsOfEachRefresh) {
  for (const char* mode : {"all", "off"}) {
    SCOPED_TRACE(mode);
    auto rec = newRecorder(mode);
    // Each entry holds the job, its stale count and its never succeeded count. A job with zero in
    // both still gets its series.
    rec->SetStaleProjects({{"default", 3, 1}, {"nightly", 0, 0}});
    std::string text = render(*rec);
    EXPECT_EQ(sample(text, "renovate_projects_stale{job=\"default\"}"), 3);
    EXPECT_EQ(sample(text, "renovate_projects_never_succeeded{job=\"default\"}"), 1);
    EXPECT_EQ(sample(text, "renovate_projects_stale{job=\"nightly\"}"), 0);
    expectPromtoolAccepts(text);

    // "nightly" is left out of this refresh, so its series must be dropped. Left in place, the old
    // value would go on describing a job that no longer exists.
    rec->SetStaleProjects({{"default", 2, 0}});
    text = render(*rec);
    EXPECT_EQ(sample(text, "renovate_projects_stale{job=\"default\"}"), 2);
    EXPECT_EQ(sample(text, "renovate_projects_never_succeeded{job=\"default\"}"), 0);
    EXPECT_EQ(seriesOf(text, "renovate_projects_stale"), std::vector<std::string>{"renovate_projects_stale{job=\"default\"}"});
    EXPECT_EQ(seriesOf(text, "renovate_projects_never_succeeded").size(), 1u);
  }
}

// The queue gauges follow each count of the store (a class no longer waiting goes back to 0) and the wait
// histogram counts each start in its class.
TEST(RecorderGauges, DispatchQueueFollowsEachCountAndWaitsLandInTheirClass) {
  auto rec = newRecorder("all");
  // A fixed instant, passed in as the current time, makes the waits exact: 20 minutes gives 1200
  // seconds and 3 hours gives 10800.
  const Time now = Time(std::chrono::seconds(1'750'000'000));
  rec->SetDispatchQueue({{"default", records::QueueClass::OnDemand, 2, now - std::chrono::minutes(20)},
                         {"default", records::QueueClass::Routine, 1500, now - std::chrono::hours(3)}},
                        now);
  // A wait of 3 s lies above the bound 1 and below the bound 5, so the first bucket stays at 0 and
  // the second reads 1.
  rec->ObserveQueueWait(records::QueueClass::OnDemand, std::chrono::seconds(3));
  std::string text = render(*rec);
  EXPECT_EQ(sample(text, "renovate_queue_waiting_projects{class=\"on_demand\",job=\"default\"}"), 2);
  EXPECT_EQ(sample(text, "renovate_queue_waiting_projects{class=\"routine\",job=\"default\"}"), 1500);
  EXPECT_EQ(sample(text, "renovate_queue_oldest_wait_seconds{class=\"on_demand\",job=\"default\"}"), 1200);
  EXPECT_EQ(sample(text, "renovate_queue_oldest_wait_seconds{class=\"routine\",job=\"default\"}"), 10800);
  EXPECT_EQ(sample(text, "renovate_queue_wait_seconds_bucket{class=\"on_demand\",le=\"1\"}"), 0);
  EXPECT_EQ(sample(text, "renovate_queue_wait_seconds_bucket{class=\"on_demand\",le=\"5\"}"), 1);
  expectPromtoolAccepts(text);

  // Only the routine class is passed this time. The on-demand series must stay and read 0 for both
  // count and oldest wait, unlike the stale counts, where a missing job loses its series.
  rec->SetDispatchQueue({{"default", records::QueueClass::Routine, 1499, now - std::chrono::hours(3)}}, now);
  text = render(*rec);
  EXPECT_EQ(sample(text, "renovate_queue_waiting_projects{class=\"on_demand\",job=\"default\"}"), 0);
  EXPECT_EQ(sample(text, "renovate_queue_oldest_wait_seconds{class=\"on_demand\",job=\"default\"}"), 0);
  EXPECT_EQ(sample(text, "renovate_queue_waiting_projects{class=\"routine\",job=\"default\"}"), 1499);
}

}  // namespace
}  // namespace brasklet::metrics
