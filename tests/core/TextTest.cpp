#include <gtest/gtest.h>

#include "core/Text.h"

namespace brasklet {
namespace {

TEST(Text, TrimSpaceCutsOnlyASCIIBlanksAtBothEnds) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t\n\r\v\fvalue\f\v\r\n\t ", "value"},
      {"  two words  ", "two words"},
      {"inner \t blanks", "inner \t blanks"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // NUL is no blank
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},          // nor is a UTF-8 no-break space
      {"\x85x", "\x85x"},                                  // nor a Latin-1 next-line byte
      {"\x1cx\x1f", "\x1cx\x1f"},                          // nor the ASCII separators
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << c.text;
}

TEST(Text, ToLowerASCIIFoldsOnlyLatinCapitals) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Bearer ABC xyz 09", "bearer abc xyz 09"},
      {"@[`{", "@[`{"},                      // the neighbours of A-Z and a-z stay
      {"\xc3\x84pfel", "\xc3\x84pfel"},      // UTF-8 capitals are kept byte for byte
      {"\xc4", "\xc4"},                      // as is a Latin-1 capital
      {".PNG", ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerASCII(c.text), c.want) << c.text;
}

TEST(Text, FoldedComparisons) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    bool prefix;  // b is a prefix of a, ignoring case
  } cases[] = {
      {"", "", true, true},
      {"Content-Type", "content-type", true, true},
      {"Bearer token", "bearer ", false, true},
      {"Bear", "bearer ", false, false},
      {"bearer", "bearex", false, false},
      {"[", "{", false, false},                  // 0x5b and 0x7b differ by the case bit but are not letters
      {"\xc3\x84", "\xc3\xa4", false, false},
      {"x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(HasPrefixFoldASCII(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace brasklet
