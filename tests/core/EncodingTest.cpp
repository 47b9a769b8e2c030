#include <gtest/gtest.h>

#include <set>

#include "core/Encoding.h"

namespace brasklet {
namespace {

TEST(Encoding, Base64DecodesOnlyStrictStandardForm) {
  struct Case {
    std::string text;
    // Empty for refused text; the empty input is valid and gives an empty string instead.
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"b3BzOnB3", std::string("ops:pw")},
      {"AP8=", std::string("\x00\xff", 2)},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // length not a multiple of four
      {"Z===", std::nullopt},      // too much padding
      {"Zg=a", std::nullopt},      // data after padding
      {" Zg==", std::nullopt},     // blanks
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},      // URL alphabet
      {"=Zm9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.want) << c.text;
  // Lengths 0 to 4 go through each amount of padding: none, two signs, one sign, none, then two
  // again.
  for (std::string bytes : {"", "a", "ab", "abc", "abcd", "\x01\x02\xfe\xff"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
  }
}

// Checks the result only, not the time taken.
TEST(Encoding, ConstantTimeEqualNeedsEqualLengthsAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The length is given because of the zero byte inside. A comparison that stopped there would
  // also call the next pair equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Encoding, RandomHexGivesTwoLowerCaseDigitsPerByteAndFreshBytesEachTime) {
  for (std::size_t bytes : {0, 1, 8, 20, 32}) {
    auto hex = RandomHex(bytes);
    ASSERT_TRUE(hex) << hex.error().Text();
    EXPECT_EQ(hex->size(), 2 * bytes);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
  // 64 draws of 8 bytes: a repeat or a digit never seen would mean the bytes are not random or not all encoded.
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 64; ++i) {
    auto hex = RandomHex(8);
    ASSERT_TRUE(hex);
    seen.insert(*hex);
    digits.insert(hex->begin(), hex->end());
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace brasklet
