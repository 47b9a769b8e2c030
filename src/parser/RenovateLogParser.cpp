#include "parser/RenovateLogParser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include <date/date.h>
#include <re2/re2.h>
#include <simdjson.h>

#include "core/Text.h"

namespace brasklet::parser {
namespace {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;
namespace PRActions = records::PRActions;
using records::PRAction;
using records::PRDetail;

// A line that does not fit into 1 MiB (line feed included) ends the reading; what came before it counts.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxIssues = 20;
constexpr std::size_t kMaxIssueMessageBytes = 256;
constexpr std::size_t kMaxDetails = 100;
constexpr std::int64_t kWarnLevel = 40;
constexpr std::int64_t kErrorLevel = 50;
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// The messages the parser reacts to, in the order they are tested.
enum class Message {
  Other,
  RepositoryFinished,
  CreatingPR,
  UpdatingPR,
  DoesNotNeedUpdating,
  GitPush,
  PRCreated,
  PRAutomerged,
  BranchesInfoExtended,
  // Current Renovate prints these instead of "Updating PR" and for a branch merged without a pull request.
  PRUpdated,
  BranchAutomerged,
  // The forge's rate limit (RateLimitHit): the abort, and the lines that carry the forge's response.
  RateLimitAborted,
  GitHubRateLimit,
  HostError,
  UnknownError,
  // Renovate's own version: 44.x prints it with "Renovate started", 39.x first with "Repository started".
  RenovateStarted,
  RepositoryStarted,
  // The count of dependencies found ("stats": {"total": {"depCount": N}}), one line per base branch.
  DependencyExtractionComplete,
};

// Renovate's result text when the forge's rate limit ended the run.
constexpr std::string_view kRateLimitResult = "rate-limit-exceeded";
// Host types of the forges' own API clients: a 429 from a package registry is not the forge's limit.
constexpr std::array<std::string_view, 5> kForgeHostTypes = {"github", "gitlab", "gitea", "forgejo", "bitbucket"};

Message classify(std::string_view msg) {
  if (msg == "Repository finished") return Message::RepositoryFinished;
  if (msg == "Creating PR") return Message::CreatingPR;
  if (msg == "Updating PR") return Message::UpdatingPR;
  if (msg.find("does not need updating") != std::string_view::npos) return Message::DoesNotNeedUpdating;
  if (msg == "git push") return Message::GitPush;
  if (msg == "PR created") return Message::PRCreated;
  if (msg == "PR automerged") return Message::PRAutomerged;
  if (msg == "branches info extended") return Message::BranchesInfoExtended;
  if (msg == "PR updated") return Message::PRUpdated;
  if (msg == "Branch automerged") return Message::BranchAutomerged;
  if (msg == "Rate limit exceeded - aborting") return Message::RateLimitAborted;
  if (msg == "GitHub failure: rate limit" || msg == "GitHub failure: secondary rate limit" ||
      msg == "GitHub failure: abuse detection") {
    return Message::GitHubRateLimit;
  }
  if (msg == "Host error") return Message::HostError;
  if (msg == "Repository has unknown error") return Message::UnknownError;
  if (msg == "Renovate started") return Message::RenovateStarted;
  if (msg == "Repository started") return Message::RepositoryStarted;
  if (msg == "Dependency extraction complete") return Message::DependencyExtractionComplete;
  return Message::Other;
}

const RE2& pullRequestURLPattern() {
  static const RE2 pattern(R"re(https?://[^\s"]+/(?:pulls|pull|merge_requests)/(\d+))re");
  return pattern;
}

const RE2& pullRequestNumberPattern() {
  static const RE2 pattern(R"(Pull Request #(\d+))");
  return pattern;
}

// A decimal pull-request number; digits that do not fit an int do not parse.
std::optional<int> parseNumber(std::string_view digits) {
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void increment(int& counter) {
  if (counter < std::numeric_limits<int>::max()) ++counter;
}

// The members of a line's shape are read as a typed decoder would: a missing member or null reads as the zero
// value, any other JSON type than the shape's makes the whole shape fail.
bool readString(dom::object line, std::string_view key, std::string_view& out) {
  dom::element member;
  auto error = line.at_key(key).get(member);
  if (error == simdjson::NO_SUCH_FIELD || (!error && member.is_null())) {
    out = {};
    return true;
  }
  return !error && member.get_string().get(out) == simdjson::SUCCESS;
}

bool readInt64(dom::object line, std::string_view key, std::int64_t& out) {
  dom::element member;
  auto error = line.at_key(key).get(member);
  if (error == simdjson::NO_SUCH_FIELD || (!error && member.is_null())) {
    out = 0;
    return true;
  }
  return !error && member.get_int64().get(out) == simdjson::SUCCESS;
}

// Pull-request numbers are held as int; a larger number is not one Renovate can have printed.
bool readNumber(dom::element member, std::optional<int>& out) {
  if (member.is_null()) {
    out.reset();
    return true;
  }
  std::int64_t value = 0;
  if (member.get_int64().get(value) || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool readNumber(dom::object line, std::string_view key, int& out) {
  dom::element member;
  auto error = line.at_key(key).get(member);
  if (error == simdjson::NO_SUCH_FIELD) {
    out = 0;
    return true;
  }
  std::optional<int> value;
  if (error || !readNumber(member, value)) return false;
  out = value.value_or(0);
  return true;
}

// The first 256 bytes of a long message and "…". The cut moves back to the start of a character that would be
// split, so the stored text stays valid UTF-8 (JSON writers reject or mangle a broken sequence).
std::string issueMessage(std::string_view msg) {
  if (msg.size() <= kMaxIssueMessageBytes) return std::string(msg);
  std::size_t cut = kMaxIssueMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
  std::string out(msg.substr(0, cut));
  out += kEllipsis;
  return out;
}

std::string resultStatus(std::string_view result, std::string_view status) {
  if (result == "disabled-by-config") return "Disabled";
  if (result == "disabled-no-config") return "No Config";
  if (result == "disabled-closed-onboarding") return "Onboarding Closed";
  if (!result.empty()) return std::string(result);
  if (status == "onboarding") return "Onboarding";
  return "Unknown";
}

// A header value that is a whole number of seconds.
std::optional<std::int64_t> headerSeconds(dom::object headers, std::string_view name) {
  dom::element value;
  if (headers.at_key(name).get(value)) return std::nullopt;
  std::int64_t seconds = 0;
  if (value.is_int64()) {
    if (value.get_int64().get(seconds)) return std::nullopt;
  } else {
    std::string_view text;
    if (value.get_string().get(text)) return std::nullopt;
    text = TrimSpace(text);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  }
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// An HTTP date (IMF-fixdate, "Wed, 21 Oct 2015 07:28:00 GMT").
std::optional<Time> httpDate(std::string_view text) {
  static const RE2 pattern(R"(^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  int day = 0;
  std::string month;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!RE2::FullMatch(TrimSpace(text), pattern, &day, &month, &year, &hour, &minute, &second)) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto found = std::find(kMonths.begin(), kMonths.end(), month);
  if (found == kMonths.end() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(found - kMonths.begin() + 1)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return Time(date::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// When the forge's limit resets, from the headers of its answer: "retry-after" first (seconds counted from the
// time of the line that logged the answer, or an HTTP date), as the forges ask a client to heed it before
// anything else; else the reset of the exhausted budget (GitHub's "x-ratelimit-reset", GitLab's
// "ratelimit-reset", both in seconds since 1970).
std::optional<Time> resetTime(dom::object headers, std::optional<Time> lineTime) {
  // Seconds since 1970 from 2001 on; a smaller number is a delay, not a time.
  constexpr std::int64_t kEpochFloor = 1'000'000'000;
  constexpr std::int64_t kEpochCeiling = 100'000'000'000;
  if (auto seconds = headerSeconds(headers, "retry-after"); seconds && *seconds < kEpochFloor) {
    if (lineTime) return *lineTime + std::chrono::seconds(*seconds);
  } else if (dom::element value; !seconds && !headers.at_key("retry-after").get(value)) {
    std::string_view text;
    if (!value.get_string().get(text)) {
      if (auto at = httpDate(text)) return at;
    }
  }
  for (std::string_view name : {"x-ratelimit-reset", "ratelimit-reset"}) {
    if (auto seconds = headerSeconds(headers, name); seconds && *seconds >= kEpochFloor && *seconds < kEpochCeiling) {
      return Time(std::chrono::seconds(*seconds));
    }
  }
  return std::nullopt;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The working state of one parse: of one text (Run), or of a stream fed piece by piece (feedLines and
// lastLine, then finish).
class LogParser {
 public:
  LogParseResult Run(std::string_view text) {
    const char* const end = text.data() + text.size();
    const char* rest = feedLines(text.data(), end);
    if (rest != nullptr && rest < end) {
      const auto length = static_cast<std::size_t>(end - rest);
      lastLine(rest, length, length);
    }
    return finish();
  }

  // Handles the complete lines of [position, end) where they lie. Returns where the unfinished last line
  // begins (`end` when there is none), or null when a line too long to read ends the reading.
  const char* feedLines(const char* position, const char* end) {
    while (position < end) {
      const auto remaining = static_cast<std::size_t>(end - position);
      const auto* feed = static_cast<const char*>(std::memchr(position, '\n', std::min(remaining, kMaxLineBytes)));
      if (feed == nullptr) return remaining >= kMaxLineBytes ? nullptr : position;
      std::size_t length = static_cast<std::size_t>(feed - position);
      if (length > 0 && position[length - 1] == '\r') --length;
      if (length > 0) handleLine(position, length, remaining);
      position = feed + 1;
    }
    return end;
  }

  // One line without its line feed; `readable` as for handleLine.
  void lastLine(const char* line, std::size_t length, std::size_t readable) {
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length > 0) handleLine(line, length, readable);
  }

  LogParseResult finish() {
    LogParseResult result;
    result.HasIssues = hasIssues_;
    result.RenovateResultStatus = std::move(resultStatus_);
    if (rateLimit_) {
      result.RateLimit = std::move(rateLimit_);
      result.RateLimit->ResetAt = resetAt_;
    }
    result.RenovateVersion = std::move(version_);
    result.Dependencies = dependencies_;
    if (anyDecoded_) {
      result.PRActivity = buildActivity();
      result.LogIssues = records::LogIssues{warnCount_, errorCount_, std::move(issues_), issuesTruncated_};
    }
    return result;
  }

 private:
  // `readable` is how many bytes of the text from `line` on may be read: simdjson reads up to 64 bytes past
  // the end of what it parses, so lines near the end of the text are copied into a padded buffer.
  void handleLine(const char* line, std::size_t length, std::size_t readable) {
    if (readable - length < kPadding) {
      if (padded_.size() < length + kPadding) padded_.resize(length + kPadding);
      std::memcpy(padded_.data(), line, length);
      line = padded_.data();
    }
    if (anyDecoded_ && hasNoEffect(line, length)) return;
    decodeLine(line, length);
  }

  // Most lines are debug chatter below level 40 with a message no handler reads; once some line has decoded,
  // such a line changes nothing. The on-demand reader settles that from the first few members without
  // building the line; whatever it cannot settle plainly goes to the full decode, so both roads agree.
  bool hasNoEffect(const char* line, std::size_t length) {
    ondemand::document document;
    if (onDemand_.iterate(line, length, length + kPadding).get(document)) return false;
    ondemand::object object;
    if (document.get_object().get(object)) return false;
    bool haveLevel = false;
    bool haveMsg = false;
    for (auto member : object) {
      ondemand::field field;
      if (std::move(member).get(field)) return false;
      const ondemand::raw_json_string key = field.key();
      if (keyHasEscape(key)) return false;
      if (!haveLevel && key == "level") {
        ondemand::json_type type;
        if (field.value().type().get(type)) return false;
        if (type != ondemand::json_type::null) {
          std::int64_t level = 0;
          if (field.value().get_int64().get(level) || level >= kWarnLevel) return false;
        }
        haveLevel = true;
      } else if (!haveMsg && key == "msg") {
        ondemand::json_type type;
        if (field.value().type().get(type)) return false;
        if (type != ondemand::json_type::null) {
          std::string_view msg;
          if (field.value().get_string().get(msg) || classify(msg) != Message::Other) return false;
        }
        haveMsg = true;
      }
      if (haveLevel && haveMsg) return true;
    }
    return false;
  }

  // Keys written with escapes are left to the full decode, which compares unescaped keys.
  static bool keyHasEscape(const ondemand::raw_json_string& key) {
    for (const char* c = key.raw(); *c != '"'; ++c) {
      if (*c == '\\') return true;
    }
    return false;
  }

  void decodeLine(const char* data, std::size_t length) {
    dom::element root;
    if (dom_.parse(data, length, false).get(root)) return;
    dom::object line;
    if (root.get_object().get(line)) return;
    std::int64_t level = 0;
    std::string_view msg;
    if (!readInt64(line, "level", level) || !readString(line, "msg", msg)) return;
    if (level >= kWarnLevel) takeIssue(level, msg);
    dispatch(line, msg);
    anyDecoded_ = true;
  }

  void takeIssue(std::int64_t level, std::string_view msg) {
    hasIssues_ = true;
    increment(level >= kErrorLevel ? errorCount_ : warnCount_);
    if (msg.empty()) return;
    std::string message = issueMessage(msg);
    // Only the listed messages need remembering: once the list is full every new message just keeps the
    // truncation flag set, so the memory stays bounded on logs full of distinct warnings.
    for (const auto& issue : issues_) {
      if (issue.Message == message) return;
    }
    if (issues_.size() == kMaxIssues) {
      issuesTruncated_ = true;
      return;
    }
    issues_.push_back(records::LogIssue{clampToInt(level), std::move(message)});
  }

  void dispatch(dom::object line, std::string_view msg) {
    switch (classify(msg)) {
      case Message::RepositoryFinished: return onRepositoryFinished(line);
      case Message::CreatingPR: return onPullRequestWrite(line, PRActions::Created);
      case Message::UpdatingPR: return onPullRequestWrite(line, PRActions::Updated);
      case Message::DoesNotNeedUpdating: return onUnchanged(line, msg);
      case Message::GitPush: return onGitPush(line);
      case Message::PRCreated: return onPRCreated(line);
      case Message::PRAutomerged: return onPRAutomerged(line);
      case Message::BranchesInfoExtended: return onBranchesInfo(line);
      case Message::PRUpdated: return onPRUpdated(line);
      case Message::BranchAutomerged: return onBranchAutomerged(line);
      case Message::RateLimitAborted: return rateLimited(msg);
      case Message::GitHubRateLimit: return onForgeResponse(line, msg, false);
      case Message::HostError: return onHostError(line, msg);
      case Message::UnknownError: return onForgeResponse(line, msg, true);
      case Message::RenovateStarted:
      case Message::RepositoryStarted: return onStarted(line);
      case Message::DependencyExtractionComplete: return onExtractionComplete(line);
      case Message::Other: return;
    }
  }

  PRDetail& getOrCreateDetail(std::string_view branch) {
    auto found = details_.find(branch);
    if (found != details_.end()) return found->second;
    PRDetail detail;
    detail.Branch = std::string(branch);
    return details_.emplace(detail.Branch, std::move(detail)).first->second;
  }

  static void takeTitleIfNone(PRDetail& detail, std::string_view title) {
    if (detail.Title.empty() && !title.empty()) detail.Title = std::string(title);
  }

  // The first version the log reports is the one the run started with.
  void onStarted(dom::object line) {
    if (version_) return;
    std::string_view version;
    if (!readString(line, "renovateVersion", version) || version.empty()) return;
    version_ = std::string(version.substr(0, 64));
  }

  // Several base branches each report their own count: the largest stands for the repository.
  void onExtractionComplete(dom::object line) {
    std::int64_t count = 0;
    if (line.at_pointer("/stats/total/depCount").get_int64().get(count) || count < 0) return;
    const int clamped = clampToInt(count);
    if (!dependencies_ || clamped > *dependencies_) dependencies_ = clamped;
  }

  void onRepositoryFinished(dom::object line) {
    std::string_view result;
    std::string_view status;
    if (!readString(line, "result", result) || !readString(line, "status", status)) return;
    resultStatus_ = resultStatus(result, status);
    if (result == kRateLimitResult) rateLimited("Repository finished");
  }

  void rateLimited(std::string_view msg) {
    if (!rateLimit_) rateLimit_.emplace().Message = std::string(msg);
  }

  // A GitHub rate-limit line (turned into "rate-limit-exceeded" by Renovate's GitHub client, whose abort line
  // follows) lends its reset time; a line whose response was 429 is the rate limit itself when `on429`.
  void onForgeResponse(dom::object line, std::string_view msg, bool on429) {
    dom::element response;
    if (line.at_pointer("/err/response").get(response)) return;
    std::int64_t status = 0;
    if (dom::element code; !response.at_key("statusCode").get(code) && code.get_int64().get(status)) status = 0;
    if (on429 && status != 429) return;
    if (on429) rateLimited(msg);
    takeResetTime(line, response);
  }

  void onHostError(dom::object line, std::string_view msg) {
    std::string_view hostType;
    if (!readString(line, "hostType", hostType)) return;
    if (std::find(kForgeHostTypes.begin(), kForgeHostTypes.end(), hostType) == kForgeHostTypes.end()) return;
    onForgeResponse(line, msg, true);
  }

  void takeResetTime(dom::object line, dom::element response) {
    dom::object headers;
    if (response.at_key("headers").get(headers)) return;
    std::string_view lineTime;
    (void)readString(line, "time", lineTime);
    if (auto reset = resetTime(headers, ParseRFC3339(lineTime))) {
      if (!resetAt_ || *reset > *resetAt_) resetAt_ = reset;
    }
  }

  void onPullRequestWrite(dom::object line, const PRAction& action) {
    std::string_view branch;
    std::string_view title;
    if (!readString(line, "branch", branch) || !readString(line, "title", title) || branch.empty()) return;
    PRDetail& detail = getOrCreateDetail(branch);
    detail.Action = action;
    detail.Title = std::string(title);
  }

  void onUnchanged(dom::object line, std::string_view msg) {
    std::string_view branch;
    if (!readString(line, "branch", branch)) return;
    re2::StringPiece digits;
    if (!RE2::PartialMatch(msg, pullRequestNumberPattern(), &digits)) return;
    const auto number = parseNumber(std::string_view(digits.data(), digits.size()));
    if (!number || branch.empty()) return;
    PRDetail& detail = getOrCreateDetail(branch);
    detail.Action = PRActions::Unchanged;
    detail.Number = *number;
  }

  void onGitPush(dom::object line) {
    std::string_view branch;
    if (!readString(line, "branch", branch) || branch.empty()) return;
    std::vector<std::string_view> remoteMessages;
    if (!readRemoteMessages(line, remoteMessages)) return;
    for (const auto& message : remoteMessages) {
      re2::StringPiece digits;
      if (!RE2::PartialMatch(message, pullRequestURLPattern(), &digits)) continue;
      PRDetail& detail = getOrCreateDetail(branch);
      if (const auto number = parseNumber(std::string_view(digits.data(), digits.size()))) detail.Number = *number;
      return;
    }
  }

  // "result": {"remoteMessages": {"all": [strings]}}, each level missing or null reading as empty.
  static bool readRemoteMessages(dom::object line, std::vector<std::string_view>& out) {
    dom::element result;
    auto error = line.at_key("result").get(result);
    if (error == simdjson::NO_SUCH_FIELD || (!error && result.is_null())) return true;
    dom::object resultObject;
    if (error || result.get_object().get(resultObject)) return false;
    dom::element remote;
    error = resultObject.at_key("remoteMessages").get(remote);
    if (error == simdjson::NO_SUCH_FIELD || (!error && remote.is_null())) return true;
    dom::object remoteObject;
    if (error || remote.get_object().get(remoteObject)) return false;
    dom::element all;
    error = remoteObject.at_key("all").get(all);
    if (error == simdjson::NO_SUCH_FIELD || (!error && all.is_null())) return true;
    dom::array list;
    if (error || all.get_array().get(list)) return false;
    for (dom::element item : list) {
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      std::string_view text;
      if (item.get_string().get(text)) return false;
      out.push_back(text);
    }
    return true;
  }

  void onPRCreated(dom::object line) {
    std::string_view branch;
    int number = 0;
    std::string_view title;
    if (!readString(line, "branch", branch) || !readNumber(line, "pr", number) ||
        !readString(line, "prTitle", title) || branch.empty() || number <= 0) {
      return;
    }
    PRDetail& detail = getOrCreateDetail(branch);
    detail.Number = number;
    takeTitleIfNone(detail, title);
    // At info level Renovate does not print "Creating PR"; without this a created pull request would later be
    // counted as updated.
    if (detail.Action.empty()) detail.Action = PRActions::Created;
  }

  // "PR automerged" and "PR updated" carry the same members and differ only in the action.
  void onPRWithNumber(dom::object line, const PRAction& action) {
    std::string_view branch;
    int number = 0;
    std::string_view title;
    if (!readString(line, "branch", branch) || !readNumber(line, "pr", number) ||
        !readString(line, "prTitle", title) || branch.empty()) {
      return;
    }
    PRDetail& detail = getOrCreateDetail(branch);
    detail.Action = action;
    if (number > 0) detail.Number = number;
    takeTitleIfNone(detail, title);
  }

  void onPRAutomerged(dom::object line) { onPRWithNumber(line, PRActions::Automerged); }
  void onPRUpdated(dom::object line) { onPRWithNumber(line, PRActions::Updated); }

  void onBranchAutomerged(dom::object line) {
    std::string_view branch;
    if (!readString(line, "branch", branch) || branch.empty()) return;
    getOrCreateDetail(branch).Action = PRActions::Automerged;
  }

  struct BranchInformation {
    std::string_view BranchName;
    std::optional<int> PRNo;
    std::string_view PRTitle;
    std::string_view Result;
  };

  // The whole list is read before anything is applied: one malformed element fails the line's shape.
  static bool readBranchesInformation(dom::object line, std::vector<BranchInformation>& out) {
    dom::element member;
    auto error = line.at_key("branchesInformation").get(member);
    if (error == simdjson::NO_SUCH_FIELD || (!error && member.is_null())) return true;
    dom::array list;
    if (error || member.get_array().get(list)) return false;
    for (dom::element item : list) {
      BranchInformation info;
      if (item.is_null()) {
        out.push_back(info);
        continue;
      }
      dom::object object;
      if (item.get_object().get(object)) return false;
      dom::element prNo;
      auto prNoError = object.at_key("prNo").get(prNo);
      if (prNoError && prNoError != simdjson::NO_SUCH_FIELD) return false;
      if (!prNoError && !readNumber(prNo, info.PRNo)) return false;
      if (!readString(object, "branchName", info.BranchName) || !readString(object, "prTitle", info.PRTitle) ||
          !readString(object, "result", info.Result)) {
        return false;
      }
      out.push_back(info);
    }
    return true;
  }

  void onBranchesInfo(dom::object line) {
    std::vector<BranchInformation> branches;
    if (!readBranchesInformation(line, branches)) return;
    for (const auto& info : branches) {
      if (info.BranchName.empty()) continue;
      if (auto found = details_.find(info.BranchName); found != details_.end()) {
        takeTitleIfNone(found->second, info.PRTitle);
        continue;
      }
      const bool needsApproval = info.Result == "needs-approval";
      if (!needsApproval && info.Result != "done" && info.Result != "automerged" && !info.Result.empty()) continue;
      PRDetail& detail = getOrCreateDetail(info.BranchName);
      detail.Action = needsApproval ? PRActions::NeedsApproval : PRActions::Unchanged;
      detail.Title = std::string(info.PRTitle);
      if (info.PRNo) detail.Number = *info.PRNo;
    }
  }

  records::PRActivity buildActivity() {
    records::PRActivity activity;
    activity.PRs.reserve(details_.size());
    for (auto& [branch, detail] : details_) {
      if (detail.Action.empty() && detail.Number > 0) detail.Action = PRActions::Updated;
      if (detail.Action == PRActions::Automerged) increment(activity.Automerged);
      else if (detail.Action == PRActions::Created) increment(activity.Created);
      else if (detail.Action == PRActions::Updated) increment(activity.Updated);
      else if (detail.Action == PRActions::NeedsApproval) increment(activity.NeedsApproval);
      else if (detail.Action == PRActions::Unchanged) increment(activity.Unchanged);
      activity.PRs.push_back(std::move(detail));
    }
    std::sort(activity.PRs.begin(), activity.PRs.end(), [](const PRDetail& a, const PRDetail& b) {
      const int rankA = records::PRActionRank(a.Action);
      const int rankB = records::PRActionRank(b.Action);
      if (rankA != rankB) return rankA < rankB;
      return a.Branch < b.Branch;
    });
    if (activity.PRs.size() > kMaxDetails) {
      activity.PRs.resize(kMaxDetails);
      activity.Truncated = true;
    }
    return activity;
  }

  ondemand::parser onDemand_;
  dom::parser dom_;
  std::vector<char> padded_;

  bool anyDecoded_ = false;
  bool hasIssues_ = false;
  std::optional<std::string> version_;
  std::optional<int> dependencies_;
  std::optional<std::string> resultStatus_;
  std::optional<RateLimitHit> rateLimit_;
  std::optional<Time> resetAt_;
  std::unordered_map<std::string, PRDetail, StringHash, std::equal_to<>> details_;
  std::vector<records::LogIssue> issues_;
  bool issuesTruncated_ = false;
  int warnCount_ = 0;
  int errorCount_ = 0;
};

}  // namespace

LogParseResult ParseRenovateLogs(std::string_view text) { return LogParser().Run(text); }

struct LogStreamParser::State {
  LogParser parser;
  std::string pending;   // the unfinished last line of what was written
  bool stopped = false;  // a line too long to read ended the reading
};

LogStreamParser::LogStreamParser() : state_(std::make_unique<State>()) {}
LogStreamParser::~LogStreamParser() = default;

void LogStreamParser::Write(std::string_view data) {
  State& s = *state_;
  if (s.stopped || data.empty()) return;
  if (!s.pending.empty()) {
    const auto feed = data.find('\n');
    const std::size_t length = s.pending.size() + (feed == std::string_view::npos ? data.size() : feed);
    if (length >= kMaxLineBytes) {
      s.stopped = true;
      s.pending.clear();
      return;
    }
    if (feed == std::string_view::npos) {
      s.pending.append(data);
      return;
    }
    s.pending.append(data.substr(0, feed));
    s.parser.lastLine(s.pending.data(), s.pending.size(), s.pending.size());
    s.pending.clear();
    data.remove_prefix(feed + 1);
  }
  const char* const end = data.data() + data.size();
  const char* rest = s.parser.feedLines(data.data(), end);
  if (rest == nullptr) {
    s.stopped = true;
    return;
  }
  s.pending.assign(rest, end);
}

LogParseResult LogStreamParser::Finish() {
  State& s = *state_;
  if (!s.stopped && !s.pending.empty()) s.parser.lastLine(s.pending.data(), s.pending.size(), s.pending.size());
  s.pending.clear();
  return s.parser.finish();
}

records::Json ToJSON(const LogParseResult& result) {
  records::Json j = records::Json::object();
  j["hasIssues"] = result.HasIssues;
  if (result.RenovateResultStatus) j["renovateResultStatus"] = *result.RenovateResultStatus;
  if (result.RenovateVersion) j["renovateVersion"] = *result.RenovateVersion;
  if (result.Dependencies) j["dependencies"] = *result.Dependencies;
  if (result.PRActivity) j["prActivity"] = records::ToJSON(*result.PRActivity);
  if (result.LogIssues) j["logIssues"] = records::ToJSON(*result.LogIssues);
  if (result.RateLimit) {
    records::Json rateLimit = records::Json::object();
    rateLimit["message"] = result.RateLimit->Message;
    if (result.RateLimit->ResetAt) rateLimit["resetAt"] = FormatRFC3339(*result.RateLimit->ResetAt);
    j["rateLimit"] = std::move(rateLimit);
  }
  return j;
}

}  // namespace brasklet::parser
