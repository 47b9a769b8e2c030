// What the registry client reads from configuration and from registry answers: image references, the
// bearer challenge of a 401, the "Link" header of a tag list page, URL origins and version tags. Every
// parser gets the whole input. Besides memory and undefined-behaviour faults it checks that a parsed
// reference is complete and reads back the same from its full written form, that an accepted challenge
// names a realm, and what a next-page link may be: a registry may send any target, relative ones included,
// and only a target that begins with "/" is joined to the scheme and host of the current page; anything else
// is taken as it stands. So the link is text from one comma-separated part of the header (before its ";"),
// or the current origin followed by such text, and there is none without a rel="next" parameter.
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
  Require(next.find(',') == std::string::npos && next.find(';') == std::string::npos,
          "a next link comes from one part of the header, before its parameters", next);
  Require(!next.starts_with('/'), "a path-only next link is joined to the current origin", next);
  std::string_view target = next;
  if (target.starts_with(origin) && header.find(target) == std::string_view::npos) {
    target.remove_prefix(origin.size());
    Require(target.starts_with('/'), "only a target beginning with \"/\" is joined to the origin", next);
  }
  Require(header.find(target) != std::string_view::npos, "the next target is text of the header", next);

  // Without a scheme in the current URL there is nothing to join: every target stands as it is.
  const std::string bare = iu::parseNextLink(header, "registry.example/v2/org/app/tags/list");
  Require(header.find(bare) != std::string_view::npos, "without a current origin the target stands as it is", bare);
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
