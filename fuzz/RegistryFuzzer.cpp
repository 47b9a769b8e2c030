// What the registry client reads from configuration and from registry answers: image references, the
// bearer challenge of a 401, the "Link" header of a tag list page, URL origins and version tags. Every
// parser gets the whole input. Besides memory and undefined-behaviour faults it checks that a parsed
// reference is complete and reads back the same from its full written form, that an accepted challenge
// names a realm, and that a next-page link is an absolute URL.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkReference(text);

  if (const auto challenge = iu::parseChallenge(text)) {
    Require(challenge->contains("realm"), "an accepted challenge names a realm", text);
  }

  const std::string next = iu::parseNextLink(text, "https://registry.example:5000/v2/org/app/tags/list?n=100");
  if (!next.empty()) {
    Require(next.starts_with("http://") || next.starts_with("https://") || iu::ParseOrigin(next).has_value(),
            "a next-page link is an absolute URL", next);
  }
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
