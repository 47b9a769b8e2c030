// How a discovery's output is decoded, and how much of it an error text keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/DiscoveryOutput.h"

namespace brasklet::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct DecodeCase {
  std::string name;
  std::string output;
  std::vector<std::string> names;
  std::string error;  // a part of the error text; empty when the output decodes
};

TEST(DiscoveryOutput, DecodesOnlyAnArrayOfStrings) {
  const std::vector<DecodeCase> cases = {
      {"list", R"(["org/a","org/b"])", {"org/a", "org/b"}, ""},
      {"empty list", "[]", {}, ""},
      {"trailing line end", "[\"org/a\"]\n", {"org/a"}, ""},
      {"order kept", R"(["z/z","a/a"])", {"z/z", "a/a"}, ""},
      {"log lines", "{\"level\":60,\"msg\":\"Initialization error\"}\n{\"level\":30}\n", {}, "parse error"},
      {"one object", R"({"level":60})", {}, "found object"},
      {"null", "null", {}, "found null"},
      {"nothing", "", {}, "parse error"},
      {"unterminated", "[\"org/a", {}, "missing closing quote"},
      {"number element", R"(["org/a",3])", {}, "element 1 of the repository list is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeDiscoveryOutput(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().Text();
      EXPECT_EQ(*decoded, c.names);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_THAT(decoded.error().Text(), HasSubstr(c.error));
      // The output goes beside the error, cut; the error itself does not repeat it.
      EXPECT_THAT(decoded.error().Text(), ::testing::Not(HasSubstr("last read")));
    }
  }
}

TEST(DiscoveryOutput, ErrorTextKeepsTheLast64KiBMarkedAsCut) {
  EXPECT_EQ(LastOfDiscoveryOutput("short log"), "short log");
  const std::string exact(kDiscoveryOutputKept, 'x');
  EXPECT_EQ(LastOfDiscoveryOutput(exact), exact);

  const std::string head(1000, 'h');
  const std::string tail(kDiscoveryOutputKept, 't');
  std::string kept = LastOfDiscoveryOutput(head + tail);
  EXPECT_EQ(kept, "[cut: first 1000 bytes left out] " + tail);

  // The cut never splits a character: a two-byte "é" straddling the cut goes whole.
  std::string accented = std::string(10, 'a') + "\xC3\xA9" + std::string(kDiscoveryOutputKept - 1, 'b');
  kept = LastOfDiscoveryOutput(accented);
  EXPECT_THAT(kept, StartsWith("[cut: first 12 bytes left out] b"));
  EXPECT_EQ(kept.size(), std::string("[cut: first 12 bytes left out] ").size() + kDiscoveryOutputKept - 1);
}

}  // namespace
}  // namespace brasklet::discovery
