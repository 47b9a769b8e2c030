// What the registry client reads from configuration and from registry answers: image references, the
// bearer challenge of a 401, the "Link" header of a tag list page, URL origins and version tags. Every
// parser gets the whole input. Besides memory and undefined-behaviour faults it checks that a parsed
// reference is complete and reads back the same from its full written form, that an accepted challenge
// names a realm, and what a next-page link may be: a registry may send any target, relative ones included,
// and each is resolved against the current page's URL. So the link is an absolute URL, or (when it cannot be
// made one) the target as written, text from one comma-separated part of the header before its ";"; there is
// none without a rel="next" parameter, and with a current URL that has no scheme the target stands as it is.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "imageupdate/AnonymousAuth.h"
#include "imageupdate/Client.h"
#include "imageupdate/HttpClient.h"
#include "imageupdate/Poller.h"
#include "imageupdate/Reference.h"

namespace {

using brasklet::fuzz::Require;
namespace iu = brasklet::imageupdate;

void checkReference(std::string_view text) {
  const auto ref = iu::Parse(text);
  if (!ref) return;
  Require(!iu::validForHTTP(*ref).has_value(), "a parsed reference is complete", text);
  std::string written = ref->Registry + "/" + ref->Repository;
  if (!ref->Tag.empty()) written += ":" + ref->Tag;
  if (!ref->Digest.empty()) written += "@" + ref->Digest;
  const auto again = iu::Parse(written);
  Require(again.has_value() && *again == *ref, "the full written form reads back the same", written);
}

bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find(lowerNeedle) != std::string::npos;
}

void checkNextLink(std::string_view header) {
  constexpr std::string_view origin = "https://registry.example:5000";
  const std::string next = iu::parseNextLink(header, std::string(origin) + "/v2/org/app/tags/list?n=100");
  if (next.empty()) return;
  Require(containsFolded(header, "rel=\"next\""), "a next link needs rel=\"next\"", next);
  // Resolved, it is a URL with a scheme and a host; unresolved, it is the target as written.
  Require(iu::ParseOrigin(next).has_value() || header.find(next) != std::string_view::npos,
          "a next link is a URL, or the target as the header wrote it", next);

  // Without a scheme in the current URL there is nothing to resolve against: every target stands as it is.
  const std::string bare = iu::parseNextLink(header, "registry.example/v2/org/app/tags/list");
  Require(header.find(bare) != std::string_view::npos, "without a current origin the target stands as it is", bare);
  Require(bare.find(',') == std::string::npos && bare.find(';') == std::string::npos,
          "a next link comes from one part of the header, before its parameters", bare);
  Require(bare.empty() == next.empty(), "whether there is a next page does not depend on the current URL", bare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkReference(text);

  if (const auto challenge = iu::parseChallenge(text)) {
    Require(challenge->contains("realm"), "an accepted challenge names a realm", text);
  }

  checkNextLink(text);
  (void)iu::ParseOrigin(text);

  std::vector<std::string> tags;
  std::string_view rest = text;
  while (!rest.empty() && tags.size() < 64) {
    const std::size_t end = rest.find('\n');
    tags.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const auto& tag : tags) {
    if (const auto version = iu::parseSemverPrefix(tag)) {
      Require(version->Major >= 0 && version->Minor >= 0 && version->Patch >= 0, "versions are not negative", tag);
    }
  }
  if (const auto latest = iu::LatestSemverTag(tags, "")) {
    bool listed = false;
    for (const auto& tag : tags) listed = listed || tag == *latest;
    Require(listed, "the latest tag is one of the tags", *latest);
  }
  return 0;
}
