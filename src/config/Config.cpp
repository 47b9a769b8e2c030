/*
 * Turns the process environment into one Config record and a table of the effective values as
 * text. Load reads variables through small helpers that take an empty value as unset and mostly
 * answer malformed input with a default; a bad run limit, backend or rollout policy fails the load
 * instead. The table is published as Load's last step, so GetValue sees nothing of a failed load.
 * Validate is a separate pass over a filled record and does not read the environment.
 * ReadStoreSeed reads some of the same variables under its own rules, so its results can differ
 * from the record's.
 */
#include "config/Config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/Encoding.h"
#include "core/Text.h"

namespace brasklet::config {
namespace {

using ValueTable = std::map<std::string, std::string, std::less<>>;

// Published once by Load; read by GetValue from any thread.
std::atomic<std::shared_ptr<const ValueTable>> published;

// A variable set to an empty text cannot be told from an unset one here, and the helpers below
// rely on that to choose their fallback.
std::string rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// A comma-separated list: blanks around each entry dropped, empty entries skipped.
std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    auto comma = rest.find(',');
    // Without a comma `comma` is npos, and substr then takes the whole rest as the last entry.
    if (auto one = TrimSpace(rest.substr(0, comma)); !one.empty()) out.emplace_back(one);
    // An empty rest ends the loop, both after the last entry and after a trailing comma: " a, ,b,"
    // gives "a" and "b".
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// The value is not trimmed, so one made of blanks alone counts as set and is returned as it
// stands.
std::string envOrDefault(const char* name, std::string_view fallback) {
  std::string v = rawEnv(name);
  return v.empty() ? std::string(fallback) : v;
}

// Reads a decimal integer with blanks around it allowed. Malformed text and a number outside Int's
// range both give the fallback, with no error or log line to tell of it.
template <class Int>
Int envOrDefaultInteger(const char* name, Int fallback) {
  std::string raw = rawEnv(name);
  if (raw.empty()) return fallback;
  std::string_view v = TrimSpace(raw);
  // std::from_chars takes a leading '-' but no '+', so the plus is dropped by hand. It goes only
  // when a digit follows; otherwise "+-5" would be read as -5.
  if (v.size() > 1 && v.front() == '+' && v[1] >= '0' && v[1] <= '9') v.remove_prefix(1);
  Int out{};
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The end pointer must reach the end of the text, so "30s" gives the fallback rather than 30.
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return fallback;
  return out;
}

// Fixed at 32 bits: "3000000000" is out of range and gives the fallback instead of a wrapped
// number.
int envOrDefaultInt(const char* name, int fallback) { return envOrDefaultInteger<std::int32_t>(name, fallback); }
std::int64_t envOrDefaultInt64(const char* name, std::int64_t fallback) {
  return envOrDefaultInteger<std::int64_t>(name, fallback);
}

// The value parsed as a decimal integer when it is set and parses whole, with no blanks around it (a
// leading '+' is taken), else the fallback: the state store's own reading, kept for the variables it read.
std::int64_t envOrDefaultIntUntrimmed(const char* name, std::int64_t fallback) {
  std::string raw = rawEnv(name);
  if (raw.empty()) return fallback;
  std::string_view text(raw);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would read the "-5" left of "+-5" as a number, so a sign after the plus is
    // refused here.
    if (text.empty() || text.front() == '-') return fallback;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars skips no blanks: " 5" fails at its first character, and "5 " stops short of the
  // end. Both give the fallback.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Takes exactly the spellings listed, after trimming. Others, such as "yes" or "tRUE", give the
// fallback, so with a fallback of true an "off" still means true.
bool envOrDefaultBool(const char* name, bool fallback) {
  std::string raw = rawEnv(name);
  if (raw.empty()) return fallback;
  std::string_view v = TrimSpace(raw);
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return fallback;
}

// There is no range check here: what ParseDuration accepts is passed on, and a caller that needs a
// positive duration must check for it, as Load does for the history age and the stale limit.
Duration envOrDefaultDuration(const char* name, Duration fallback) {
  std::string raw = rawEnv(name);
  if (raw.empty()) return fallback;
  auto d = ParseDuration(TrimSpace(raw));
  return d ? *d : fallback;
}

// Load calls this when no secret is configured, so such a service gets a new secret at every
// start.
Result<std::string> generateSessionSecret() {
  auto secret = RandomHex(32);
  if (!secret) return Fail(Error::Wrap("failed to generate session secret", secret.error()));
  return secret;
}

// Gives the table one spelling for flags: a variable set to "1" or "T" is published as "true".
std::string boolText(bool b) { return b ? "true" : "false"; }

// "<digits>[.<digits>]" split into its whole part and its fraction's digits; false when it is not that.
bool splitDecimal(std::string_view text, std::string_view& whole, std::string_view& fraction) {
  // An empty part is no number, so ".5" and "5." are refused. The split is at the first dot, so
  // "1.2.3" leaves "2.3" as the fraction and fails as well.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto dot = text.find('.');
  // Both results are views into `text` and are set even when the answer is false; they must not
  // outlive the text's buffer.
  whole = text.substr(0, dot);
  fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  return digits(whole) && (dot == std::string_view::npos || digits(fraction));
}

}  // namespace

// Works in whole billionths, so no floating-point rounding comes in. "1.5" gives 1,000,000,000 for
// the whole part, then 5 times 100,000,000 for the first decimal: 1,500,000,000.
Result<std::int64_t> ParseCPUs(std::string_view text) {
  std::string_view whole;
  std::string_view fraction;
  text = TrimSpace(text);
  // The ninth decimal is worth one billionth. A tenth would have a place value of 0 and be lost
  // silently, so longer fractions are refused.
  if (!splitDecimal(text, whole, fraction) || fraction.size() > 9) {
    return Fail(Errorf("invalid BRASKLET_RUN_CPUS {}: want a number of CPUs such as 1.5", Quote(text)));
  }
  std::int64_t nano = 0;
  std::int64_t w = 0;
  // Two limits are checked: from_chars fails when the whole part alone exceeds 64 bits, and the
  // multiplication when its billionths do.
  if (std::from_chars(whole.data(), whole.data() + whole.size(), w).ec != std::errc() ||
      __builtin_mul_overflow(w, std::int64_t{1'000'000'000}, &nano)) {
    return Fail(Errorf("invalid BRASKLET_RUN_CPUS {}: too large", Quote(text)));
  }
  std::int64_t place = 100'000'000;
  for (char c : fraction) {
    nano += (c - '0') * place;
    place /= 10;
  }
  // A sign never gets past splitDecimal, so this is for zero, as in "0" or "0.000". To have no
  // limit, the variable is left unset.
  if (nano <= 0) return Fail(Errorf("invalid BRASKLET_RUN_CPUS {}: must be above 0", Quote(text)));
  return nano;
}

namespace {

// A size as `docker run --memory` takes it, in bytes; errors name `variable`.
Result<std::int64_t> parseSize(std::string_view text, std::string_view variable) {
  text = TrimSpace(text);
  std::string_view number = text;
  std::int64_t unit = 1;
  std::string lower;
  // Lowers ASCII letters alone, byte for byte, so a position found in `lower` is the same position
  // in `text`.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view suffix(lower);
  // The first character that is neither digit nor dot starts the unit: "1.5G" splits into "1.5"
  // and "g". Without a unit the number counts bytes. A blank between them, as in "2 g", becomes
  // part of the unit and is refused.
  if (auto at = suffix.find_first_not_of("0123456789."); at != std::string_view::npos) {
    number = text.substr(0, at);
    suffix = suffix.substr(at);
    static const std::map<std::string_view, int> shifts{{"b", 0},  {"k", 10},  {"kb", 10}, {"m", 20}, {"mb", 20},
                                                        {"g", 30}, {"gb", 30}, {"t", 40},  {"tb", 40}};
    auto shift = shifts.find(suffix);
    // An unknown unit empties the number, which leads to the same error below as a malformed
    // number.
    if (shift == shifts.end()) number = {};
    else unit = std::int64_t{1} << shift->second;
  }
  std::string_view whole;
  std::string_view fraction;
  if (number.empty() || !splitDecimal(number, whole, fraction) || fraction.size() > 9) {
    return Fail(Errorf("invalid {} {}: want a size such as 2g or 512m", variable, Quote(text)));
  }
  std::int64_t bytes = 0;
  std::int64_t w = 0;
  if (std::from_chars(whole.data(), whole.data() + whole.size(), w).ec != std::errc() ||
      __builtin_mul_overflow(w, unit, &bytes)) {
    return Fail(Errorf("invalid {} {}: too large", variable, Quote(text)));
  }
  // The fraction of the unit, rounded down to a byte: at most nine digits, and a unit of at most 2^40, so
  // the product stays well inside 64 bits.
  std::int64_t digits = 0;
  // The fraction is kept as digits over a power of ten. For "1.5g" that is 5 over 10, so 5 *
  // 1,073,741,824 / 10 adds 536,870,912 bytes to the 1,073,741,824 of the whole part.
  std::int64_t denominator = 1;
  for (char c : fraction) {
    digits = digits * 10 + (c - '0');
    denominator *= 10;
  }
  // The product is formed in 128 bits because 999,999,999 times 2^40 is more than 64 bits hold.
  // The quotient is smaller than one unit, so narrowing it back loses nothing.
  if (__builtin_add_overflow(bytes, static_cast<std::int64_t>((static_cast<__int128>(digits) * unit) / denominator),
                             &bytes)) {
    return Fail(Errorf("invalid {} {}: too large", variable, Quote(text)));
  }
  // Zero is a valid result here: the cache budget uses it for "no budget", while ParseMemory
  // refuses it through its lower bound.
  return bytes;
}

}  // namespace

Result<std::int64_t> ParseMemory(std::string_view text) {
  auto bytes = parseSize(text, "BRASKLET_RUN_MEMORY");
  if (!bytes) return bytes;
  // "6m" is 6,291,456 bytes and just passes; "5.9m" and "0" do not.
  if (*bytes < kMinRunMemoryBytes) {
    return Fail(Errorf("invalid BRASKLET_RUN_MEMORY {}: below the least the Engine allows, 6m", Quote(text)));
  }
  return *bytes;
}

// Returns at the first failure, so one error is reported at a time, in the order of the steps
// below. Values replaced by a default are not reported.
Result<Config> Load() {
  Config c;
  c.SQLitePath = envOrDefault("BRASKLET_SQLITE_PATH", "/data/renovate.db");
  c.RenovateImage = envOrDefault("BRASKLET_IMAGE", "renovate/renovate:latest");
  c.CacheVolume = envOrDefault("BRASKLET_CACHE_VOLUME", "renovate-cache");
  c.ContainerbaseCacheVolume = envOrDefault("BRASKLET_CONTAINERBASE_CACHE_VOLUME", "renovate-containerbase-cache");
  c.ContainerNetwork = rawEnv("BRASKLET_CONTAINER_NETWORK");
  c.SwarmConstraints = commaList(rawEnv("BRASKLET_SWARM_CONSTRAINTS"));
  c.ImagePullPolicy = envOrDefault("BRASKLET_IMAGE_PULL_POLICY", "if-not-present");
  c.Platform = envOrDefault("RENOVATE_PLATFORM", "forgejo");
  c.PlatformEndpoint = rawEnv("BRASKLET_PLATFORM_ENDPOINT");
  c.PlatformToken = rawEnv("RENOVATE_TOKEN");
  c.CronSchedule = envOrDefault("BRASKLET_CRON_SCHEDULE", "0 */4 * * *");
  c.ServerPort = envOrDefault("BRASKLET_SERVER_PORT", "8081");
  c.OIDCIssuerURL = rawEnv("BRASKLET_OIDC_ISSUER_URL");
  c.OIDCClientID = rawEnv("BRASKLET_OIDC_CLIENT_ID");
  c.OIDCClientSecret = rawEnv("BRASKLET_OIDC_CLIENT_SECRET");
  c.OIDCRedirectURL = rawEnv("BRASKLET_OIDC_REDIRECT_URL");
  c.SessionSecret = rawEnv("BRASKLET_SESSION_SECRET");
  c.DiscoveryFilters = rawEnv("BRASKLET_DISCOVERY_FILTERS");
  c.DiscoverTopics = rawEnv("BRASKLET_DISCOVER_TOPICS");
  c.LogLevel = envOrDefault("BRASKLET_LOG_LEVEL", "info");
  // Blanks are trimmed here but not in the store's seed: " 4" gives 4 in this field and 2 in
  // Store.Parallelism.
  c.Parallelism = envOrDefaultInt("BRASKLET_PARALLELISM", 2);
  // The two second counts stay in local variables because the table publishes them as plain
  // seconds, such as "1800", not as duration texts.
  int jobTimeoutSeconds = envOrDefaultInt("BRASKLET_JOB_TIMEOUT", 1800);
  int gracePeriodSeconds = envOrDefaultInt("BRASKLET_SHUTDOWN_GRACE_PERIOD", 300);
  c.JobTimeout = std::chrono::seconds(jobTimeoutSeconds);
  c.GracePeriod = std::chrono::seconds(gracePeriodSeconds);
  c.CronSkipDiscovery = envOrDefaultBool("BRASKLET_CRON_SKIP_DISCOVERY", false);
  c.WebhookEnabled = envOrDefaultBool("BRASKLET_WEBHOOK_ENABLED", true);
  c.SkipForks = envOrDefaultBool("BRASKLET_SKIP_FORKS", false);

  if (c.SessionSecret.empty()) {
    auto secret = generateSessionSecret();
    if (!secret) return Fail(secret.error());
    c.SessionSecret = *secret;
  }

  c.MaxRequestBody = envOrDefaultInt64("BRASKLET_MAX_REQUEST_BODY", 2 * 1024 * 1024);
  c.ImageCacheTTL = envOrDefaultDuration("BRASKLET_IMAGE_CACHE_TTL", std::chrono::hours(24));
  c.CheckUpdateRunnerImage = envOrDefaultBool("BRASKLET_CHECK_UPDATE_RUNNER_IMAGE", true);
  // Must come after ImageCacheTTL, which is its default: with a TTL of 6h and no interval set, the
  // poller's interval is 6h too.
  c.ImageUpdatePollInterval = envOrDefaultDuration("BRASKLET_IMAGE_UPDATE_POLL_INTERVAL", c.ImageCacheTTL);
  c.RapidFailThreshold = envOrDefaultInt("BRASKLET_RAPID_FAIL_THRESHOLD", 10);
  c.RapidFailWindow = envOrDefaultDuration("BRASKLET_RAPID_FAIL_WINDOW", std::chrono::minutes(5));
  c.HistoryMaxAge = envOrDefaultDuration("BRASKLET_HISTORY_MAX_AGE", std::chrono::hours(24 * 90));
  // A zero or negative duration parses well, so it is caught here. As an age limit it would make
  // every finished run old enough to leave the history.
  if (c.HistoryMaxAge <= Duration::zero()) c.HistoryMaxAge = std::chrono::hours(24 * 90);
  // Read without trimming, unlike its neighbours: " 50" gives the default of 100. Zero and
  // negative numbers pass through, and the store deals with them.
  c.HistoryKeep = envOrDefaultIntUntrimmed("BRASKLET_HISTORY_KEEP", kDefaultHistoryKeep);
  c.StaleAfter = envOrDefaultDuration("BRASKLET_STALE_AFTER", std::chrono::hours(24 * 7));
  if (c.StaleAfter <= Duration::zero()) c.StaleAfter = std::chrono::hours(24 * 7);
  c.FailureMinRuntime = envOrDefaultDuration("BRASKLET_FAILURE_MIN_RUNTIME", std::chrono::seconds(30));
  c.BackoffBase = envOrDefaultDuration("BRASKLET_BACKOFF_BASE", std::chrono::minutes(1));
  c.BackoffMax = envOrDefaultDuration("BRASKLET_BACKOFF_MAX", std::chrono::hours(1));
  c.ReplayQueueCap = envOrDefaultInt("BRASKLET_REPLAY_QUEUE_CAP", 10000);
  c.MetricsProjectLabel = envOrDefault("BRASKLET_METRICS_PROJECT_LABEL", "all");
  c.APIToken = rawEnv("BRASKLET_API_TOKEN");
  c.Instance = rawEnv("BRASKLET_INSTANCE");
  c.MaxLogBytes = envOrDefaultInt64("BRASKLET_MAX_LOG_BYTES", kDefaultMaxLogBytes);
  if (c.MaxLogBytes <= 0) c.MaxLogBytes = kDefaultMaxLogBytes;
  c.StreamMemoryBytes = envOrDefaultInt64("BRASKLET_STREAM_MEMORY", kDefaultStreamMemoryBytes);
  if (c.StreamMemoryBytes <= 0) c.StreamMemoryBytes = kDefaultStreamMemoryBytes;
  c.ListenAddress = rawEnv("BRASKLET_LISTEN_ADDRESS");
  // The raw text is kept beside the parsed list because the table publishes the variable as it was
  // written.
  const std::string allowedHosts = rawEnv("BRASKLET_ALLOWED_HOSTS");
  c.AllowedHosts = commaList(allowedHosts);
  c.MaxConnections = envOrDefaultInt("BRASKLET_MAX_CONNECTIONS", 4096);
  if (c.MaxConnections <= 0) c.MaxConnections = 4096;
  c.MaxStreams = envOrDefaultInt("BRASKLET_MAX_STREAMS", 64);
  if (c.MaxStreams <= 0) c.MaxStreams = 64;
  c.Backend = envOrDefault("BRASKLET_BACKEND", "docker");
  // The match is exact, so "Docker" or "swarm " with a trailing blank stops the start instead of
  // falling back to the default.
  if (c.Backend != "docker" && c.Backend != "swarm") {
    return Fail(Errorf("invalid BRASKLET_BACKEND {}: want docker or swarm", Quote(c.Backend)));
  }
  // A policy mistyped must not quietly become "immediate", the one that tries nothing.
  c.ImageRollout = envOrDefault("BRASKLET_IMAGE_ROLLOUT", "immediate");
  if (c.ImageRollout != "immediate" && c.ImageRollout != "canary" && c.ImageRollout != "manual") {
    return Fail(Errorf("invalid BRASKLET_IMAGE_ROLLOUT {}: want immediate, canary or manual", Quote(c.ImageRollout)));
  }
  c.CanarySize = envOrDefaultInt("BRASKLET_CANARY_SIZE", 5);
  if (c.CanarySize < 1) c.CanarySize = 5;
  // Out-of-range sizes move to the nearest bound rather than to the default: 0 becomes 1 and 500
  // becomes 100.
  c.BatchSize = std::clamp(envOrDefaultInt("BRASKLET_BATCH_SIZE", 1), 1, kMaxBatchSize);
  // Unset leaves the field at 0, which means no limit. A malformed value must therefore fail the
  // load, or runs would go unlimited against the operator's wish.
  if (std::string cpus = rawEnv("BRASKLET_RUN_CPUS"); !cpus.empty()) {
    auto parsed = ParseCPUs(cpus);
    if (!parsed) return Fail(parsed.error());
    c.RunNanoCPUs = *parsed;
  }
  if (std::string memory = rawEnv("BRASKLET_RUN_MEMORY"); !memory.empty()) {
    auto parsed = ParseMemory(memory);
    if (!parsed) return Fail(parsed.error());
    c.RunMemoryBytes = *parsed;
  }

  // A size, or 0 for no budget; anything else gives the default.
  if (std::string budget = rawEnv("BRASKLET_CACHE_MAX_SIZE"); !budget.empty()) {
    // On a parse error the result is dropped and the field keeps the default from its declaration.
    // "0" parses and turns the budget off.
    if (auto parsed = parseSize(budget, "BRASKLET_CACHE_MAX_SIZE")) c.CacheMaxBytes = *parsed;
  }

  c.Store = ReadStoreSeed();

  // The required settings are checked after the optional ones, so a bad backend is reported before
  // a missing endpoint. Both checks must stay ahead of publishing.
  if (c.PlatformEndpoint.empty()) return Fail(Error("BRASKLET_PLATFORM_ENDPOINT is required but not set"));
  if (c.PlatformToken.empty()) return Fail(Error("RENOVATE_TOKEN environment variable is required but not set"));

  // Holds the values in force, after defaults and bounds, not the raw environment. It is a chosen
  // set: the backend, the run limits and the API token, for example, are not in it, so GetValue
  // answers empty for them. A new setting must be added here to be found by name.
  auto table = std::make_shared<ValueTable>(ValueTable{
      {"BRASKLET_SQLITE_PATH", c.SQLitePath},
      {"BRASKLET_IMAGE", c.RenovateImage},
      {"BRASKLET_CACHE_VOLUME", c.CacheVolume},
      {"BRASKLET_CONTAINERBASE_CACHE_VOLUME", c.ContainerbaseCacheVolume},
      {"BRASKLET_CACHE_MAX_SIZE", std::to_string(c.CacheMaxBytes)},
      {"BRASKLET_CONTAINER_NETWORK", c.ContainerNetwork},
      {"BRASKLET_IMAGE_PULL_POLICY", c.ImagePullPolicy},
      {"BRASKLET_PARALLELISM", std::to_string(c.Parallelism)},
      {"BRASKLET_JOB_TIMEOUT", std::to_string(jobTimeoutSeconds)},
      {"BRASKLET_SHUTDOWN_GRACE_PERIOD", std::to_string(gracePeriodSeconds)},
      {"RENOVATE_PLATFORM", c.Platform},
      {"BRASKLET_PLATFORM_ENDPOINT", c.PlatformEndpoint},
      {"RENOVATE_TOKEN", c.PlatformToken},
      {"BRASKLET_CRON_SCHEDULE", c.CronSchedule},
      {"BRASKLET_CRON_SKIP_DISCOVERY", boolText(c.CronSkipDiscovery)},
      {"BRASKLET_SERVER_PORT", c.ServerPort},
      {"BRASKLET_LISTEN_ADDRESS", c.ListenAddress},
      {"BRASKLET_ALLOWED_HOSTS", allowedHosts},
      {"BRASKLET_WEBHOOK_ENABLED", boolText(c.WebhookEnabled)},
      {"BRASKLET_OIDC_ISSUER_URL", c.OIDCIssuerURL},
      {"BRASKLET_OIDC_CLIENT_ID", c.OIDCClientID},
      {"BRASKLET_OIDC_CLIENT_SECRET", c.OIDCClientSecret},
      {"BRASKLET_OIDC_REDIRECT_URL", c.OIDCRedirectURL},
      {"BRASKLET_SESSION_SECRET", c.SessionSecret},
      {"BRASKLET_DISCOVERY_FILTERS", c.DiscoveryFilters},
      {"BRASKLET_DISCOVER_TOPICS", c.DiscoverTopics},
      {"BRASKLET_SKIP_FORKS", boolText(c.SkipForks)},
      {"BRASKLET_LOG_LEVEL", c.LogLevel},
      {"BRASKLET_MAX_REQUEST_BODY", std::to_string(c.MaxRequestBody)},
      {"BRASKLET_IMAGE_CACHE_TTL", FormatDuration(c.ImageCacheTTL)},
      {"BRASKLET_CHECK_UPDATE_RUNNER_IMAGE", boolText(c.CheckUpdateRunnerImage)},
      {"BRASKLET_IMAGE_UPDATE_POLL_INTERVAL", FormatDuration(c.ImageUpdatePollInterval)},
      {"BRASKLET_RAPID_FAIL_THRESHOLD", std::to_string(c.RapidFailThreshold)},
      {"BRASKLET_RAPID_FAIL_WINDOW", FormatDuration(c.RapidFailWindow)},
      {"BRASKLET_HISTORY_MAX_AGE", FormatDuration(c.HistoryMaxAge)},
      {"BRASKLET_STALE_AFTER", FormatDuration(c.StaleAfter)},
      {"BRASKLET_FAILURE_MIN_RUNTIME", FormatDuration(c.FailureMinRuntime)},
      {"BRASKLET_BACKOFF_BASE", FormatDuration(c.BackoffBase)},
      {"BRASKLET_BACKOFF_MAX", FormatDuration(c.BackoffMax)},
      {"BRASKLET_REPLAY_QUEUE_CAP", std::to_string(c.ReplayQueueCap)},
      {"BRASKLET_METRICS_PROJECT_LABEL", c.MetricsProjectLabel},
  });
  // The pointer is swapped atomically, and a reader that already holds an earlier table keeps it
  // alive through its own share.
  published.store(std::move(table));
  return c;
}

namespace {

bool isIPLiteral(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

Status Validate(const Config* cfg, const ImageParser& parseImage) {
  if (cfg == nullptr) return Fail(Error("nil config"));
  // Checked ahead of the early return below, so a bad listen address is refused even when the
  // image watch is off. Empty means every interface and passes.
  if (!cfg->ListenAddress.empty() && !isIPLiteral(cfg->ListenAddress)) {
    return Fail(Errorf("BRASKLET_LISTEN_ADDRESS {} is not an IP address (such as 127.0.0.1 or ::1)",
                       Quote(cfg->ListenAddress)));
  }
  // With the watch off, neither the image reference nor the poll interval is checked.
  if (!cfg->CheckUpdateRunnerImage) return {};
  if (parseImage) {
    if (auto parsed = parseImage(cfg->RenovateImage); !parsed) {
      return Fail(Error::WrapText(
          fmt::format("invalid BRASKLET_IMAGE {}: {}", Quote(cfg->RenovateImage), parsed.error().Text()),
          parsed.error()));
    }
  }
  const Duration interval = cfg->ImageUpdatePollInterval;
  // The floor itself is accepted: 15m passes and 14m59s is refused. Zero skips this test and the
  // one below.
  if (interval > Duration::zero() && interval < kMinImageUpdatePollInterval) {
    return Fail(Errorf(
        "BRASKLET_IMAGE_UPDATE_POLL_INTERVAL={} is below the {} minimum floor; raise it or disable the poller with "
        "BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false",
        FormatDuration(interval), FormatDuration(kMinImageUpdatePollInterval)));
  }
  // The poller's loop runs on a zero (once) or positive interval only; a negative one (set directly or
  // inherited from a negative BRASKLET_IMAGE_CACHE_TTL) is refused here rather than left to misbehave.
  if (interval < Duration::zero()) {
    return Fail(Errorf(
        "BRASKLET_IMAGE_UPDATE_POLL_INTERVAL={} is negative; set a positive interval (at least {}) or disable the "
        "poller with BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false",
        FormatDuration(interval), FormatDuration(kMinImageUpdatePollInterval)));
  }
  return {};
}

// The seed starts with its declared defaults, and each of those is handed in as its own fallback,
// so the default texts are written in one place, the struct.
StoreSeed ReadStoreSeed() {
  StoreSeed seed;
  seed.CronSchedule = envOrDefault("BRASKLET_CRON_SCHEDULE", seed.CronSchedule);
  seed.Image = envOrDefault("BRASKLET_IMAGE", seed.Image);
  seed.Platform = envOrDefault("RENOVATE_PLATFORM", seed.Platform);
  seed.PlatformEndpoint = envOrDefault("BRASKLET_PLATFORM_ENDPOINT", "");
  seed.DiscoveryFilters = envOrDefault("BRASKLET_DISCOVERY_FILTERS", "");
  seed.DiscoverTopics = envOrDefault("BRASKLET_DISCOVER_TOPICS", "");
  // Kept as text instead of going through envOrDefaultBool, which would turn a "yes" into its
  // fallback before the store could read it.
  seed.SkipForks = envOrDefault("BRASKLET_SKIP_FORKS", "");
  seed.Parallelism = envOrDefaultIntUntrimmed("BRASKLET_PARALLELISM", seed.Parallelism);
  seed.WebhookEnabled = envOrDefault("BRASKLET_WEBHOOK_ENABLED", "");
  seed.WebhookSecret = envOrDefault("BRASKLET_WEBHOOK_SECRET", "");
  return seed;
}

std::string GetValue(std::string_view name) {
  // The loaded pointer holds a share of the table for the length of the call, so the entry stays
  // valid until its text has been copied into the result.
  auto table = published.load();
  if (!table) return {};
  auto it = table->find(name);
  // A known variable whose value is empty, such as an unset container network, gives the same
  // answer as an unknown name.
  return it == table->end() ? std::string() : it->second;
}

}  // namespace brasklet::config
