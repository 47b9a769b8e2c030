/*
 * Gathers bytes into lines and hands each line to a sink as head, member part or tail. Write and
 * End build the lines, line() places each one by its JSON fields, and hold and release keep the
 * nameless lines that fall between parts. current_, states_ and anyBegun_ carry the position from
 * one line to the next, so bytes must come in output order and End last. HeadFor stands apart: it
 * is static and works on a head's text already gathered.
 */
#include "executor/BatchSplitter.h"

#include <algorithm>

#include <simdjson.h>

namespace brasklet::executor {

namespace {

constexpr std::string_view kRepositoryFinished = "Repository finished";

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// What the splitter reads of a line: its top-level "repository", "msg", "level" and "exitCode". The line is
// parsed whole (and so validated) before any field is read: a line cut off or broken anywhere counts as no
// JSON at all.
struct BatchSplitter::fields {
  simdjson::dom::parser parser;
  std::string repository;
  bool object = false;
  bool finished = false;
  std::int64_t level = 0;
  std::int64_t exitCode = 0;

  void read(std::string_view line) {
    // The object is reused from line to line, so everything is reset first; a missing or mistyped
    // field then keeps its default.
    object = false;
    finished = false;
    repository.clear();
    level = 0;
    exitCode = 0;
    auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || line[start] != '{') return;
    simdjson::dom::element doc;
    // The last argument lets simdjson copy the line into a padded buffer, as it may read past the
    // end of its input.
    if (parser.parse(line.data(), line.size(), true).get(doc)) return;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj)) return;
    object = true;
    std::string_view text;
    // The view points into the parser's own buffer, which the next parse overwrites, so the name
    // is copied.
    if (!obj["repository"].get_string().get(text)) repository.assign(text);
    if (!obj["msg"].get_string().get(text)) finished = text == kRepositoryFinished;
    std::int64_t n = 0;
    if (!obj["level"].get_int64().get(n)) level = n;
    if (finished && !obj["exitCode"].get_int64().get(n)) exitCode = n;
  }
};

namespace {

// A line's "msg", or the line itself when it is not a JSON object with one.
std::string messageOf(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view msg;
  if (!parser.parse(line.data(), line.size(), true).get(doc) && !doc["msg"].get_string().get(msg)) {
    return std::string(msg);
  }
  return std::string(line);
}

}  // namespace

// Walks head and setup backwards in step, a line of each at a time. It is all or nothing: one
// differing message, or more setup lines than the head has, returns the head whole.
std::string BatchSplitter::HeadFor(std::string_view head, const std::vector<std::string>& setup) {
  std::size_t end = head.size();
  for (std::size_t j = setup.size(); j-- > 0;) {
    if (end == 0) return std::string(head);
    // Searching from end - 2 steps over the line's own newline: in "a\nb\n" end is 4, the newline
    // found is at 1, and the last line starts at 2.
    const auto previous = end >= 2 ? head.rfind('\n', end - 2) : std::string_view::npos;
    const std::size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    if (messageOf(head.substr(start, end - start)) != messageOf(setup[j])) return std::string(head);
    end = start;
  }
  return std::string(head.substr(0, end));
}

// members_ is declared before states_ and errors_, so its size is already right when they are
// built.
BatchSplitter::BatchSplitter(std::vector<std::string> members, Sink& sink)
    : members_(std::move(members)),
      sink_(sink),
      states_(members_.size(), state::Waiting),
      errors_(members_.size(), false),
      fields_(std::make_unique<fields>()) {}

// Defined here because unique_ptr needs the complete type of fields to delete it.
BatchSplitter::~BatchSplitter() = default;

void BatchSplitter::Skip(std::size_t member) {
  if (member >= states_.size()) return;
  if (current_ == member) current_.reset();
  states_[member] = state::Skipped;
}

void BatchSplitter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    bytes.remove_prefix(piece.size());
    const bool complete = piece.back() == '\n';
    if (partial_.empty() && complete && !cut_) {
      line(piece);
      continue;
    }
    if (!cut_) {
      // partial_ never grows past kMaxLineBytes, so this cannot wrap below zero.
      const std::size_t room = kMaxLineBytes - partial_.size();
      partial_.append(piece.substr(0, std::min(room, piece.size())));
      if (piece.size() > room) cut_ = true;
    }
    if (complete) {
      if (cut_ && partial_.back() != '\n') partial_.push_back('\n');
      line(partial_);
      partial_.clear();
      cut_ = false;
    }
  }
}

// A part without its closing line gets no Finished call; it stays Begun but not Done, which is how
// followBatch finds it.
void BatchSplitter::End() {
  if (!partial_.empty()) {
    partial_.push_back('\n');
    line(partial_);
    partial_.clear();
    cut_ = false;
  }
  release(Part::Tail, 0);
}

std::optional<std::size_t> BatchSplitter::memberOf(std::string_view repository) const {
  if (repository.empty()) return std::nullopt;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] == repository) return i;
  }
  // A second pass, so that an exact match later in the list wins over an earlier one differing
  // only in case.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (equalFold(members_[i], repository)) return i;
  }
  return std::nullopt;
}

void BatchSplitter::line(std::string_view text) {
  fields_->read(text);
  const bool error = fields_->object && fields_->level >= 50;
  std::optional<std::size_t> named = memberOf(fields_->repository);
  // The lines of a member recorded by an earlier reading are left out.
  if (named && states_[*named] == state::Skipped) {
    anyBegun_ = true;
    return;
  }
  // A member whose part is over no longer takes lines.
  if (named && states_[*named] == state::Finished) named.reset();

  if (named && current_ != named) {
    // Parts come one after another; a part that begins while another is under way leaves that one unfinished.
    current_ = named;
    states_[*named] = state::Running;
    anyBegun_ = true;
    // Began must precede the held lines: followBatch's sink creates the part there and drops lines
    // for a part it does not have.
    sink_.Began(*named, held_);
    release(Part::Member, *named);
  }
  if (!current_) {
    if (!anyBegun_) {
      headErrors_ = headErrors_ || error;
      sink_.Line(Part::Head, 0, text);
    } else {
      hold(text);
    }
    return;
  }
  const std::size_t member = *current_;
  if (error) errors_[member] = true;
  sink_.Line(Part::Member, member, text);
  if (named && fields_->finished) {
    states_[member] = state::Finished;
    // Cleared before the sink is told, so Current() is already empty during Finished.
    current_.reset();
    std::int64_t code = fields_->exitCode;
    // With an error logged, 0 becomes 1, while a code of 2 stays 2.
    if (code == 0 && (errors_[member] || headErrors_)) code = 1;
    sink_.Finished(member, code);
  }
}

void BatchSplitter::hold(std::string_view text) {
  held_.emplace_back(text);
  heldBytes_ += text.size();
  // With 3 MiB held, a 2 MiB line makes 5, over the limit of 4, so the oldest go out first; a
  // single line over the limit goes out itself.
  while (heldBytes_ > kMaxHeldBytes && !held_.empty()) {
    heldBytes_ -= held_.front().size();
    sink_.Line(Part::Tail, 0, held_.front());
    held_.erase(held_.begin());
  }
}

void BatchSplitter::release(Part part, std::size_t member) {
  for (const auto& text : held_) sink_.Line(part, member, text);
  held_.clear();
  heldBytes_ = 0;
}

}  // namespace brasklet::executor
