// Image references, bearer challenges, "Link" headers and error classes: the pure parts of the registry client.
#include <gtest/gtest.h>

#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/Reference.h"
#include "imageupdate/RegistryErrors.h"
#include "supervise/Supervise.h"

namespace brasklet::imageupdate {
namespace {

// These tables feed literal strings and small structs straight into the registry client's parsing
// functions and compare whole results, error texts included, so rewording a message breaks a test.
// References go through Parse and validForHTTP, bearer headers through parseChallenge and
// splitOutsideQuotes, and paging headers through parseNextLink. The error tests follow a class
// from classifyErr or ClassifiedError::Make into the text that the supervised loops read. No test
// shares state with another, so their order does not matter.
TEST(Parse, SplitsReferencesAsAnEngineWould) {
  struct Case {
    std::string text;
    Reference want;
  };
  const std::string hub(kDefaultRegistryHost);
  // In these rows the first path component is the host if it holds a dot or a colon or is
  // "localhost"; otherwise the default host is filled in. "library/" is added only to a one-part
  // name on that default host. "latest" is filled in only when there is neither tag nor digest, so
  // "renovate@sha256:abc" keeps an empty tag.
  const std::vector<Case> cases = {
      {"renovate/renovate", {hub, "renovate/renovate", "latest", ""}},
      {"nginx", {hub, "library/nginx", "latest", ""}},
      {"nginx:1.27", {hub, "library/nginx", "1.27", ""}},
      {"localhost:5000/team/app:1.2", {"localhost:5000", "team/app", "1.2", ""}},
      {"localhost/app", {"localhost", "app", "latest", ""}},
      {"ghcr.io/app:39", {"ghcr.io", "app", "39", ""}},
      // Another name of the public registry is just another host: no "library/".
      {"docker.io/nginx", {"docker.io", "nginx", "latest", ""}},
      {"registry-1.docker.io/nginx", {hub, "library/nginx", "latest", ""}},
      {"ghcr.io/renovatebot/renovate:39.1.0@sha256:abc", {"ghcr.io", "renovatebot/renovate", "39.1.0", "sha256:abc"}},
      {"ghcr.io/renovatebot/renovate@sha256:abc", {"ghcr.io", "renovatebot/renovate", "", "sha256:abc"}},
      // A colon followed later by a slash belongs to the path.
      {"team/app:x/y", {hub, "team/app:x/y", "latest", ""}},
      {"127.0.0.1:5000/brasklet-test/renovate:1.0.0", {"127.0.0.1:5000", "brasklet-test/renovate", "1.0.0", ""}},
      // Case and characters are the registry's business.
      {"Team/App:V1", {hub, "Team/App", "V1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // ends the test and skips the remaining rows.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Parse, RefusesEmptyParts) {
  // A separator with nothing after it is an error, not a request for the default: "nginx" gets
  // "latest", while "nginx:" is refused. "ghcr.io/" shows that a recognised host alone does not
  // make a reference.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "imageupdate: empty image reference"},
      {"nginx@", "imageupdate: empty digest in reference"},
      {"nginx:", "imageupdate: empty tag in reference"},
      {"@sha256:abc", "imageupdate: empty repository in reference"},
      {"ghcr.io/", "imageupdate: empty repository in reference"},
      {":1.0", "imageupdate: empty repository in reference"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(ValidForHTTP, RefusesIncompleteReferencesAsParseErrors) {
  // The references are built by hand because Parse would not return them: it fills in the host and
  // the tag and refuses an empty repository.
  const std::vector<std::pair<Reference, std::string>> cases = {
      {{"", "a/b", "1", ""}, "parse: empty registry in reference"},
      {{"ghcr.io", "", "1", ""}, "parse: empty repository in reference"},
      {{"ghcr.io", "a/b", "", ""}, "parse: reference has neither tag nor digest"},
  };
  for (const auto& [ref, want] : cases) {
    auto err = validForHTTP(ref);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), want);
    // The class is read from the error's detail and not from the "parse:" prefix, so both the text
    // and the detail must agree.
    auto* classified = FindDetail<ClassifiedError>(*err);
    ASSERT_NE(classified, nullptr);
    EXPECT_EQ(classified->Class, ClassParse);
  }
  // A digest without a tag is complete, which is the form Parse gives for "name@sha256:1".
  EXPECT_FALSE(validForHTTP({"ghcr.io", "a/b", "", "sha256:1"}).has_value());
}

TEST(ClassifyErr, KeepsTheFirstClassAndDropsOuterText) {
  // No error in gives no error out, so a caller can pass on an optional result without testing it
  // first.
  EXPECT_FALSE(classifyErr(ClassNetwork, std::optional<Error>()).has_value());

  Error plain("connection reset");
  Error wrapped = classifyErr(ClassNetwork, plain);
  EXPECT_EQ(wrapped.Text(), "network: connection reset");
  // Wrapping adds the class to the text but keeps the cause reachable through Is.
  EXPECT_TRUE(Is(wrapped, plain));

  Error inner = ClassifiedError::Make(ClassNotFound, Error("HEAD x: 404 (image or tag missing)"));
  Error outer = Error::Wrap("list tags", inner);
  // The inner class wins over the ClassNetwork passed here, and the "list tags" text added in
  // between disappears from the result. Otherwise a missing tag would be reported as a network
  // fault.
  Error again = classifyErr(ClassNetwork, outer);
  EXPECT_EQ(again.Text(), "not_found: HEAD x: 404 (image or tag missing)");
  EXPECT_EQ(FindDetail<ClassifiedError>(again)->Class, ClassNotFound);
  EXPECT_TRUE(Is(again, inner));
}

TEST(ParseChallenge, ReadsParametersOfABearerChallenge) {
  auto params = parseChallenge(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  ASSERT_TRUE(params.has_value()) << params.error().Text();
  EXPECT_EQ(params->at("realm"), "https://auth.example/token");
  EXPECT_EQ(params->at("service"), "registry.example");
  // A quoted value with a comma stays one value.
  EXPECT_EQ(params->at("scope"), "repository:a/b:pull,push");

  struct Case {
    std::string header;
    std::map<std::string, std::string> want;
  };
  // The rows show that the scheme and the parameter names ignore case, the scheme may be absent,
  // and pieces that are empty or lack "=" are skipped. Of two equal names the last wins. A lone
  // quote is not a pair, so it stays as the value.
  const std::vector<Case> cases = {
      {"bearer REALM=https://a/t", {{"realm", "https://a/t"}}},
      {"  BEARER   realm=\"x\" , , junk, service = s ", {{"realm", "x"}, {"service", "s"}}},
      {"realm=\"a\",realm=\"b\"", {{"realm", "b"}}},
      {"realm=\"\"", {{"realm", ""}}},
      {"realm=\"", {{"realm", "\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseChallenge(c.header);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Trimmed, "Bearer " is the word alone: a challenge without parameters.
  EXPECT_EQ(parseChallenge("Bearer ").error().Text(), "bearer challenge missing realm parameter");
  EXPECT_EQ(parseChallenge("  ").error().Text(), "empty bearer challenge");
  // Other parameters do not make up for a missing realm, yet realm="" above is accepted: the key
  // must be present, not filled.
  EXPECT_EQ(parseChallenge("Bearer service=\"s\"").error().Text(), "bearer challenge missing realm parameter");
}

TEST(SplitOutsideQuotes, KeepsEveryPieceAndQuotedSeparators) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitOutsideQuotes("a,b", ','), (V{"a", "b"}));
  EXPECT_EQ(splitOutsideQuotes("", ','), (V{""}));
  // Three separators give four pieces: empty ones at the start, in the middle and at the end are
  // all kept.
  EXPECT_EQ(splitOutsideQuotes(",a,,", ','), (V{"", "a", "", ""}));
  // The quotes stay in the piece; only the splitting is affected by them.
  EXPECT_EQ(splitOutsideQuotes(R"(k="x,y",z)", ','), (V{R"(k="x,y")", "z"}));
  // A backslash does not escape a quote.
  EXPECT_EQ(splitOutsideQuotes(R"(k="x\",y",z)", ','), (V{R"(k="x\")", R"(y",z)"}));
}

TEST(ParseNextLink, FindsTheNextPage) {
  const std::string current = "https://reg.example:5000/v2/a/b/tags/list";
  struct Case {
    std::string header, current, want;
  };
  // Only a quoted rel="next" counts, in upper or lower case, and the first match wins. For
  // "../../c/tags/list" the base directory is /v2/a/b/tags/; two steps up give /v2/a/, hence
  // /v2/a/c/tags/list. An empty result means there is no next page.
  const std::vector<Case> cases = {
      {"", current, ""},
      {R"(</v2/a/b/tags/list?last=x&n=2>; rel="next")", current, "https://reg.example:5000/v2/a/b/tags/list?last=x&n=2"},
      {R"(<https://other.example/v2/a/b/tags/list?last=x>; rel="next")", current,
       "https://other.example/v2/a/b/tags/list?last=x"},
      {R"(</x>; rel="prev", </y>; REL="NEXT")", current, "https://reg.example:5000/y"},
      // Relative targets are resolved against the current URL, as a browser would.
      {R"(<?last=x&n=2>; rel="next")", current, "https://reg.example:5000/v2/a/b/tags/list?last=x&n=2"},
      {R"(<?last=y>; rel="next")", current + "?last=x&n=2", "https://reg.example:5000/v2/a/b/tags/list?last=y"},
      {R"(</v2/a/b/tags/list?last=x>; rel="next")", current + "?n=2", "https://reg.example:5000/v2/a/b/tags/list?last=x"},
      {R"(<list?last=x>; rel="next")", current, "https://reg.example:5000/v2/a/b/tags/list?last=x"},
      {R"(<../../c/tags/list>; rel="next")", current, "https://reg.example:5000/v2/a/c/tags/list"},
      {R"(<//other.example/y>; rel="next")", current, "https://other.example/y"},
      {R"(<>; rel="next")", current, ""},
      // What cannot be made a URL stays as written (and is not followed).
      {R"(<x:y>; rel="next")", current, "x:y"},
      {R"(</x>; rel=next)", current, ""},
      {R"(</x>)", current, ""},
      {R"(</x>; rel="next", </y>; rel="next")", current, "https://reg.example:5000/x"},
      {R"(</x>; rel="next")", "https://reg.example", "https://reg.example/x"},
      {R"(</x>; rel="next")", "no-scheme", "/x"},
  };
  for (const auto& c : cases) {
    // Two rows have the same header and differ only in the current URL, so for those the trace
    // alone does not tell which one failed.
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseNextLink(c.header, c.current), c.want);
  }
}

TEST(ClassifiedErrors, AreSeenByTheSupervisedLoopsAsTheirText) {
  // The loop's classes come from the error text; a transport failure keeps its "URL request" kind.
  Error transport = ClassifiedError::Make(ClassNetwork, Error::Wrap("HEAD https://x", Error("refused", ErrorKind::UrlRequest)));
  EXPECT_EQ(supervise::ClassifyError(transport), "network");
  // This error is given no UrlRequest kind, so "auth" has to come from its text.
  Error unauthorised = ClassifiedError::Make(ClassAuth, Error("HEAD https://x: 401 without Bearer challenge (header=\"\")"));
  EXPECT_EQ(supervise::ClassifyError(unauthorised), "auth");
}

}  // namespace
}  // namespace brasklet::imageupdate
