// What is kept of a run log for storage: the whole log up to the bound, past it the first and last halves
// with one marker line between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/BoundedLog.h"

namespace brasklet::executor {
namespace {

// Feeds pieces to a fresh BoundedLog and compares its count and final text with a table. Expected
// texts are built with the class's own MarkerLine, so the table checks where the cut falls, and
// only the last test pins the wording.
std::string marker(std::uint64_t omitted) { return BoundedLog::MarkerLine(omitted); }

TEST(BoundedLog, KeepsTheWholeLogOrItsHeadAndTail) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string name;
    // Bounds the kept log bytes only; the marker and an added line feed come on top. With 7 and
    // ten digits, 3 head and 4 tail bytes stay, so 3 are omitted.
    std::size_t maxBytes;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"empty log", 10, {}, ""},
      {"exactly the bound, in pieces", 10, {"abc", "defghij"}, "abcdefghij"},
      {"one byte over: the middle byte goes", 10, {"abcdefghijk"}, "abcde\n" + marker(1) + "ghijk"},
      {"byte by byte, the tail wraps many times", 6,
       [&] {
         std::vector<std::string> bytes;
         // One-byte strings give 26 appends, 23 of them past the 3-byte head.
         for (char c : alphabet) bytes.emplace_back(1, c);
         return bytes;
       }(),
       "abc\n" + marker(20) + "xyz"},
      {"one piece longer than the whole bound", 6, {alphabet}, "abc\n" + marker(20) + "xyz"},
      {"pieces across the head, the ring's fill and its wrap", 6, {"ab", "cdefghij", "klm", "nopqrstuvw", "xyz"},
       "abc\n" + marker(20) + "xyz"},
      {"a head that ends a line gets no extra line feed", 8, {"abc\nmiddle of the log\nxyz\n"},
       "abc\n" + marker(18) + "xyz\n"},
      {"odd bound: the tail gets the larger half", 7, {"0123456789"}, "012\n" + marker(3) + "6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedLog log(c.maxBytes);
    std::uint64_t total = 0;
    for (const auto& piece : c.pieces) {
      log.Append(piece);
      total += piece.size();
    }
    // Dropped bytes count too: 26 for the alphabet, though 6 are kept.
    EXPECT_EQ(log.Total(), total);
    EXPECT_EQ(log.Take(), c.want);
  }
}

TEST(BoundedLog, TheMarkerSaysHowManyBytesWereLeftOut) {
  EXPECT_EQ(marker(1073741824), "[brasklet] log cut: 1073741824 bytes left out here\n");
}

}  // namespace
}  // namespace brasklet::executor
