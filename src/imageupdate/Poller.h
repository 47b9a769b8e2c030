// The image update poller: watches the registry for a newer runner image than the configured one.
//
// Each Tick asks the registry for the digest of the configured reference, compares it with the digest of the
// image on the local Docker host and, when the configured tag is a version (39.1.0, 39.1.0-full), looks
// through the repository's tags for a higher version with the same suffix. The outcome is kept as a Status,
// served by the HTTP API and copied into the update-available gauge by the loop that runs the poller. The
// poller only reports; it never pulls or changes anything, and it logs nothing per poll (Tick returns its
// error to the supervised loop).
//
// Tick runs in one thread at a time (the poller's loop); Snapshot may be called from any thread. The status
// is guarded by mu_ (read/write lock); no lock is held while a source is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Context.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/Time.h"
#include "imageupdate/Reference.h"

namespace brasklet::imageupdate {

// The registry's digest of a reference.
class HeadManifester {
 public:
  virtual ~HeadManifester() = default;
  virtual Result<std::string> HeadManifest(const Context& ctx, const Reference& ref) = 0;
};

// A repository's tags, in the order listed. A listing that ended before the registry's list did (a bound
// reached, a next page not followed) keeps the tags gathered so far and says why in `Incomplete`.
struct TagList {
  std::vector<std::string> Tags;
  std::string Incomplete;  // empty: the whole list
};

// The tags of a reference's repository.
class TagLister {
 public:
  virtual ~TagLister() = default;
  virtual Result<TagList> ListTags(const Context& ctx, const Reference& ref) = 0;
};

// The digest of the configured image on the local host; empty when the image is not there.
class LocalDigester {
 public:
  virtual ~LocalDigester() = default;
  virtual Result<std::string> LocalDigest(const Context& ctx) = 0;
};

struct PollerConfig {
  bool Enabled = false;
  std::string ConfiguredRef;
};

// What the poller knows; JSON keys in to_json below.
struct Status {
  bool Enabled = false;
  bool Ready = false;
  std::string ConfiguredRef;
  std::string Registry;
  std::string Repository;
  std::string Tag;
  std::string Digest;
  std::string LocalDigest;
  std::string LatestTag;
  std::string LatestDigest;
  bool UpdateAvailable = false;
  Time LastChecked = kZeroTime;
  std::string LastError;
  std::string TagListIncomplete;  // why the last tag listing ended early; empty when it was whole

  friend bool operator==(const Status&, const Status&) = default;
};

// The JSON form: "enabled", "ready", "configuredRef", "registry", "repository", "tag", "digest",
// "localDigest", "latestTag", "latestDigest" (these four left out when empty), "updateAvailable",
// "lastChecked" (RFC 3339, local time, 0001-01-01T00:00:00Z before the first poll), "lastError" (left out
// when empty), "tagListIncomplete" (left out when empty).
void to_json(nlohmann::ordered_json& out, const Status& status);

// The longest error text kept in the status, in bytes (before the ellipsis).
inline constexpr std::size_t kMaxStatusErrorBytes = 120;

class Poller {
 public:
  // `head` and `tags` must outlive the poller; `digest` may be null. A reference that does not parse is
  // logged and reported as an error by every Tick.
  Poller(PollerConfig cfg, HeadManifester* head, TagLister* tags, LocalDigester* digest, const Logger& logger,
         const Clock& clock = SystemClock::Instance());

  // One poll; its error (classified), or success.
  ::brasklet::Status Tick(const Context& ctx);
  Status Snapshot() const;
  // For a poller that will never run: enabled false, ready true, only the configured reference filled.
  void MarkDisabled();

 private:
  ::brasklet::Status recordTotalFailure(const Error& err);
  ::brasklet::Status recordPartialSuccess(Status status, const Error& err);
  static void computeUpdateAvailable(Status& status);

  PollerConfig cfg_;
  Logger logger_;
  HeadManifester* head_;
  TagLister* tags_;
  LocalDigester* digest_;
  const Clock& clock_;
  Reference parsed_;  // all empty when the configured reference did not parse
  mutable std::shared_mutex mu_;
  Status state_;  // guarded by mu_
};

// A version tag's numbers and suffix: 39.1.0-full gives 39, 1, 0 and "-full".
struct SemverPrefix {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::string Suffix;
};

// Three dot-separated decimal numbers at the start of the tag, then a suffix that does not begin with "."
// or a digit. No leading "v". A number too large for 64 bits makes the tag not a version tag.
std::optional<SemverPrefix> parseSemverPrefix(std::string_view tag);

// The highest version among the tags with exactly this suffix (the first seen among equals); empty if none.
std::optional<std::string> LatestSemverTag(const std::vector<std::string>& tags, std::string_view suffix);

// The first line of `text`, cut to at most `limit` bytes at a whole UTF-8 character, "…" added when cut.
std::string truncateError(std::string_view text, std::size_t limit);

}  // namespace brasklet::imageupdate
