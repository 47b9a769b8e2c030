// RunRules: see RunRules.h.

#include "executor/RunRules.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/Logger.h"

namespace brasklet::executor {

// Parses the label with exceptions turned off: malformed text gives a discarded value, which is
// not an array, so a bad label ends as an empty list and never as a throw. Elements that are not
// strings are skipped, so the result can be shorter than the array.
std::vector<std::string> batchMembers(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> members;
  auto it = labels.find(std::string(kLabelBatch));
  if (it == labels.end()) return members;
  auto parsed = nlohmann::json::parse(it->second, nullptr, false);
  if (!parsed.is_array()) return members;
  for (const auto& m : parsed) {
    if (m.is_string()) members.push_back(m.get<std::string>());
  }
  return members;
}

std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

// duration_cast cuts towards zero, so half a second is added to the magnitude first and a negative
// value is negated around the cast: 1.4 s becomes 1.9 and gives 1 s, -1.5 s becomes 2.0 and gives
// -2 s.
Duration roundToSecond(Duration d) {
  constexpr Duration half = std::chrono::milliseconds(500);
  if (d < Duration::zero()) return -std::chrono::duration_cast<std::chrono::seconds>(-d + half);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

// Cuts towards zero instead of rounding: 1.9 s gives 1.
long long wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

statestore::RenovateStatusUpdate runningUpdate() {
  statestore::RenovateStatusUpdate update;
  update.Status = records::ProjectState::Running;
  return update;
}

// The map keeps one value per name and sorts by name; each later assignment overwrites an earlier
// one, so the order of the steps below is the order of precedence.
std::vector<std::string> buildEnvVars(const records::RenovateJob& job, bool discovery) {
  std::map<std::string, std::string> env{
      {"RENOVATE_LOG_FORMAT", "json"}, {"NODE_NO_WARNINGS", "1"}, {"RENOVATE_BASE_DIR", "/tmp/renovate"}};
  if (const auto& provider = job.Spec.Provider) {
    if (!provider->Name.empty()) env["RENOVATE_PLATFORM"] = provider->Name;
    if (!provider->Endpoint.empty()) env["RENOVATE_ENDPOINT"] = provider->Endpoint;
  }
  const auto& options = job.Status.ExecutionOptions;
  // Only options that are present with Debug off give "info"; a job without execution options logs
  // at "debug".
  env["RENOVATE_LOG_LEVEL"] = (options && !options->Debug) ? "info" : "debug";
  // Renovate's repository cache (off by default in Renovate) lets a run of an unchanged repository skip most
  // of its work; it lives under the base directory, on the cache volume. An operator's own value wins.
  if (!discovery) env["RENOVATE_REPOSITORY_CACHE"] = "enabled";
  if (discovery) {
    auto join = [](const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); };
    if (!job.Spec.DiscoveryFilters.empty()) env["RENOVATE_AUTODISCOVER_FILTER"] = join(job.Spec.DiscoveryFilters);
    if (!job.Spec.DiscoverTopics.empty()) env["RENOVATE_AUTODISCOVER_TOPICS"] = join(job.Spec.DiscoverTopics);
  }
  // Splits at the first "=", so a value may hold further ones. An empty variable is passed over,
  // so it cannot blank a default or a provider setting made above.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (name.starts_with("RENOVATE_") && !value.empty()) env[std::string(name)] = std::string(value);
  }
  // Without JSON logs nothing can be parsed, and the base directory is where the cache volume is mounted.
  for (const auto& [key, forced] : {std::pair{"RENOVATE_LOG_FORMAT", "json"}, std::pair{"RENOVATE_BASE_DIR", "/tmp/renovate"}}) {
    // Both keys were seeded at the top and only the loop over this process's environment can have
    // changed them since, so a difference here means an operator's override.
    auto& value = env[key];
    if (value != forced) {
      DefaultLogger().Warn("ignoring env override for protected container envvar", {{"key", key}, {"forced", forced}});
      value = forced;
    }
  }
  for (const auto& extra : job.Spec.ExtraEnv) env[extra.Name] = extra.Value;

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two dashes, and compares ASCII ranges
// so that the locale plays no part. "Org/App.js" gives "org-app-js"; different names can give the
// same result.
std::string sanitizeName(std::string_view name) {
  std::string out;
  out.reserve(std::min<std::size_t>(name.size(), 60));
  // The Engine accepts only [a-zA-Z0-9_.-] in container names: any other character ("/", ".", ":", " ",
  // and also "+", "@" or non-ASCII bytes that a forge or a discovery list may carry) becomes "-". Keeping
  // such a character would make every create of that project fail, leaving it scheduled for ever.
  for (char c : name.substr(0, 60)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += allowed ? c : '-';
  }
  return out;
}

std::string runName(std::string_view prefix, std::string_view name, long long seconds) {
  const std::string cleaned = sanitizeName(name);
  const std::string suffix = fmt::format("-{}", seconds);
  std::string whole = fmt::format("{}{}{}", prefix, cleaned, suffix);
  if (whole.size() <= kMaxRunNameBytes) return whole;
  constexpr std::size_t kHashBytes = 8;
  // With the prefix "renovate-" (9) and a ten-digit time (suffix 11), fixed is 9 + 1 + 8 + 11 =
  // 29, which leaves 34 bytes of the cleaned name. The comparison on the next line keeps the
  // unsigned subtraction from wrapping when prefix and suffix alone use up the room.
  const std::size_t fixed = prefix.size() + 1 + kHashBytes + suffix.size();
  const std::size_t keep = fixed < kMaxRunNameBytes ? kMaxRunNameBytes - fixed : 0;
  return fmt::format("{}{}-{}{}", prefix, std::string_view(cleaned).substr(0, keep),
                     std::string_view(Sha256Hex(name)).substr(0, kHashBytes), suffix);
}

std::string distinctRunName(std::string_view name, std::string_view salt) {
  // An 8-byte salt leaves 63 - 8 - 1 = 54 bytes of the name. The cut falls at the end, where
  // runName puts the seconds, so for a long name it is the salt that tells two runs apart.
  const std::size_t room = salt.size() + 1 < kMaxRunNameBytes ? kMaxRunNameBytes - salt.size() - 1 : 0;
  return fmt::format("{}-{}", name.substr(0, room), salt);
}

std::int64_t nodeHeapLimitMiB(std::int64_t memoryBytes) {
  // Dividing before multiplying keeps a huge limit from overflowing; the shift turns bytes into
  // MiB. 2 GiB gives 1536.
  return std::max<std::int64_t>(1, (memoryBytes / 4 * 3) >> 20);
}

std::vector<std::string> withNodeHeapLimit(std::vector<std::string> env, std::int64_t memoryBytes) {
  if (memoryBytes <= 0) return env;
  constexpr std::string_view kName = "NODE_OPTIONS=";
  if (std::ranges::any_of(env, [&](const std::string& entry) { return entry.starts_with(kName); })) return env;
  std::string entry = fmt::format("{}--max-old-space-size={}", kName, nodeHeapLimitMiB(memoryBytes));
  // Kept sorted by name, as buildEnvVars gives it.
  auto name = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  // Compares names alone, because "=" sorts after the digits: as whole entries "A1=x" comes before
  // "A=x", while by name "A" comes first. The new entry lands after NODE_NO_WARNINGS and before
  // the RENOVATE_ variables.
  auto at = std::ranges::lower_bound(env, std::string_view("NODE_OPTIONS"), {}, name);
  env.insert(at, std::move(entry));
  return env;
}

// Exit code 0 is a success however short the run was; a failure that lasted exactly
// failureMinRuntime counts as slow.
resilience::Outcome classifyOutcome(std::int64_t exitCode, Duration duration, Duration failureMinRuntime) {
  if (exitCode == 0) return resilience::OutcomeSuccess;
  if (duration < failureMinRuntime) return resilience::OutcomeRapidFailure;
  return resilience::OutcomeSlowFailure;
}

// A frame header is 8 bytes: the stream number, three zeros and the payload size, high byte first.
// 01 00 00 00 00 00 00 05 with at least 5 bytes after it passes. The length check comes first
// because the last line subtracts 8 from an unsigned size.
bool isDockerMultiplexed(std::string_view data) {
  if (data.size() < 8) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (byte(0) != 1 && byte(0) != 2) return false;
  if (byte(1) != 0 || byte(2) != 0 || byte(3) != 0) return false;
  std::uint32_t size = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                       (std::uint32_t{byte(6)} << 8) | std::uint32_t{byte(7)};
  return size != 0 && size <= data.size() - 8;
}

std::string normalisedRepository(std::string_view reference) {
  // The digest goes first, since it holds a ":" of its own that the search for a tag would find.
  if (auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
  // A colon with a "/" after it belongs to a registry's port and stays: "localhost:5000/app" is
  // left whole, while "localhost:5000/app:1" loses only ":1".
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos &&
                                        reference.find('/', colon) == std::string_view::npos) {
    reference = reference.substr(0, colon);
  }
  std::string_view domain = "docker.io";
  std::string_view path = reference;
  if (auto slash = reference.find('/'); slash != std::string_view::npos) {
    std::string_view first = reference.substr(0, slash);
    // The first part is a registry host only if it has a dot or a port or is "localhost";
    // otherwise, as in "renovate/renovate", it is part of the path.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      domain = first;
      path = reference.substr(slash + 1);
    }
  }
  if (domain == "index.docker.io" || domain == "registry-1.docker.io") domain = "docker.io";
  std::string out(domain);
  out += '/';
  if (domain == "docker.io" && path.find('/') == std::string_view::npos) out += "library/";
  out += path;
  return out;
}

}  // namespace brasklet::executor
