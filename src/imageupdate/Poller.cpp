#include "imageupdate/Poller.h"

#include <charconv>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "imageupdate/RegistryErrors.h"

namespace brasklet::imageupdate {

namespace {

auto versionOf(const SemverPrefix& v) { return std::tuple(v.Major, v.Minor, v.Patch); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one run of decimal digits from the front of `text`; empty when there is none or it does not fit.
std::optional<std::int64_t> takeNumber(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Length of the UTF-8 sequence that `lead` starts; 0 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, as a JSON
// writer must have it (a registry's header can hold anything).
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = sequenceLength(lead);
    bool ok = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && length > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not characters either.
      auto second = static_cast<unsigned char>(text[i + 1]);
      ok = !(lead == 0xC0 || lead == 0xC1 || (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
             (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90) || lead > 0xF4);
    }
    if (!ok) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// An error that has a class anywhere in its chain is kept as it is (with its context, "list tags: ..."); any
// other is filed as a network failure.
Error withClass(const Error& err) {
  if (findClassified(err)) return err;
  return ClassifiedError::Make(ClassNetwork, err);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Status& s) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = s.Enabled;
  out["ready"] = s.Ready;
  out["configuredRef"] = validUTF8(s.ConfiguredRef);
  out["registry"] = validUTF8(s.Registry);
  out["repository"] = validUTF8(s.Repository);
  out["tag"] = validUTF8(s.Tag);
  if (!s.Digest.empty()) out["digest"] = validUTF8(s.Digest);
  if (!s.LocalDigest.empty()) out["localDigest"] = validUTF8(s.LocalDigest);
  if (!s.LatestTag.empty()) out["latestTag"] = validUTF8(s.LatestTag);
  if (!s.LatestDigest.empty()) out["latestDigest"] = validUTF8(s.LatestDigest);
  out["updateAvailable"] = s.UpdateAvailable;
  out["lastChecked"] = FormatRFC3339NanoLocal(s.LastChecked);
  if (!s.LastError.empty()) out["lastError"] = validUTF8(s.LastError);
  if (!s.TagListIncomplete.empty()) out["tagListIncomplete"] = validUTF8(s.TagListIncomplete);
}

Poller::Poller(PollerConfig cfg, HeadManifester* head, TagLister* tags, LocalDigester* digest, const Logger& logger,
               const Clock& clock)
    : cfg_(std::move(cfg)),
      logger_(logger.With({{"component", "imageupdate"}})),
      head_(head),
      tags_(tags),
      digest_(digest),
      clock_(clock) {
  state_.Enabled = cfg_.Enabled;
  state_.ConfiguredRef = cfg_.ConfiguredRef;
  if (auto parsed = Parse(cfg_.ConfiguredRef)) {
    parsed_ = *parsed;
    state_.Registry = parsed_.Registry;
    state_.Repository = parsed_.Repository;
    state_.Tag = parsed_.Tag;
  } else {
    logger_.Warn("image reference did not parse; poller will report errors per tick",
                 {{"ref", cfg_.ConfiguredRef}, {"error", parsed.error()}});
  }
}

::brasklet::Status Poller::Tick(const Context& ctx) {
  if (!cfg_.Enabled) return {};
  if (parsed_.Registry.empty()) {
    return recordTotalFailure(Errorf("image reference {} not parseable", Quote(cfg_.ConfiguredRef)));
  }
  Status status = Snapshot();
  status.Enabled = true;

  auto remote = head_->HeadManifest(ctx, parsed_);
  if (!remote) return recordTotalFailure(remote.error());
  status.Digest = *remote;

  if (digest_ != nullptr) {
    auto local = digest_->LocalDigest(ctx);
    if (!local) return recordPartialSuccess(std::move(status), Error::Wrap("local digest", local.error()));
    status.LocalDigest = *local;
  }

  if (auto configured = parseSemverPrefix(parsed_.Tag)) {
    auto tags = tags_->ListTags(ctx, parsed_);
    if (!tags) return recordPartialSuccess(std::move(status), Error::Wrap("list tags", tags.error()));
    // A cut list still counts for what it holds; the note tells that a newer tag may lie beyond the cut.
    status.TagListIncomplete = truncateError(tags->Incomplete, kMaxStatusErrorBytes);
    auto latest = LatestSemverTag(tags->Tags, configured->Suffix);
    auto latestVersion = latest ? parseSemverPrefix(*latest) : std::nullopt;
    if (latestVersion && versionOf(*latestVersion) > versionOf(*configured)) {
      // A digest belongs to its tag: a new tag starts without one until the registry gives it.
      if (*latest != status.LatestTag) status.LatestDigest.clear();
      status.LatestTag = *latest;
      Reference newer = parsed_;
      newer.Tag = *latest;
      newer.Digest.clear();
      if (auto digest = head_->HeadManifest(ctx, newer)) status.LatestDigest = *digest;
    }
  }

  computeUpdateAvailable(status);
  status.Ready = true;
  status.LastChecked = clock_.Now();
  status.LastError.clear();
  std::unique_lock lock(mu_);
  state_ = std::move(status);
  return {};
}

Status Poller::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Poller::MarkDisabled() {
  Status status;
  status.Enabled = false;
  status.Ready = true;
  status.ConfiguredRef = cfg_.ConfiguredRef;
  status.Registry = parsed_.Registry;
  status.Repository = parsed_.Repository;
  status.Tag = parsed_.Tag;
  std::unique_lock lock(mu_);
  state_ = std::move(status);
}

::brasklet::Status Poller::recordTotalFailure(const Error& err) {
  Error classified = withClass(err);
  std::unique_lock lock(mu_);
  state_.LastError = truncateError(classified.Text(), kMaxStatusErrorBytes);
  state_.LastChecked = clock_.Now();
  return Fail(classified);
}

::brasklet::Status Poller::recordPartialSuccess(Status status, const Error& err) {
  Error classified = withClass(err);
  status.Ready = true;
  status.LastChecked = clock_.Now();
  status.LastError = truncateError(classified.Text(), kMaxStatusErrorBytes);
  std::unique_lock lock(mu_);
  if (status.LatestTag.empty() && !state_.LatestTag.empty()) {
    status.LatestTag = state_.LatestTag;
    status.LatestDigest = state_.LatestDigest;
  }
  computeUpdateAvailable(status);
  state_ = std::move(status);
  return Fail(classified);
}

void Poller::computeUpdateAvailable(Status& s) {
  s.UpdateAvailable = !s.LatestTag.empty() || (!s.LocalDigest.empty() && !s.Digest.empty() && s.LocalDigest != s.Digest);
}

std::optional<SemverPrefix> parseSemverPrefix(std::string_view tag) {
  SemverPrefix v;
  std::string_view rest = tag;
  auto major = takeNumber(rest);
  if (!major || !rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  auto minor = takeNumber(rest);
  if (!minor || !rest.starts_with('.')) return std::nullopt;
  rest.remove_prefix(1);
  auto patch = takeNumber(rest);
  if (!patch) return std::nullopt;
  // A fourth number part (1.2.3.4) makes it something other than a version tag.
  if (!rest.empty() && (rest.front() == '.' || isDigit(rest.front()))) return std::nullopt;
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  v.Suffix = std::string(rest);
  return v;
}

std::optional<std::string> LatestSemverTag(const std::vector<std::string>& tags, std::string_view suffix) {
  std::optional<std::string> best;
  std::optional<SemverPrefix> bestVersion;
  for (const std::string& tag : tags) {
    auto v = parseSemverPrefix(tag);
    if (!v || v->Suffix != suffix) continue;
    if (!bestVersion || versionOf(*v) > versionOf(*bestVersion)) {
      best = tag;
      bestVersion = std::move(v);
    }
  }
  return best;
}

std::string truncateError(std::string_view text, std::size_t limit) {
  if (auto eol = text.find_first_of("\r\n"); eol != std::string_view::npos) text = text.substr(0, eol);
  if (text.size() <= limit) return std::string(text);
  // Back up to the start of the character that the byte limit would split, so the kept text stays valid.
  std::size_t cut = limit;
  std::size_t start = cut;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && cut - start < 3) --start;
  std::size_t length = sequenceLength(static_cast<unsigned char>(text[start]));
  if (start < cut && start + length > cut) cut = start;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace brasklet::imageupdate
