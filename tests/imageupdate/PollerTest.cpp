// The image update poller on fake registry and local sources: what each poll leaves in the status.
#include <gtest/gtest.h>

#include <map>

#include "core/Logger.h"
#include "imageupdate/Poller.h"
#include "imageupdate/RegistryErrors.h"
#include "support/ManualClock.h"

namespace brasklet::imageupdate {
namespace {

using namespace std::chrono_literals;

// A fixed start makes LastChecked predictable: the table test moves the clock one minute before
// each tick, so after two polls it must equal this value plus 120 seconds.
const Time kStart = Time(std::chrono::seconds(1'800'000'000));

// The text passed in has no class prefix. The "not_found: " that the expected messages begin with
// comes from wrapping the error in ClassNotFound.
Error notFound(const std::string& what) {
  return ClassifiedError::Make(ClassNotFound, Error("HEAD " + what + ": 404 (image or tag missing)"));
}

// What the fakes answer during one poll.
struct Answers {
  // The defaults stand for a registry that knows no digest and lists no tags, with no local
  // source. Taking the parts as parameters lets the cases below use nested braces and leave out
  // trailing parts.
  Answers(std::map<std::string, Result<std::string>> digests = {},
          Result<std::vector<std::string>> tags = std::vector<std::string>{},
          std::optional<Result<std::string>> local = std::nullopt, std::string incomplete = "")
      : digests(std::move(digests)), tags(std::move(tags)), local(std::move(local)), incomplete(std::move(incomplete)) {}

  // A tag missing here is not an empty digest: HeadManifest answers it with a 404 error, which is
  // how a case makes a single digest read fail.
  std::map<std::string, Result<std::string>> digests;  // by tag
  // An error in place of the vector makes the whole listing fail, while an empty vector is a
  // listing that succeeded and held nothing.
  Result<std::vector<std::string>> tags;
  // An empty string inside the Result means that the image is not on the host. The first poll of a
  // case decides whether the poller gets a local source at all, so the later polls of that case
  // must hold a value as well.
  std::optional<Result<std::string>> local;  // nullopt: no local digest source
  std::string incomplete;                    // why the tag listing ended early
};

// One object plays all three sources, so a test can swap the answers between polls in one step and
// afterwards read from the counters what the poller really asked.
class FakeRegistry final : public HeadManifester, public TagLister, public LocalDigester {
 public:
  Answers answers;
  // Raised before the answer is looked at, so a listing that fails counts too.
  int listCalls = 0;
  std::vector<std::string> heads;

  Result<std::string> HeadManifest(const Context&, const Reference& ref) override {
    heads.push_back(ref.Tag);
    auto it = answers.digests.find(ref.Tag);
    if (it == answers.digests.end()) {
      // The URL is built from the parts of the reference, so the expected error texts also check
      // how the poller split the configured image.
      return Fail(notFound("https://" + ref.Registry + "/v2/" + ref.Repository + "/manifests/" + ref.Tag));
    }
    return it->second;
  }
  Result<TagList> ListTags(const Context&, const Reference&) override {
    ++listCalls;
    if (!answers.tags) return Fail(answers.tags.error());
    // An early end travels beside the tags instead of as an error, so the poller can still use the
    // tags that did arrive.
    return TagList{*answers.tags, answers.incomplete};
  }
  // Needs answers.local to be set. The table test ensures this by passing a null source when the
  // first poll has no local answer.
  Result<std::string> LocalDigest(const Context&) override { return *answers.local; }
};

struct PollCase {
  std::string name;
  std::string ref;
  std::vector<Answers> polls;  // one tick each, the clock one minute further every time
  // The status after the last poll (LastChecked is filled in by the test from the clock).
  Status want;
  // Compared with the full text that Tick returns. Status.LastError can be shorter, because the
  // status keeps only a cut form of the same error.
  std::string wantError;  // the last tick's error text, empty for success
  // Summed over all polls of the case, so 1 in a case with two polls means that one of them never
  // got as far as listing.
  int wantListCalls = 0;
};

// Builds the part of an expected status that follows from the reference alone. Fields a case does
// not set keep their defaults, so leaving one out asserts that the poller left it at its default.
Status status(std::string ref, std::string registry, std::string repository, std::string tag) {
  Status s;
  s.Enabled = true;
  s.ConfiguredRef = std::move(ref);
  s.Registry = std::move(registry);
  s.Repository = std::move(repository);
  s.Tag = std::move(tag);
  return s;
}

// Takes the status by value, so each case changes its own copy and the shared base values stay as
// they were for the next case.
Status with(Status s, const std::function<void(Status&)>& change) {
  change(s);
  return s;
}

TEST(Poller, EachPollLeavesTheStatusItsSourcesJustify) {
  const std::string ref = "ghcr.io/renovatebot/renovate:39.1.0";
  const Status base = status(ref, "ghcr.io", "renovatebot/renovate", "39.1.0");
  const std::string latestRef = "ghcr.io/renovatebot/renovate";
  // The configured reference has no tag, and the poller is expected to fill in "latest".
  const Status latestBase = status(latestRef, "ghcr.io", "renovatebot/renovate", "latest");
  const std::string longRef = "registry.internal.example.com:5443/platform-team/renovate/renovate:39.1.0";
  const Status longBase =
      status(longRef, "registry.internal.example.com:5443", "platform-team/renovate/renovate", "39.1.0");
  const std::string long404 =
      "not_found: HEAD https://registry.internal.example.com:5443/v2/platform-team/renovate/renovate/manifests/39.1.0: "
      "404 (image or tag missing)";
  // The full text is 138 bytes, so the cut falls inside "(image" and leaves "404 (ima" before the
  // ellipsis. The ellipsis comes on top of the 120 bytes. The text is plain ASCII, so substr
  // cannot split a character here.
  const std::string cut404 = long404.substr(0, 120) + "…";

  const std::vector<PollCase> cases = {
      {"moving tag, local image equals remote: no update, tags never listed",
       latestRef,
       {{{{"latest", "sha256:a"}}, {}, Result<std::string>("sha256:a")}},
       with(latestBase, [](Status& s) { s.Ready = true; s.Digest = s.LocalDigest = "sha256:a"; }),
       "",
       0},
      {"moving tag, local image differs: update",
       latestRef,
       {{{{"latest", "sha256:b"}}, {}, Result<std::string>("sha256:a")}},
       with(latestBase, [](Status& s) {
         s.Ready = true;
         s.Digest = "sha256:b";
         s.LocalDigest = "sha256:a";
         // Follows from the digests alone: a on the host against b in the registry. LatestTag
         // stays empty, since "latest" carries no version to compare.
         s.UpdateAvailable = true;
       }),
       "",
       0},
      {"moving tag, image not on the host: no update",
       latestRef,
       {{{{"latest", "sha256:b"}}, {}, Result<std::string>("")}},
       with(latestBase, [](Status& s) { s.Ready = true; s.Digest = "sha256:b"; }),
       "",
       0},
      {"higher versions compare as numbers, other suffixes do not count",
       ref,
       {{{{"39.1.0", "sha256:a"}, {"39.10.0", "sha256:10"}},
         std::vector<std::string>{"39.1.0", "39.2.0", "40.0.0-full", "39.10.0", "v41.0.0", "41.0.0.1", "latest"},
         Result<std::string>("sha256:a")}},
       with(base, [](Status& s) {
         s.Ready = true;
         s.Digest = s.LocalDigest = "sha256:a";
         s.LatestTag = "39.10.0";
         s.LatestDigest = "sha256:10";
         // The local and remote digests are equal here, so the flag rests on the higher tag alone.
         s.UpdateAvailable = true;
       }),
       "",
       1},
      {"a suffixed tag looks only at the same suffix",
       "ghcr.io/renovatebot/renovate:39.1.0-full",
       {{{{"39.1.0-full", "sha256:a"}, {"39.3.0-full", "sha256:3f"}},
         std::vector<std::string>{"39.2.0", "39.3.0-full", "40.0.0", "39.4.0-fullx"},
         std::nullopt}},
       with(status("ghcr.io/renovatebot/renovate:39.1.0-full", "ghcr.io", "renovatebot/renovate", "39.1.0-full"),
            [](Status& s) {
              s.Ready = true;
              s.Digest = "sha256:a";
              // The suffix must match exactly: 40.0.0 has none, and 39.4.0-fullx ends in "-fullx"
              // instead of "-full", so 39.3.0-full wins although both have higher numbers.
              s.LatestTag = "39.3.0-full";
              s.LatestDigest = "sha256:3f";
              s.UpdateAvailable = true;
            }),
       "",
       1},
      {"no higher version: nothing newer, image not on the host",
       ref,
       {{{{"39.1.0", "sha256:a"}}, std::vector<std::string>{"39.0.9", "39.1.0", "38.20.0"}, Result<std::string>("")}},
       with(base, [](Status& s) { s.Ready = true; s.Digest = "sha256:a"; }),
       "",
       1},
      {"huge version numbers are not version tags",
       ref,
       {{{{"39.1.0", "sha256:a"}},
         std::vector<std::string>{"99999999999999999999.0.0", "39.99999999999999999999.0", "9223372036854775808.0.0"},
         Result<std::string>("sha256:a")}},
       with(base, [](Status& s) { s.Ready = true; s.Digest = s.LocalDigest = "sha256:a"; }),
       "",
       1},
      {"a configured tag with a huge number is not a version tag: tags never listed",
       "ghcr.io/r/r:99999999999999999999.0.0",
       {{{{"99999999999999999999.0.0", "sha256:a"}}, {}, std::nullopt}},
       with(status("ghcr.io/r/r:99999999999999999999.0.0", "ghcr.io", "r/r", "99999999999999999999.0.0"),
            [](Status& s) { s.Ready = true; s.Digest = "sha256:a"; }),
       "",
       0},
      {"failed listing after a good digest check keeps the earlier newer tag",
       ref,
       {{{{"39.1.0", "sha256:a"}, {"39.2.0", "sha256:2"}}, std::vector<std::string>{"39.2.0"}, Result<std::string>("sha256:a")},
        {{{"39.1.0", "sha256:new"}},
         Fail(ClassifiedError::Make(ClassNetwork, Error("GET https://ghcr.io/v2/renovatebot/renovate/tags/list: unexpected status 502"))),
         Result<std::string>("sha256:local")}},
       with(base, [](Status& s) {
         s.Ready = true;
         // The digests come from the second poll and the newer tag from the first: the digest
         // check had already succeeded when the listing failed, so its fresh values are kept.
         s.Digest = "sha256:new";
         s.LocalDigest = "sha256:local";
         s.LatestTag = "39.2.0";
         s.LatestDigest = "sha256:2";
         s.UpdateAvailable = true;
         // At 96 bytes this stays under the limit of 120, so the status and the returned error
         // carry the same text.
         s.LastError = "list tags: network: GET https://ghcr.io/v2/renovatebot/renovate/tags/list: unexpected status 502";
       }),
       "list tags: network: GET https://ghcr.io/v2/renovatebot/renovate/tags/list: unexpected status 502",
       2},
      {"a newer tag whose digest cannot be read has no digest, not the older tag's",
       ref,
       {{{{"39.1.0", "sha256:a"}, {"39.2.0", "sha256:2"}}, std::vector<std::string>{"39.2.0"}, Result<std::string>("sha256:a")},
        {{{"39.1.0", "sha256:a"}}, std::vector<std::string>{"39.2.0", "39.3.0"}, Result<std::string>("sha256:a")}},
       with(base, [](Status& s) {
         s.Ready = true;
         s.Digest = s.LocalDigest = "sha256:a";
         // The second poll finds 39.3.0, but its digest read ends in a 404. LatestDigest must then
         // be empty, because sha256:2 belongs to 39.2.0. The tick still counts as a success, and
         // LastError stays empty.
         s.LatestTag = "39.3.0";
         s.UpdateAvailable = true;
       }),
       "",
       2},
      {"the same newer tag keeps its digest when a later read fails",
       ref,
       {{{{"39.1.0", "sha256:a"}, {"39.2.0", "sha256:2"}}, std::vector<std::string>{"39.2.0"}, Result<std::string>("sha256:a")},
        {{{"39.1.0", "sha256:a"}}, std::vector<std::string>{"39.2.0"}, Result<std::string>("sha256:a")}},
       with(base, [](Status& s) {
         s.Ready = true;
         s.Digest = s.LocalDigest = "sha256:a";
         s.LatestTag = "39.2.0";
         // Only the first poll could read this digest. It may be kept because the second poll
         // arrives at the same tag, so tag and digest still belong together.
         s.LatestDigest = "sha256:2";
         s.UpdateAvailable = true;
       }),
       "",
       2},
      {"a listing that ended early counts for its tags and says why, until a whole one comes",
       ref,
       {{{{"39.1.0", "sha256:a"}, {"39.2.0", "sha256:2"}},
         std::vector<std::string>{"39.2.0"},
         Result<std::string>("sha256:a"),
         "tag list incomplete: stopped after 100 requests"}},
       with(base, [](Status& s) {
         s.Ready = true;
         s.Digest = s.LocalDigest = "sha256:a";
         s.LatestTag = "39.2.0";
         s.LatestDigest = "sha256:2";
         s.UpdateAvailable = true;
         // The note has a field of its own: LastError stays empty and the tick succeeds, since the
         // tags that did arrive were used.
         s.TagListIncomplete = "tag list incomplete: stopped after 100 requests";
       }),
       "",
       1},
      {"a whole listing clears the note of an earlier cut one",
       ref,
       {{{{"39.1.0", "sha256:a"}}, std::vector<std::string>{}, Result<std::string>("sha256:a"), "tag list incomplete: stopped at 200000 tags"},
        {{{"39.1.0", "sha256:a"}}, std::vector<std::string>{"39.1.0"}, Result<std::string>("sha256:a")}},
       with(base, [](Status& s) {
         // TagListIncomplete is left at its default on purpose. The first poll set it, and the
         // second, with a whole listing, must empty it again.
         s.Ready = true;
         s.Digest = s.LocalDigest = "sha256:a";
       }),
       "",
       2},
      {"a 404 on the digest before any good poll: not ready, error cut at 120 bytes",
       longRef,
       {{{}, {}, std::nullopt}},
       with(longBase, [&](Status& s) { s.LastError = cut404; }),
       long404,
       0},
      {"a failed digest check after a good poll keeps the good values",
       longRef,
       {{{{"39.1.0", "sha256:a"}}, std::vector<std::string>{}, Result<std::string>("sha256:b")},
        {{}, {}, Result<std::string>("sha256:b")}},
       with(longBase, [&](Status& s) {
         s.Ready = true;
         // All these values are from the first poll. The second has no digest for the tag, so its
         // check fails and the poll ends before listing, which is why one listing is expected for
         // two polls.
         s.Digest = "sha256:a";
         s.LocalDigest = "sha256:b";
         s.UpdateAvailable = true;
         s.LastError = cut404;
       }),
       long404,
       1},
      {"a local digest failure is a partial success filed as network",
       latestRef,
       {{{{"latest", "sha256:b"}}, {}, Fail(Error("inspect local image x: engine gone"))}},
       with(latestBase, [](Status& s) {
         s.Ready = true;
         s.Digest = "sha256:b";
         // The source returned an error without a class, and the poller adds both the class and
         // the "local digest" context. Without a local digest there is nothing to compare, so no
         // update is claimed.
         s.LastError = "network: local digest: inspect local image x: engine gone";
       }),
       "network: local digest: inspect local image x: engine gone",
       0},
      {"a reference that does not parse fails every poll",
       "ghcr.io/app:",
       {{{}, {}, std::nullopt}},
       with(status("ghcr.io/app:", "", "", ""),
            [](Status& s) { s.LastError = "network: image reference \"ghcr.io/app:\" not parseable"; }),
       "network: image reference \"ghcr.io/app:\" not parseable",
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, fake, sink and poller are made anew for each case, because the poller carries values
    // from one poll to the next and would otherwise bring them into the next case.
    testing::ManualClock clock(kStart);
    FakeRegistry fake;
    auto sink = std::make_shared<MemoryLogSink>();
    bool withLocal = c.polls.front().local.has_value();
    Poller poller({true, c.ref}, &fake, &fake, withLocal ? &fake : nullptr, Logger(sink, LogLevel::Debug), clock);
    ::brasklet::Status last;
    for (const auto& answers : c.polls) {
      // Moved before the tick, so the first check happens at kStart plus one minute and no poll
      // shares its time with another.
      clock.Advance(1min);
      // Replaces everything, so digests and tags of the earlier poll are gone unless the case
      // repeats them. What survives in the status was remembered by the poller.
      fake.answers = answers;
      last = poller.Tick(Context::Background());
    }
    Status want = c.want;
    // Set for failing cases as well: a poll that ends in an error still counts as a check.
    want.LastChecked = clock.Now();
    EXPECT_EQ(poller.Snapshot(), want) << nlohmann::ordered_json(poller.Snapshot()).dump();
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(last.has_value()) << last.error().Text();
    } else {
      // Must end the test on a mismatch, since the lines below read an error that would not exist.
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().Text(), c.wantError);
      // Each failing tick must carry a class, also where the source returned a plain error or the
      // reference did not parse.
      EXPECT_NE(FindDetail<ClassifiedError>(last.error()), nullptr);
    }
    EXPECT_EQ(fake.listCalls, c.wantListCalls);
  }
}

TEST(Poller, LogsAReferenceThatDoesNotParse) {
  FakeRegistry fake;
  auto sink = std::make_shared<MemoryLogSink>();
  // No tick follows, so the one record checked below comes from the constructor. The reference is
  // parsed there even though the poller is not enabled.
  Poller poller({false, "nginx@"}, &fake, &fake, nullptr, Logger(sink, LogLevel::Debug));
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "image reference did not parse; poller will report errors per tick");
  EXPECT_EQ(records[0]["component"], "imageupdate");
  EXPECT_EQ(records[0]["ref"], "nginx@");
  EXPECT_EQ(records[0]["error"], "imageupdate: empty digest in reference");
}

TEST(Poller, DisabledPollerIsReadyAndNeverAsks) {
  FakeRegistry fake;
  // All three sources are given, so a request made by mistake would reach the fake and show up in
  // heads.
  Poller poller({false, "ghcr.io/renovatebot/renovate:39.1.0"}, &fake, &fake, &fake, Logger(std::make_shared<MemoryLogSink>(), LogLevel::Info));
  poller.MarkDisabled();
  EXPECT_TRUE(poller.Tick(Context::Background()).has_value());
  EXPECT_TRUE(fake.heads.empty());
  // Compares the exact text: empty digest, tag and error fields are left out, while a time that
  // was never set is written as the first instant of year 1.
  EXPECT_EQ(nlohmann::ordered_json(poller.Snapshot()).dump(),
            R"({"enabled":false,"ready":true,"configuredRef":"ghcr.io/renovatebot/renovate:39.1.0","registry":"ghcr.io",)"
            R"("repository":"renovatebot/renovate","tag":"39.1.0","updateAvailable":false,"lastChecked":"0001-01-01T00:00:00Z"})");
}

TEST(Poller, StatusJSONHasEveryKeyInOrderAndStaysValidUTF8) {
  Status s = status("ghcr.io/a/b:1.0.0", "ghcr.io", "a/b", "1.0.0");
  s.Ready = true;
  s.Digest = "sha256:d";
  s.LocalDigest = "sha256:l";
  s.LatestTag = "1.1.0";
  s.LatestDigest = "sha256:n";
  s.UpdateAvailable = true;
  s.LastChecked = ParseRFC3339("2026-03-04T05:06:07.5Z").value();
  // The byte 0xFF never occurs in valid UTF-8, and dump() in its default mode throws on such text.
  // The conversion to JSON therefore has to replace it.
  s.LastError = "auth: header=\"\xff\"";
  s.TagListIncomplete = "tag list incomplete: stopped after 100 requests";
  nlohmann::ordered_json j = s;
  std::vector<std::string> keys;
  // ordered_json keeps the order in which keys were inserted. The plain json type would sort them,
  // and the check below would say nothing about order.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "ready", "configuredRef", "registry", "repository", "tag", "digest",
                                            "localDigest", "latestTag", "latestDigest", "updateAvailable", "lastChecked",
                                            "lastError", "tagListIncomplete"}));
  // The three bytes are U+FFFD, the replacement character. Reading j directly shows that the
  // conversion replaced the bad byte, not the later dump().
  EXPECT_EQ(j["lastError"], "auth: header=\"\xEF\xBF\xBD\"");
  EXPECT_NO_THROW((void)j.dump());
}

TEST(TruncateError, KeepsTheFirstLineCutAtAWholeCharacter) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const std::string euro = "\xE2\x82\xAC";  // €, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Only the byte limit adds an ellipsis; a cut at a line break adds none. After 119 x, é would
  // take bytes 120 and 121, so it goes and 119 bytes remain. After 118 x it ends at byte 120 and
  // stays.
  const std::vector<Case> cases = {
      {std::string(200, 'x'), 120, std::string(120, 'x') + "…"},
      {std::string(120, 'x'), 120, std::string(120, 'x')},
      {"first line\nsecond line", 120, "first line"},
      {"first\r\nsecond", 120, "first"},
      {std::string(300, 'y') + "\nz", 120, std::string(120, 'y') + "…"},
      // The limit falls inside a character: the whole character goes.
      {std::string(119, 'x') + e + "tail", 120, std::string(119, 'x') + "…"},
      {std::string(118, 'x') + euro + "tail", 120, std::string(118, 'x') + "…"},
      {std::string(119, 'x') + euro + "tail", 120, std::string(119, 'x') + "…"},
      {std::string(117, 'x') + emoji + "tail", 120, std::string(117, 'x') + "…"},
      // The limit falls right after a character: it stays.
      {std::string(118, 'x') + e + "tail", 120, std::string(118, 'x') + e + "…"},
      {std::string(116, 'x') + emoji + "tail", 120, std::string(116, 'x') + emoji + "…"},
      {"", 120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncateError(c.text, c.limit), c.want);
  }
}

TEST(ParseSemverPrefix, ReadsThreeNumbersAndASuffix) {
  struct Case {
    std::string tag;
    std::optional<SemverPrefix> want;
  };
  // Leading zeros are read as decimal numbers. 9223372036854775807 is the largest signed 64-bit
  // value, and one more is rejected instead of wrapping. Text after the third number becomes the
  // suffix unless it starts with a dot.
  const std::vector<Case> cases = {
      {"39.1.0", SemverPrefix{39, 1, 0, ""}},
      {"39.1.0-full", SemverPrefix{39, 1, 0, "-full"}},
      {"007.08.09", SemverPrefix{7, 8, 9, ""}},
      {"1.2.3rc1", SemverPrefix{1, 2, 3, "rc1"}},
      {"9223372036854775807.0.0", SemverPrefix{9223372036854775807, 0, 0, ""}},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"latest", std::nullopt},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"9223372036854775808.0.0", std::nullopt},
      {"1.99999999999999999999.0", std::nullopt},
      {"1.2.99999999999999999999999999999-full", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto got = parseSemverPrefix(c.tag);
    // Has to stop the test on a mismatch, because c.want is dereferenced below whenever a result
    // was returned.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::tie(got->Major, got->Minor, got->Patch, got->Suffix),
                std::tie(c.want->Major, c.want->Minor, c.want->Patch, c.want->Suffix));
    }
  }
}

TEST(LatestSemverTag, PicksTheHighestVersionWithTheSuffix) {
  EXPECT_EQ(LatestSemverTag({"39.1.0", "39.2.0", "40.0.0-full", "39.10.0"}, ""), "39.10.0");
  // The same list as above gives another answer: the suffix filters first, and only then do the
  // numbers decide.
  EXPECT_EQ(LatestSemverTag({"39.1.0", "39.2.0", "40.0.0-full", "39.10.0"}, "-full"), "40.0.0-full");
  // Equal versions: the first one seen stays.
  EXPECT_EQ(LatestSemverTag({"1.02.0", "1.2.0", "1.1.9"}, ""), "1.02.0");
  // No tag in the list parses as a version, which gives nullopt, the same as an empty list.
  EXPECT_EQ(LatestSemverTag({"latest", "v2.0.0"}, ""), std::nullopt);
  EXPECT_EQ(LatestSemverTag({}, ""), std::nullopt);
}

}  // namespace
}  // namespace brasklet::imageupdate
