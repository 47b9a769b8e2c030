#include "server/JobList.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/Logger.h"
#include "http/RequestBody.h"

namespace brasklet::server {
namespace {

using records::Json;

// The bytes a JSON string holds as they are and HTML-safe output leaves alone: printable ASCII but the quote,
// the backslash, "<", ">" and "&". Texts are mostly runs of these, stepped over with one lookup per byte.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = false;
  return table;
}();

// The position of the first byte at or after `from` that is not plain (see kPlain), or the text's size.
// Sixteen bytes at a time where the machine has SSE2 (every x86-64): a byte below 0x20 or from 0x80 up reads
// as below 0x20 in a signed comparison, and the five others are compared for equality.
std::size_t skipPlain(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < text.size() && kPlain[bytes[i]]) ++i;
  return i;
}

bool isPlain(std::string_view text) { return skipPlain(text, 0) == text.size(); }

// A recogniser of the exact text the records' encoders write: keys in field order, members left out by the
// same rules, no white space, integers in the records' range, strings escaped the encoder's way.
class canonicalText {
 public:
  explicit canonicalText(std::string_view text) : s_(text) {}

  bool end() const { return i_ == s_.size(); }
  // A string read so far holds a byte that HTML-safe output escapes.
  bool htmlUnsafe() const { return htmlUnsafe_; }

  // A literal's length is known here, so the comparison compiles to a few loads instead of a call.
  template <std::size_t N>
  bool lit(const char (&expected)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - i_ < n || std::memcmp(s_.data() + i_, expected, n) != 0) return false;
    i_ += n;
    return true;
  }

  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // A decimal integer as the encoder writes an int: no sign on zero, no leading zeros, in range.
  bool integer(bool nonZero) {
    std::size_t start = i_;
    bool negative = false;
    if (peek('-')) {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
      return !negative && !nonZero && !(i_ < s_.size() && isDigit(s_[i_]));
    }
    std::int64_t value = 0;
    while (i_ < s_.size() && isDigit(s_[i_])) {
      if (i_ - start > 11) return false;
      value = value * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (negative) value = -value;
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
  }

  bool string(bool nonEmpty) {
    if (!peek('"')) return false;
    const std::size_t start = ++i_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    for (;;) {
      i_ = skipPlain(s_, i_);
      if (i_ >= s_.size()) break;
      const auto c = bytes[i_];
      if (c == '"') {
        ++i_;
        return !nonEmpty || i_ - 1 > start;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        if (c == '<' || c == '>' || c == '&') htmlUnsafe_ = true;
        ++i_;
        continue;
      }
      if (c == 0xE2) htmlUnsafe_ = true;  // U+2028 and U+2029 start so; others too, which costs only a scan
      std::size_t n = utf8Length();
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // The escapes the encoder writes: the short forms, and \u00xx (lower-case hex) for other control bytes.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    char e = s_[i_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i_ += 2;
      return true;
    }
    if (e != 'u' || i_ + 5 >= s_.size() || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1); };
    int hi = hex(s_[i_ + 4]);
    int lo = hex(s_[i_ + 5]);
    if (hi < 0 || lo < 0) return false;
    int v = hi * 16 + lo;
    if (v >= 0x20 || v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
    i_ += 6;
    return true;
  }

  // The length of the well-formed UTF-8 sequence at i_, 0 when it is not well-formed.
  std::size_t utf8Length() const {
    auto at = [this](std::size_t k) -> int {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1;
    };
    auto cont = [&](std::size_t k, int lo = 0x80, int hi = 0xBF) {
      int b = at(k);
      return b >= lo && b <= hi;
    };
    int c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool htmlUnsafe_ = false;
};

bool canonicalPR(canonicalText& t) {
  if (!t.lit("{\"branch\":") || !t.string(false)) return false;
  if (t.lit(",\"number\":") && !t.integer(true)) return false;
  if (t.lit(",\"title\":") && !t.string(true)) return false;
  return t.lit(",\"action\":") && t.string(false) && t.lit("}");
}

bool canonicalIssue(canonicalText& t) {
  return t.lit("{\"level\":") && t.integer(false) && t.lit(",\"message\":") && t.string(false) && t.lit("}");
}

template <class Item>
bool canonicalList(canonicalText& t, Item item) {
  if (!item(t)) return false;
  while (t.lit(",")) {
    if (!item(t)) return false;
  }
  return t.lit("]");
}

// Whether the text is canonical, and whether it can be copied as it is (canonical and nothing to escape).
struct canonicalCheck {
  bool canonical = false;
  bool copyAsIs = false;
};

canonicalCheck checkPRActivity(std::string_view text) {
  canonicalText t(text);
  auto done = [&t](bool ok) { return canonicalCheck{ok, ok && !t.htmlUnsafe()}; };
  if (!(t.lit("{\"automerged\":") && t.integer(false) && t.lit(",\"created\":") && t.integer(false) &&
        t.lit(",\"updated\":") && t.integer(false) && t.lit(",\"needsApproval\":") && t.integer(false) &&
        t.lit(",\"unchanged\":") && t.integer(false))) {
    return done(false);
  }
  if (t.lit(",\"prs\":[") && !canonicalList(t, canonicalPR)) return done(false);
  t.lit(",\"truncated\":true");
  return done(t.lit("}") && t.end());
}

canonicalCheck checkLogIssues(std::string_view text) {
  canonicalText t(text);
  auto done = [&t](bool ok) { return canonicalCheck{ok, ok && !t.htmlUnsafe()}; };
  if (!(t.lit("{\"warnCount\":") && t.integer(false) && t.lit(",\"errorCount\":") && t.integer(false))) return done(false);
  if (t.lit(",\"issues\":[") && !canonicalList(t, canonicalIssue)) return done(false);
  t.lit(",\"truncated\":true");
  return done(t.lit("}") && t.end());
}

// A JSON string, HTML-safe, written straight into the answer. Most texts (names, statuses, times) need no
// escape at all and are copied as they are.
void appendString(std::string& out, std::string_view value) {
  if (isPlain(value)) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  std::string quoted;
  AppendJSONString(quoted, value);
  http::AppendHTMLSafe(out, quoted);
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  appendString(out, value);
}

void appendDump(std::string& out, const Json& j) {
  http::AppendHTMLSafe(out, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A stored result column: as it is when canonical, else read and encoded again, else left out.
template <class Parse>
void appendResult(std::string& out, std::string_view key, std::string_view stored, canonicalCheck check,
                  Parse parse) {
  if (check.copyAsIs) {
    out += key;
    out += stored;
    return;
  }
  if (check.canonical) {
    out += key;
    http::AppendHTMLSafe(out, stored);
    return;
  }
  auto parsed = parse(stored);
  if (!parsed) return;
  out += key;
  appendDump(out, records::ToJSON(*parsed));
}

// A stored time as the records write it: as it is when it is in that form already (the store writes it so),
// else read and written again; a text that does not read is the zero time, as the store's own listing has it.
void appendTime(std::string& out, std::string_view key, std::string_view stored) {
  out += key;
  out += '"';
  if (isCanonicalTimeText(stored)) {
    out += stored;
  } else {
    out += records::TimeText(ParseRFC3339(stored).value_or(kZeroTime));
  }
  out += '"';
}

void appendProject(std::string& out, const statestore::RawProjectView& p) {
  appendText(out, "{\"name\":", p.Name);
  appendText(out, ",\"status\":", p.Status);
  appendTime(out, ",\"lastRun\":", p.LastRun);
  appendTime(out, ",\"lastSuccess\":", p.LastSuccess);
  if (p.Priority != 0) {
    out += ",\"priority\":";
    out += std::to_string(p.Priority);
  }
  // A waiting project's class and since when it waits.
  if (p.Status == records::ProjectState::Scheduled.str()) {
    if (!p.ScheduledAt.empty()) appendTime(out, ",\"scheduledAt\":", p.ScheduledAt);
    out += ",\"queueClass\":\"";
    out += records::QueueClassName(records::ClassOfPriority(p.Priority));
    out += '"';
  }
  if (p.RenovateResultStatus && !p.RenovateResultStatus->empty()) {
    appendText(out, ",\"renovateResultStatus\":", *p.RenovateResultStatus);
  }
  if (p.Duration && !p.Duration->empty()) appendText(out, ",\"duration\":", *p.Duration);
  if (p.PRActivityJSON) {
    appendResult(out, ",\"prActivity\":", *p.PRActivityJSON, checkPRActivity(*p.PRActivityJSON),
                 records::ParsePRActivity);
  }
  if (p.LogIssuesJSON) {
    appendResult(out, ",\"logIssues\":", *p.LogIssuesJSON, checkLogIssues(*p.LogIssuesJSON), records::ParseLogIssues);
  }
  out += '}';
}

// Room a piece keeps beyond kJobListPieceBytes: the project that crosses the mark is written whole.
constexpr std::size_t kPieceSlack = 16 * 1024;

class jobListWriter final : public statestore::JobListVisitor {
 public:
  jobListWriter(const JobListExtras& extras, std::string& out, const JobListSink& sink, JobListCache* cache)
      : extras_(extras), out_(out), sink_(sink), cache_(cache) {
    if (cache_ != nullptr) kept_ = cache_->Snapshot();
  }

  // False once the sink refused a piece: the rest is not written.
  bool ok() const { return ok_; }

  void BeginJob(const records::RenovateJob& job) override {
    if (jobs_++ > 0) out_ += ',';
    appendText(out_, "{\"name\":", job.Name);
    appendText(out_, ",\"cronExpression\":", job.Spec.Schedule);
    out_ += ",\"nextSchedule\":\"";
    out_ += records::TimeText(extras_.nextSchedule ? extras_.nextSchedule(job.Spec.Schedule) : kZeroTime);
    out_ += "\",\"projects\":[";
    projects_ = 0;
  }

  bool KeepsRows() const override { return kept_ != nullptr; }

  bool Holds(const statestore::ProjectRowKey& key) const override {
    auto found = kept_->find(key.Id);
    return found != kept_->end() && found->second.Revision == key.Revision;
  }

  void ProjectKept(const statestore::ProjectRowKey& key) override {
    if (!ok_) return;
    auto found = kept_->find(key.Id);
    if (found == kept_->end()) {
      ok_ = false;  // asked for a row it was told is not held: the answer cannot be whole
      return;
    }
    if (projects_++ > 0) out_ += ',';
    out_ += *found->second.Text;
    seen_.push_back(key.Id);
    if (sink_ && out_.size() >= kJobListPieceBytes) handOver();
  }

  void Project(const statestore::RawProjectView& row) override {
    if (!ok_) return;
    if (projects_++ > 0) out_ += ',';
    const std::size_t at = out_.size();
    appendProject(out_, row);
    if (kept_ != nullptr && row.Key) {
      seen_.push_back(row.Key->Id);
      written_.emplace(row.Key->Id, JobListCache::Entry{.Revision = row.Key->Revision,
                                                        .Text = std::make_shared<const std::string>(
                                                            std::string_view(out_).substr(at))});
    }
    if (sink_ && out_.size() >= kJobListPieceBytes) handOver();
  }

  void EndJob(const records::RenovateJob& job) override {
    out_ += ']';
    if (job.Spec.Provider && !job.Spec.Provider->Name.empty()) {
      appendText(out_, ",\"platform\":", job.Spec.Provider->Name);
    }
    if (job.Spec.Provider && !job.Spec.Provider->Endpoint.empty()) {
      appendText(out_, ",\"platformEndpoint\":", job.Spec.Provider->Endpoint);
    }
    if (job.Status.ExecutionOptions) {
      out_ += ",\"executionOptions\":";
      appendDump(out_, records::ToJSON(*job.Status.ExecutionOptions));
    }
    out_ += ",\"debugMode\":";
    appendDump(out_, records::ToJSON(buildDebugModeInfo(job.Status.ExecutionOptions)));
    out_ += ",\"webhookEnabled\":";
    out_ += job.Spec.Webhook && job.Spec.Webhook->Enabled ? "true" : "false";
    auto found = extras_.discovery.find(job.Name);
    const statestore::DiscoveryStatus* discovery = found == extras_.discovery.end() ? nullptr : &found->second;
    appendText(out_, ",\"discoveryStatus\":",
               discovery != nullptr && !discovery->Status.empty() ? std::string_view(discovery->Status) : "idle");
    if (discovery != nullptr && discovery->StartedAt) {
      out_ += ",\"discoveryStarted\":\"";
      out_ += records::TimeText(*discovery->StartedAt);
      out_ += '"';
    }
    if (discovery != nullptr && !discovery->Error.empty()) {
      appendText(out_, ",\"discoveryError\":", discovery->Error);
    }
    out_ += '}';
  }

  // After an answer written in full: the cache keeps the projects of this answer, unless they are what it
  // holds already (no row written anew, none gone).
  void keepWritten() {
    if (cache_ == nullptr || kept_ == nullptr) return;
    if (written_.empty() && seen_.size() == kept_->size()) return;
    auto table = std::make_shared<JobListCache::Table>();
    table->reserve(seen_.size());
    for (std::int64_t id : seen_) {
      if (auto fresh = written_.find(id); fresh != written_.end()) {
        table->emplace(id, std::move(fresh->second));
      } else if (auto old = kept_->find(id); old != kept_->end()) {
        table->emplace(id, old->second);
      }
    }
    cache_->Keep(std::move(table));
  }

 private:
  void handOver() {
    std::string piece = std::move(out_);
    out_ = std::string();
    out_.reserve(kJobListPieceBytes + kPieceSlack);
    ok_ = sink_(std::move(piece));
  }

  const JobListExtras& extras_;
  std::string& out_;
  const JobListSink& sink_;
  JobListCache* cache_;
  std::shared_ptr<const JobListCache::Table> kept_;
  std::vector<std::int64_t> seen_;    // the rows of this answer, kept or written
  JobListCache::Table written_;       // what this answer wrote anew
  std::size_t jobs_ = 0;
  std::size_t projects_ = 0;
  bool ok_ = true;
};

}  // namespace

std::shared_ptr<const JobListCache::Table> JobListCache::Snapshot() const {
  std::lock_guard lock(mu_);
  return table_;
}

void JobListCache::Keep(std::shared_ptr<const Table> table) {
  std::shared_ptr<const Table> old;
  std::lock_guard lock(mu_);
  old = std::exchange(table_, std::move(table));
  // `old` is let go after the lock: the last holder of a large table frees it outside.
}

std::size_t JobListCache::Size() const {
  std::lock_guard lock(mu_);
  return table_->size();
}

bool isCanonicalPRActivity(std::string_view text) { return checkPRActivity(text).canonical; }

bool isCanonicalLogIssues(std::string_view text) { return checkLogIssues(text).canonical; }

bool isCanonicalTimeText(std::string_view text) {
  // RFC 3339 in UTC with "T" and "Z", the fraction (if any) of one to nine digits without a trailing zero,
  // and a time that reads: what TimeText writes.
  if (text.size() < 20 || text.size() == 21 || text.size() > 30 || text[10] != 'T' || text.back() != 'Z') {
    return false;
  }
  if (text.size() > 20 && (text[19] != '.' || text[text.size() - 2] == '0')) return false;
  // Every row has two times, so the common case is checked here: digits where digits belong, a real date and
  // time of day, in years whose every instant the times can hold. The rest (the zero time, the edges of the
  // range, anything odd) is read in full.
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  auto number = [&](std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (!digit(i)) return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  bool fast = year >= 1678 && year <= 2261 && text[4] == '-' && text[7] == '-' && text[13] == ':' &&
              text[16] == ':' && month >= 1 && month <= 12 && day >= 1 && hour >= 0 && hour <= 23 &&
              minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  if (fast) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    fast = day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    for (std::size_t i = 20; fast && i + 1 < text.size(); ++i) fast = digit(i);
    if (fast) return true;
  }
  return ParseRFC3339(text).has_value();
}

Status AppendJobList(const Context& ctx, statestore::JobStore& store, const JobListExtras& extras,
                     std::string& out, const JobListSink& sink, JobListCache* cache) {
  const std::size_t start = out.size();
  if (sink) out.reserve(start + kJobListPieceBytes + kPieceSlack);
  out += '[';
  jobListWriter writer(extras, out, sink, cache);
  auto st = store.VisitRenovateJobsRaw(ctx, writer);
  if (st && !writer.ok()) st = Fail(Error("job list: the answer's reader went away", ErrorKind::Network));
  if (!st) {
    out.resize(std::min(out.size(), start));
    return st;
  }
  out += "]\n";
  writer.keepWritten();
  return {};
}

}  // namespace brasklet::server
