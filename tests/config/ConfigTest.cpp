/*
 * Pins down how Load turns environment variables into a Config and into the per-name texts that
 * GetValue returns, and which configs Validate accepts. The environment is shared by the whole
 * process, so the fixture clears the settings and puts back the two required ones before a test
 * runs. A test then changes variables, loads, and compares the record and, where a text is
 * expected, the table. The two can differ: a list is split in the record and stays as written in
 * the table. Validate works on a Config that the test alters directly, without loading again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "config/Config.h"

namespace brasklet::config {
namespace {

using namespace std::chrono;

// Besides being cleared by the fixture, these names are walked by the defaults test, which wants a
// non-empty GetValue text for them. A name added here therefore needs a default that is not empty,
// or an exclusion in that loop.
const char* const kAllNames[] = {
    "BRASKLET_SQLITE_PATH", "BRASKLET_IMAGE", "BRASKLET_CACHE_VOLUME", "BRASKLET_CONTAINERBASE_CACHE_VOLUME",
    "BRASKLET_CONTAINER_NETWORK", "BRASKLET_IMAGE_PULL_POLICY", "BRASKLET_PARALLELISM", "BRASKLET_JOB_TIMEOUT",
    "BRASKLET_SHUTDOWN_GRACE_PERIOD", "RENOVATE_PLATFORM", "BRASKLET_PLATFORM_ENDPOINT", "RENOVATE_TOKEN",
    "BRASKLET_CRON_SCHEDULE", "BRASKLET_CRON_SKIP_DISCOVERY", "BRASKLET_SERVER_PORT", "BRASKLET_WEBHOOK_ENABLED",
    "BRASKLET_OIDC_ISSUER_URL", "BRASKLET_OIDC_CLIENT_ID", "BRASKLET_OIDC_CLIENT_SECRET",
    "BRASKLET_OIDC_REDIRECT_URL", "BRASKLET_SESSION_SECRET", "BRASKLET_DISCOVERY_FILTERS",
    "BRASKLET_DISCOVER_TOPICS", "BRASKLET_SKIP_FORKS", "BRASKLET_LOG_LEVEL", "BRASKLET_MAX_REQUEST_BODY",
    "BRASKLET_IMAGE_CACHE_TTL", "BRASKLET_CHECK_UPDATE_RUNNER_IMAGE", "BRASKLET_IMAGE_UPDATE_POLL_INTERVAL",
    "BRASKLET_RAPID_FAIL_THRESHOLD", "BRASKLET_RAPID_FAIL_WINDOW", "BRASKLET_FAILURE_MIN_RUNTIME",
    "BRASKLET_BACKOFF_BASE", "BRASKLET_BACKOFF_MAX", "BRASKLET_REPLAY_QUEUE_CAP", "BRASKLET_METRICS_PROJECT_LABEL",
};

// Read into the record only, outside the value table.
const char* const kRecordOnlyNames[] = {"BRASKLET_API_TOKEN", "BRASKLET_INSTANCE", "BRASKLET_MAX_LOG_BYTES",
                                        "BRASKLET_SWARM_CONSTRAINTS", "BRASKLET_HISTORY_KEEP",
                                        "BRASKLET_WEBHOOK_SECRET", "BRASKLET_STREAM_MEMORY", "BRASKLET_BATCH_SIZE"};

// Tests share one process environment, so a variable left over from the shell or from an earlier
// test would change what Load sees. The fixture starts from unset names for that reason.
class ConfigTest : public ::testing::Test {
 protected:
  // The endpoint and the token are set last because Load fails without them. A test about another
  // setting can then load at once.
  void SetUp() override {
    for (const char* name : kAllNames) ::unsetenv(name);
    for (const char* name : kRecordOnlyNames) ::unsetenv(name);
    ::setenv("BRASKLET_PLATFORM_ENDPOINT", "https://forge.example/api/v1", 1);
    ::setenv("RENOVATE_TOKEN", "secret-token", 1);
  }
  // The endpoint and the token set by SetUp are in this list too, so they go away with the rest.
  void TearDown() override {
    for (const char* name : kAllNames) ::unsetenv(name);
  }
  // Loads where success is expected. A failure is recorded with the error's text but does not end
  // the test: the caller goes on with a default-constructed Config, so further mismatches after a
  // failed load are just a consequence of it.
  static Config mustLoad() {
    auto cfg = Load();
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Text());
    return cfg.value_or(Config{});
  }
};

// Changing a default in Load means changing it here in both forms: the typed field and, for some
// settings, the text from GetValue.
TEST_F(ConfigTest, DefaultsWithOnlyTheRequiredSettings) {
  Config c = mustLoad();
  EXPECT_EQ(c.SQLitePath, "/data/renovate.db");
  EXPECT_EQ(c.RenovateImage, "renovate/renovate:latest");
  EXPECT_EQ(c.CacheVolume, "renovate-cache");
  EXPECT_EQ(c.ContainerbaseCacheVolume, "renovate-containerbase-cache");
  // No network is configured by default, and the empty string is how the record says so.
  EXPECT_EQ(c.ContainerNetwork, "");
  EXPECT_EQ(c.ImagePullPolicy, "if-not-present");
  EXPECT_EQ(c.Parallelism, 2);
  EXPECT_EQ(c.JobTimeout, minutes(30));
  EXPECT_EQ(c.GracePeriod, minutes(5));
  EXPECT_EQ(c.Platform, "forgejo");
  EXPECT_EQ(c.CronSchedule, "0 */4 * * *");
  EXPECT_FALSE(c.CronSkipDiscovery);
  EXPECT_EQ(c.ServerPort, "8081");
  EXPECT_TRUE(c.WebhookEnabled);
  EXPECT_FALSE(c.SkipForks);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.MaxRequestBody, 2097152);
  EXPECT_EQ(c.ImageCacheTTL, hours(24));
  EXPECT_TRUE(c.CheckUpdateRunnerImage);
  EXPECT_EQ(c.ImageUpdatePollInterval, hours(24));
  EXPECT_EQ(c.RapidFailThreshold, 10);
  EXPECT_EQ(c.RapidFailWindow, minutes(5));
  EXPECT_EQ(c.FailureMinRuntime, seconds(30));
  EXPECT_EQ(c.BackoffBase, minutes(1));
  EXPECT_EQ(c.BackoffMax, hours(1));
  EXPECT_EQ(c.ReplayQueueCap, 10000);
  EXPECT_EQ(c.MetricsProjectLabel, "all");
  EXPECT_EQ(c.Instance, "");
  // Sizes are held in bytes: 64 * 1024 * 1024 is 67108864, and the stream memory below is
  // 268435456.
  EXPECT_EQ(c.MaxLogBytes, 64 * 1024 * 1024);
  EXPECT_EQ(c.StreamMemoryBytes, 256 * 1024 * 1024);
  EXPECT_EQ(c.HistoryKeep, 100);
  EXPECT_EQ(c.BatchSize, 1);

  // With no session secret in the environment, a load makes one up: 64 lower-case hex digits,
  // which is 32 bytes. The size is asserted first because the digit check alone would pass on an
  // empty string.
  ASSERT_EQ(c.SessionSecret.size(), 64u);
  EXPECT_EQ(c.SessionSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second load makes a different secret, so sessions tied to the first would not survive a
  // restart unless the variable is set.
  EXPECT_NE(mustLoad().SessionSecret, c.SessionSecret);

  // Durations do not share one text form. The poll interval is written with units, hours down to
  // seconds, while the job timeout is a plain number of seconds: 30 minutes reads "1800".
  EXPECT_EQ(GetValue("BRASKLET_IMAGE_UPDATE_POLL_INTERVAL"), "24h0m0s");
  EXPECT_EQ(GetValue("BRASKLET_JOB_TIMEOUT"), "1800");
  EXPECT_EQ(GetValue("BRASKLET_WEBHOOK_ENABLED"), "true");
  EXPECT_EQ(GetValue("BRASKLET_MAX_REQUEST_BODY"), "2097152");
  EXPECT_EQ(GetValue("BRASKLET_SESSION_SECRET"), mustLoad().SessionSecret);
  EXPECT_EQ(GetValue("BRASKLET_CONTAINER_NETWORK"), "");
  // An unknown name gives the same empty text as a known setting with an empty value, so a caller
  // cannot tell the two apart by GetValue.
  EXPECT_EQ(GetValue("NOT_A_SETTING"), "");
  for (const char* name : kAllNames) {
    // These may be empty by default and are left out. The match is on parts of names, so
    // "DISCOVER" also skips BRASKLET_CRON_SKIP_DISCOVERY along with the filters and topics.
    if (std::string_view(name) == "BRASKLET_CONTAINER_NETWORK" || std::string_view(name).find("OIDC") != std::string_view::npos ||
        std::string_view(name).find("DISCOVER") != std::string_view::npos) {
      continue;
    }
    EXPECT_FALSE(GetValue(name).empty()) << name;
  }
}

// One variable is set per case. Mostly, text that cannot be read gives the default and not an
// error: "four" and "3000000000", too large for a 32-bit int, both leave the parallelism at 2.
// Readable numbers are not always taken as they are: a batch size of 101 is capped to 100 and 0
// becomes 1, while a parallelism of -1 is kept. Blanks around numbers, flags and durations are
// dropped, but an image name keeps them.
TEST_F(ConfigTest, ValuesReadPerKind) {
  struct Case {
    const char* name;
    const char* value;
    // A function and not an expected value, because the cases look at fields of different types
    // and some look at several fields.
    std::function<void(const Config&)> check;
    // An empty string is a real expectation, unlike nullptr: the empty host list must read back as
    // "".
    const char* tableText;  // nullptr: not checked
  } cases[] = {
      {"BRASKLET_PARALLELISM", " 4 ", [](const Config& c) { EXPECT_EQ(c.Parallelism, 4); }, "4"},
      {"BRASKLET_PARALLELISM", "four", [](const Config& c) { EXPECT_EQ(c.Parallelism, 2); }, "2"},
      {"BRASKLET_PARALLELISM", "-1", [](const Config& c) { EXPECT_EQ(c.Parallelism, -1); }, "-1"},
      {"BRASKLET_PARALLELISM", "+3", [](const Config& c) { EXPECT_EQ(c.Parallelism, 3); }, "3"},
      {"BRASKLET_PARALLELISM", "3000000000", [](const Config& c) { EXPECT_EQ(c.Parallelism, 2); }, "2"},
      {"BRASKLET_JOB_TIMEOUT", "90s", [](const Config& c) { EXPECT_EQ(c.JobTimeout, seconds(1800)); }, "1800"},
      {"BRASKLET_JOB_TIMEOUT", "600", [](const Config& c) { EXPECT_EQ(c.JobTimeout, minutes(10)); }, "600"},
      {"BRASKLET_RAPID_FAIL_WINDOW", "300", [](const Config& c) { EXPECT_EQ(c.RapidFailWindow, minutes(5)); }, "5m0s"},
      {"BRASKLET_RAPID_FAIL_WINDOW", "300s", [](const Config& c) { EXPECT_EQ(c.RapidFailWindow, minutes(5)); }, "5m0s"},
      {"BRASKLET_RAPID_FAIL_WINDOW", " 1.5m ", [](const Config& c) { EXPECT_EQ(c.RapidFailWindow, seconds(90)); }, "1m30s"},
      {"BRASKLET_BACKOFF_BASE", "0", [](const Config& c) { EXPECT_EQ(c.BackoffBase, Duration::zero()); }, "0s"},
      {"BRASKLET_IMAGE", " my/image:1 ", [](const Config& c) { EXPECT_EQ(c.RenovateImage, " my/image:1 "); }, " my/image:1 "},
      {"BRASKLET_WEBHOOK_ENABLED", "yes", [](const Config& c) { EXPECT_TRUE(c.WebhookEnabled); }, "true"},
      {"BRASKLET_WEBHOOK_ENABLED", "0", [](const Config& c) { EXPECT_FALSE(c.WebhookEnabled); }, "false"},
      {"BRASKLET_SKIP_FORKS", " T ", [](const Config& c) { EXPECT_TRUE(c.SkipForks); }, "true"},
      {"BRASKLET_MAX_REQUEST_BODY", "8589934592", [](const Config& c) { EXPECT_EQ(c.MaxRequestBody, 8589934592LL); }, "8589934592"},
      {"BRASKLET_IMAGE_CACHE_TTL", "0",
       [](const Config& c) {
         // A zero lifetime is a valid setting and not a reason to fall back to 24 hours.
         EXPECT_EQ(c.ImageCacheTTL, Duration::zero());
         // The poll interval was not set, so it takes its value from the cache lifetime; the "2h"
         // case below shows the same with two hours. Zero has to pass Validate, or turning the
         // cache off would stop the start-up.
         EXPECT_EQ(c.ImageUpdatePollInterval, Duration::zero());
         EXPECT_TRUE(Validate(&c, nullptr).has_value());
       },
       "0s"},
      {"BRASKLET_IMAGE_CACHE_TTL", "2h", [](const Config& c) { EXPECT_EQ(c.ImageUpdatePollInterval, hours(2)); }, "2h0m0s"},
      {"BRASKLET_LOG_LEVEL", "", [](const Config& c) { EXPECT_EQ(c.LogLevel, "info"); }, "info"},
      {"BRASKLET_SWARM_CONSTRAINTS", " node.role==worker, ,node.labels.renovate == yes ,",
       [](const Config& c) {
         // The text is split at commas, pieces are trimmed and empty ones dropped. Blanks inside a
         // piece stay, as around the second "==".
         EXPECT_EQ(c.SwarmConstraints, (std::vector<std::string>{"node.role==worker", "node.labels.renovate == yes"}));
       },
       nullptr},
      {"BRASKLET_SWARM_CONSTRAINTS", "", [](const Config& c) { EXPECT_TRUE(c.SwarmConstraints.empty()); }, nullptr},
      {"BRASKLET_ALLOWED_HOSTS", " brasklet.example.com, ,ops.example.org ,",
       [](const Config& c) {
         // Same splitting as for the constraints, but the table text keeps the blanks and the
         // empty pieces as they were written.
         EXPECT_EQ(c.AllowedHosts, (std::vector<std::string>{"brasklet.example.com", "ops.example.org"}));
       },
       " brasklet.example.com, ,ops.example.org ,"},
      {"BRASKLET_ALLOWED_HOSTS", "", [](const Config& c) { EXPECT_TRUE(c.AllowedHosts.empty()); }, ""},
      {"BRASKLET_INSTANCE", "ci-runner-2", [](const Config& c) { EXPECT_EQ(c.Instance, "ci-runner-2"); }, nullptr},
      {"BRASKLET_MAX_LOG_BYTES", "1048576", [](const Config& c) { EXPECT_EQ(c.MaxLogBytes, 1048576); }, nullptr},
      {"BRASKLET_MAX_LOG_BYTES", "0", [](const Config& c) { EXPECT_EQ(c.MaxLogBytes, 64 * 1024 * 1024); }, nullptr},
      {"BRASKLET_MAX_LOG_BYTES", "-5", [](const Config& c) { EXPECT_EQ(c.MaxLogBytes, 64 * 1024 * 1024); }, nullptr},
      {"BRASKLET_MAX_LOG_BYTES", "64MiB", [](const Config& c) { EXPECT_EQ(c.MaxLogBytes, 64 * 1024 * 1024); }, nullptr},
      {"BRASKLET_STREAM_MEMORY", "1048576", [](const Config& c) { EXPECT_EQ(c.StreamMemoryBytes, 1048576); }, nullptr},
      {"BRASKLET_STREAM_MEMORY", "-1", [](const Config& c) { EXPECT_EQ(c.StreamMemoryBytes, 256 << 20); }, nullptr},
      {"BRASKLET_STREAM_MEMORY", "0", [](const Config& c) { EXPECT_EQ(c.StreamMemoryBytes, 256 << 20); }, nullptr},
      {"BRASKLET_STREAM_MEMORY", "lots", [](const Config& c) { EXPECT_EQ(c.StreamMemoryBytes, 256 << 20); }, nullptr},
      {"BRASKLET_BATCH_SIZE", " 8 ", [](const Config& c) { EXPECT_EQ(c.BatchSize, 8); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "100", [](const Config& c) { EXPECT_EQ(c.BatchSize, 100); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "101", [](const Config& c) { EXPECT_EQ(c.BatchSize, 100); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "3000000000", [](const Config& c) { EXPECT_EQ(c.BatchSize, 1); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "0", [](const Config& c) { EXPECT_EQ(c.BatchSize, 1); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "-4", [](const Config& c) { EXPECT_EQ(c.BatchSize, 1); }, nullptr},
      {"BRASKLET_BATCH_SIZE", "many", [](const Config& c) { EXPECT_EQ(c.BatchSize, 1); }, nullptr},
      // Read as the state store reads it: no blanks allowed, a leading '+' taken; 0 and below are the
      // store's to replace.
      {"BRASKLET_HISTORY_KEEP", "2", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 2); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", "+7", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 7); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", " 2", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 100); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", "2 ", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 100); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", "+-7", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 100); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", "ten", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, 100); }, nullptr},
      {"BRASKLET_HISTORY_KEEP", "-3", [](const Config& c) { EXPECT_EQ(c.HistoryKeep, -3); }, nullptr},
      // The store's seed keeps the store's own readings beside the record's: texts untrimmed, the parallelism
      // without blanks, the flags as written.
      {"BRASKLET_PARALLELISM", " 3",
       [](const Config& c) {
         // One text, two readings: the record trims " 3" to 3, while the store's reading does not
         // accept the leading blank and falls back to 2.
         EXPECT_EQ(c.Parallelism, 3);
         EXPECT_EQ(c.Store.Parallelism, 2);
       },
       nullptr},
      {"BRASKLET_PARALLELISM", "+5", [](const Config& c) { EXPECT_EQ(c.Store.Parallelism, 5); }, nullptr},
      {"BRASKLET_CRON_SCHEDULE", " @hourly ", [](const Config& c) { EXPECT_EQ(c.Store.CronSchedule, " @hourly "); },
       nullptr},
      {"BRASKLET_SKIP_FORKS", "yes", [](const Config& c) { EXPECT_EQ(c.Store.SkipForks, "yes"); }, nullptr},
      {"BRASKLET_WEBHOOK_SECRET", "s3cret", [](const Config& c) { EXPECT_EQ(c.Store.WebhookSecret, "s3cret"); },
       nullptr},
  };
  // The variable is unset at the end of a round, since the next case may be about another setting
  // and would otherwise load with this value still in place. The checks use EXPECT, so a mismatch
  // does not skip that step.
  for (const auto& tc : cases) {
    // The lambdas report their own line but not the input, so the trace adds the name and value to
    // a failure.
    SCOPED_TRACE(std::string(tc.name) + "=" + tc.value);
    ::setenv(tc.name, tc.value, 1);
    Config c = mustLoad();
    tc.check(c);
    // Asked after the load and before the variable is unset, so text and record describe the same
    // input.
    if (tc.tableText != nullptr) {
      EXPECT_EQ(GetValue(tc.name), tc.tableText);
    }
    ::unsetenv(tc.name);
  }
}

// Load reports one missing setting at a time, the endpoint before the token.
TEST_F(ConfigTest, RequiredSettingsInOrder) {
  ::unsetenv("BRASKLET_PLATFORM_ENDPOINT");
  ::unsetenv("RENOVATE_TOKEN");
  auto missingBoth = Load();
  ASSERT_FALSE(missingBoth.has_value());
  EXPECT_EQ(missingBoth.error().Text(), "BRASKLET_PLATFORM_ENDPOINT is required but not set");

  ::setenv("BRASKLET_PLATFORM_ENDPOINT", "https://forge", 1);
  ::setenv("RENOVATE_TOKEN", "", 1);
  // The token is present but empty here, which counts as not set.
  auto missingToken = Load();
  ASSERT_FALSE(missingToken.has_value());
  EXPECT_EQ(missingToken.error().Text(), "RENOVATE_TOKEN environment variable is required but not set");
}

TEST_F(ConfigTest, ValidateFloorAndImage) {
  Config c = mustLoad();
  // A null config is answered with an error and is not dereferenced.
  EXPECT_EQ(Validate(nullptr, nullptr).error().Text(), "nil config");

  // Ten minutes is under the floor of fifteen. The message is compared in full because it tells
  // the operator both ways out.
  c.ImageUpdatePollInterval = minutes(10);
  auto below = Validate(&c, nullptr);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().Text(),
            "BRASKLET_IMAGE_UPDATE_POLL_INTERVAL=10m0s is below the 15m0s minimum floor; raise it or disable the "
            "poller with BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false");
  // The floor itself is allowed: 15m passes where 10m did not.
  c.ImageUpdatePollInterval = minutes(15);
  EXPECT_TRUE(Validate(&c, nullptr).has_value());
  // Zero is exempt from the floor, although it is smaller than fifteen minutes.
  c.ImageUpdatePollInterval = Duration::zero();
  EXPECT_TRUE(Validate(&c, nullptr).has_value());

  // A negative interval cannot drive the poller's loop: refused while the poller is on.
  c.ImageUpdatePollInterval = -minutes(1);
  auto negative = Validate(&c, nullptr);
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().Text().find("is negative"), std::string::npos);

  const Error parseFailure = Error::Sentinel("bad reference");
  // Takes the place of the image reference parser and refuses whatever it is given, so the outcome
  // does not depend on real parsing rules.
  auto rejectAll = [&](std::string_view) -> Status { return Fail(parseFailure); };
  // Back to an interval that passes, so that the image is what makes Validate fail.
  c.ImageUpdatePollInterval = hours(24);
  c.RenovateImage = "Bad Image";
  auto invalidImage = Validate(&c, rejectAll);
  ASSERT_FALSE(invalidImage.has_value());
  EXPECT_EQ(invalidImage.error().Text(), "invalid BRASKLET_IMAGE \"Bad Image\": bad reference");
  // The parser's error is wrapped and not just copied into the text, so callers can still
  // recognise it with Is.
  EXPECT_TRUE(Is(invalidImage.error(), parseFailure));

  // With the update check off, nothing is checked.
  c.CheckUpdateRunnerImage = false;
  // Interval and image would both be refused if the check were on, so success shows that neither
  // is looked at.
  c.ImageUpdatePollInterval = minutes(10);
  EXPECT_TRUE(Validate(&c, rejectAll).has_value());
}

}  // namespace
}  // namespace brasklet::config
