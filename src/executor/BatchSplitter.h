// BatchSplitter: the standard output of one Renovate process given several repositories, split into each
// repository's part as it is read.
//
// Renovate works through the repositories of its command line one after another and writes the field
// "repository" on every line of a repository's work, "Repository finished" last. The splitter reads the output
// line by line and tells its sink, in order, which part each line belongs to:
//   - head: the lines before any repository's first line (Renovate's start, its configuration): shared by
//     every repository of the batch;
//   - a member: the lines that name it, and lines without a repository while it is under way;
//   - tail: what comes after the last repository's part, known only at End.
// A line without a repository between two parts is held until the next part begins (it then belongs to that
// part) or the output ends (then it is tail). A line naming a repository that is not a member, or a member whose
// part is over, counts as a line without a repository. Names match exactly, else without ASCII case.
//
// A member's part ends at its "Repository finished" line; its exit code is that line's "exitCode" when it is
// not 0, else 1 when the head or the part logged at level 50 or more (Renovate's process would have exited
// with 1 had the repository run alone), else 0. Lines that are not JSON objects pass through where they fall.
// One object splits one output, on one thread; it holds only the line being read and the held lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brasklet::executor {

class BatchSplitter {
 public:
  enum class Part { Head, Member, Tail };

  // Told of every line (with its "\n") as its place becomes known, and of each part's start and end.
  class Sink {
   public:
    virtual ~Sink() = default;
    // `member` is meaningful for Part::Member only.
    virtual void Line(Part part, std::size_t member, std::string_view line) = 0;
    // A part begins. `setup`: the lines without a repository held since the part before ended, which are
    // given to this part (as its Line calls) right after: the set-up Renovate writes before each repository.
    virtual void Began(std::size_t /*member*/, const std::vector<std::string>& /*setup*/) {}
    virtual void Finished(std::size_t member, std::int64_t exitCode) = 0;
  };

  BatchSplitter(std::vector<std::string> members, Sink& sink);
  ~BatchSplitter();
  BatchSplitter(const BatchSplitter&) = delete;
  BatchSplitter& operator=(const BatchSplitter&) = delete;

  // Bytes of standard output as read, in any pieces.
  void Write(std::string_view bytes);
  // The output has ended: a last line without "\n" is taken as a line, then the held lines go out as tail.
  void End();

  // The member under way: its part has begun and not finished.
  std::optional<std::size_t> Current() const { return current_; }
  bool Begun(std::size_t member) const { return states_[member] != state::Waiting; }
  bool Done(std::size_t member) const { return states_[member] == state::Finished; }
  // Leaves out a member's lines from now on: its part was recorded by an earlier reading of the same output.
  void Skip(std::size_t member);

  // The head as a later part's stored log begins with it. The head ends with the set-up Renovate wrote before
  // the first repository; a later repository has set-up lines of its own (`setup`, as Began gives them), so the
  // head's last lines are left out when their messages are the same as those, and the part reads as it would
  // had its repository run alone.
  static std::string HeadFor(std::string_view head, const std::vector<std::string>& setup);

  // The most bytes held between parts; beyond it the oldest held lines are given out as tail at once.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{4} << 20;
  // The longest line taken whole; a longer one is cut (the rest dropped) and still ends where its "\n" is.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

 private:
  enum class state { Waiting, Running, Finished, Skipped };
  struct fields;

  void line(std::string_view text);
  std::optional<std::size_t> memberOf(std::string_view repository) const;
  void hold(std::string_view text);
  void release(Part part, std::size_t member);

  std::vector<std::string> members_;
  Sink& sink_;
  std::vector<state> states_;
  std::vector<bool> errors_;     // a level of 50 or more in the member's part
  bool headErrors_ = false;
  bool anyBegun_ = false;
  std::optional<std::size_t> current_;
  std::string partial_;          // the line being read
  bool cut_ = false;             // the line being read went over kMaxLineBytes
  std::vector<std::string> held_;
  std::size_t heldBytes_ = 0;
  std::unique_ptr<fields> fields_;
};

}  // namespace brasklet::executor
