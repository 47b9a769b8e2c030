/*
 * Takes a reference apart in a fixed order: digest, registry, tag, and what is left is the
 * repository. The digest goes first because its own colon, as in sha256:ab, would otherwise be
 * taken for the one before a tag. Parse fails with unclassified errors, while validForHTTP gives
 * class "parse" to a Reference that lacks a needed part, such as a default-constructed one.
 */
#include "imageupdate/Reference.h"

#include "imageupdate/RegistryErrors.h"

namespace brasklet::imageupdate {

Result<Reference> Parse(std::string_view text) {
  if (text.empty()) return Fail(Error("imageupdate: empty image reference"));
  Reference ref;

  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    ref.Digest = std::string(text.substr(at + 1));
    if (ref.Digest.empty()) return Fail(Error("imageupdate: empty digest in reference"));
    text = text.substr(0, at);
  }

  std::string_view remainder = text;
  ref.Registry = std::string(kDefaultRegistryHost);
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view first = text.substr(0, slash);
    // So localhost:5000/app gives registry localhost:5000 and repository app, while org/app stays
    // whole as a repository on the default registry. Without a slash nothing counts as a host:
    // localhost:5000 becomes repository localhost with tag 5000.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      ref.Registry = std::string(first);
      remainder = text.substr(slash + 1);
    }
  }
  if (remainder.empty()) return Fail(Error("imageupdate: empty repository in reference"));

  std::string_view repository = remainder;
  if (auto colon = remainder.rfind(':'); colon != std::string_view::npos) {
    std::string_view tag = remainder.substr(colon + 1);
    // A colon followed later by a slash belongs to the path, not to a tag.
    if (tag.find('/') == std::string_view::npos) {
      if (tag.empty()) return Fail(Error("imageupdate: empty tag in reference"));
      ref.Tag = std::string(tag);
      repository = remainder.substr(0, colon);
    }
  }
  if (repository.empty()) return Fail(Error("imageupdate: empty repository in reference"));

  ref.Repository = std::string(repository);
  if (ref.Registry == kDefaultRegistryHost && ref.Repository.find('/') == std::string::npos) {
    ref.Repository = "library/" + ref.Repository;
  }
  // A reference with only a digest keeps an empty tag, so Poller::Tick does not list tags for it.
  if (ref.Tag.empty() && ref.Digest.empty()) ref.Tag = "latest";
  return ref;
}

std::optional<Error> validForHTTP(const Reference& ref) {
  if (ref.Registry.empty()) return ClassifiedError::Make(ClassParse, Error("empty registry in reference"));
  if (ref.Repository.empty()) {
    return ClassifiedError::Make(ClassParse, Error("empty repository in reference"));
  }
  if (ref.Tag.empty() && ref.Digest.empty()) {
    return ClassifiedError::Make(ClassParse, Error("reference has neither tag nor digest"));
  }
  return std::nullopt;
}

}  // namespace brasklet::imageupdate
