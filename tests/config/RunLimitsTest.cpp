/*
 * Covers the limits put on a run (CPUs, memory), the backend choice and the cache budget, first
 * through the two parsers and then through Load. The parsers are called directly with tables of
 * texts; the fixture tests set variables and look at the resulting Config. Bad input is treated in
 * two ways: a bad backend or run limit makes Load fail, while a bad cache budget falls back to its
 * default.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/Config.h"

namespace brasklet::config {
namespace {

// The shift is done in 64 bits, as multiples such as 20 * kGiB do not fit in 32.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// CPUs are counted in billionths, so "1.5" is 1500000000. Nine decimals are the finest step:
// 0.000000001 gives 1, and a tenth decimal is refused instead of rounded to 0. Digits are needed
// on both sides of the point.
TEST(ParseCPUs, Table) {
  struct Case {
    const char* text;
    // Zero can mark a rejected text because zero CPUs is itself refused.
    std::int64_t nano;  // 0: rejected
  } cases[] = {
      {"1.5", 1'500'000'000},   {"2", 2'000'000'000},       {"0.25", 250'000'000}, {" 1 ", 1'000'000'000},
      {"0.000000001", 1},       {"64", 64'000'000'000},     {"0", 0},              {"0.0", 0},
      {"-1", 0},                {"1.", 0},                  {".5", 0},             {"1.5.2", 0},
      {"abc", 0},               {"1,5", 0},                 {"0.0000000001", 0},   {"1e3", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& tc : cases) {
    auto parsed = ParseCPUs(tc.text);
    // ASSERT leaves the test at the first wrong row, which also keeps the code from reading a
    // value or an error that is not there.
    if (tc.nano == 0) {
      ASSERT_FALSE(parsed.has_value()) << tc.text;
      EXPECT_TRUE(parsed.error().Text().starts_with("invalid BRASKLET_RUN_CPUS")) << parsed.error().Text();
    } else {
      ASSERT_TRUE(parsed.has_value()) << tc.text << ": " << parsed.error().Text();
      EXPECT_EQ(*parsed, tc.nano) << tc.text;
    }
  }
}

// Units are powers of 1024 in either case, and a bare number is bytes: "8192k" and "8388608" are
// both 8 MiB. Fractions work, so "1.5g" is 1610612736. The least accepted is 6 MiB, which is why
// "5m" fails and "6m" passes. A blank before the unit is refused, and so is a size that overflows
// 64 bits.
TEST(ParseMemory, Table) {
  struct Case {
    const char* text;
    std::int64_t bytes;  // 0: rejected
  } cases[] = {
      {"2g", 2 * kGiB},         {"2G", 2 * kGiB},    {"2gb", 2 * kGiB},        {"512m", 512 * kMiB},
      {"1.5g", 3 * kGiB / 2},   {"6m", 6 * kMiB},    {"8388608", 8 * kMiB},    {"8192k", 8 * kMiB},
      {"1t", kGiB * 1024},      {"7340032b", 7 * kMiB},
      {"5m", 0},                {"0", 0},            {"", 0},                  {"g", 0},
      {"2x", 0},                {"-2g", 0},          {"2 g", 0},               {"2gib", 0},
      {"99999999999t", 0},
  };
  for (const auto& tc : cases) {
    auto parsed = ParseMemory(tc.text);
    if (tc.bytes == 0) {
      ASSERT_FALSE(parsed.has_value()) << tc.text;
      EXPECT_TRUE(parsed.error().Text().starts_with("invalid BRASKLET_RUN_MEMORY")) << parsed.error().Text();
    } else {
      ASSERT_TRUE(parsed.has_value()) << tc.text << ": " << parsed.error().Text();
      EXPECT_EQ(*parsed, tc.bytes) << tc.text;
    }
  }
}

// Clears the run settings on both sides of a test, so that neither the shell nor an earlier test
// decides a limit.
class RunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    ::setenv("BRASKLET_PLATFORM_ENDPOINT", "https://forge.example/api/v1", 1);
    ::setenv("RENOVATE_TOKEN", "secret-token", 1);
  }
  void TearDown() override {
    clear();
    ::unsetenv("BRASKLET_PLATFORM_ENDPOINT");
    ::unsetenv("RENOVATE_TOKEN");
  }
  // Also called between the rows of the tables below, so it leaves the endpoint and the token
  // alone; Load needs them.
  static void clear() {
    for (const char* name : {"BRASKLET_BACKEND", "BRASKLET_RUN_CPUS", "BRASKLET_RUN_MEMORY", "BRASKLET_CACHE_MAX_SIZE"}) ::unsetenv(name);
  }
};

TEST_F(RunSettingsTest, UnsetMeansDockerWithoutLimits) {
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Backend, "docker");
  // Zero in the record means no limit. It cannot be mistaken for a configured value, because a
  // written "0" fails the load.
  EXPECT_EQ(cfg->RunNanoCPUs, 0);
  EXPECT_EQ(cfg->RunMemoryBytes, 0);
}

TEST_F(RunSettingsTest, ReadsBackendAndLimits) {
  ::setenv("BRASKLET_BACKEND", "swarm", 1);
  ::setenv("BRASKLET_RUN_CPUS", "1.5", 1);
  ::setenv("BRASKLET_RUN_MEMORY", "2g", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Backend, "swarm");
  EXPECT_EQ(cfg->RunNanoCPUs, 1'500'000'000);
  EXPECT_EQ(cfg->RunMemoryBytes, 2 * kGiB);
}

// A limit or backend that cannot be understood stops the start-up instead of running without the limit.
TEST_F(RunSettingsTest, BadValuesFailTheLoad) {
  struct Case {
    const char* name;
    const char* value;
    // The full text, since it separates a form that cannot be read ("lots") from a readable value
    // out of range ("0", "1m").
    const char* error;
  } cases[] = {
      {"BRASKLET_BACKEND", "kubernetes", "invalid BRASKLET_BACKEND \"kubernetes\": want docker or swarm"},
      {"BRASKLET_RUN_CPUS", "lots", "invalid BRASKLET_RUN_CPUS \"lots\": want a number of CPUs such as 1.5"},
      {"BRASKLET_RUN_CPUS", "0", "invalid BRASKLET_RUN_CPUS \"0\": must be above 0"},
      {"BRASKLET_RUN_MEMORY", "2 gigs", "invalid BRASKLET_RUN_MEMORY \"2 gigs\": want a size such as 2g or 512m"},
      {"BRASKLET_RUN_MEMORY", "1m", "invalid BRASKLET_RUN_MEMORY \"1m\": below the least the Engine allows, 6m"},
  };
  for (const auto& tc : cases) {
    // Without this the bad backend of the first row would still be set and could hide the error of
    // a later one.
    clear();
    ::setenv(tc.name, tc.value, 1);
    auto cfg = Load();
    ASSERT_FALSE(cfg.has_value()) << tc.name << "=" << tc.value;
    EXPECT_EQ(cfg.error().Text(), tc.error);
  }
}

// The cache volumes' budget: 20 GiB unless set; 0 turns it off; a value that cannot be read is the default.
TEST_F(RunSettingsTest, CacheBudgetDefaultsTo20GiB) {
  struct Case {
    const char* value;  // nullptr: unset
    // Unlike in the parser tables above, 0 is a real result here: the budget is off.
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {nullptr, 20 * kGiB, "21474836480"}, {"0", 0, "0"},           {"5g", 5 * kGiB, "5368709120"},
      {"512m", 512 * kMiB, "536870912"},   {"2 gigs", 20 * kGiB, "21474836480"}, {"-1g", 20 * kGiB, "21474836480"},
  };
  for (const auto& tc : cases) {
    clear();
    // The unset row relies on clear() alone, as setenv must not be given a null value.
    if (tc.value) ::setenv("BRASKLET_CACHE_MAX_SIZE", tc.value, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->CacheMaxBytes, tc.bytes) << (tc.value ? tc.value : "unset");
    // The table holds the size worked out in bytes and not the text as typed: "5g" reads back as
    // "5368709120", and "2 gigs" as the default.
    EXPECT_EQ(GetValue("BRASKLET_CACHE_MAX_SIZE"), tc.text);
  }
}

}  // namespace
}  // namespace brasklet::config
