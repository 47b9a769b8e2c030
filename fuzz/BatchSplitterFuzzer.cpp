// The split of a batch's output by repository: whatever the container writes (its repositories' output is
// outside input), every byte comes out once and in order, each line in exactly one place, and each part ends
// at most once and only after it began. The first input byte chooses how the rest is cut into writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "executor/BatchSplitter.h"

namespace {

using brasklet::executor::BatchSplitter;
using brasklet::fuzz::Require;

class checkingSink final : public BatchSplitter::Sink {
 public:
  explicit checkingSink(std::size_t members) : began_(members, false), finished_(members, false) {}
  void Line(BatchSplitter::Part part, std::size_t member, std::string_view line) override {
    Require(!line.empty() && line.back() == '\n', "every line ends with a line feed");
    Require(line.find('\n') == line.size() - 1, "one line at a time");
    if (part == BatchSplitter::Part::Member) Require(member < began_.size() && began_[member], "a part's line after its start");
    out.append(line);
  }
  void Began(std::size_t member, const std::vector<std::string>&) override {
    Require(member < began_.size() && !began_[member], "a part begins once");
    began_[member] = true;
  }
  void Finished(std::size_t member, std::int64_t) override {
    Require(member < began_.size() && began_[member] && !finished_[member], "a part ends once, after its start");
    finished_[member] = true;
  }
  std::string out;

 private:
  std::vector<bool> began_;
  std::vector<bool> finished_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> members = {"probe/app", "org/lib", "Org/Web"};
  checkingSink sink(members.size());
  BatchSplitter splitter(members, sink);
  std::uint32_t state = seed;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t n = rest.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 97);
    }
    splitter.Write(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  splitter.End();
  std::string expected(text);
  if (!expected.empty() && expected.back() != '\n') expected.push_back('\n');
  Require(sink.out == expected, "every byte once and in order");
  return 0;
}
