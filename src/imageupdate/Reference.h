// Image references ("renovate/renovate:39.1.0", "ghcr.io/org/app@sha256:...") as the registry client needs them.
//
// Parse splits a reference into registry host, repository path, tag and digest, filling in what a container
// engine would: the public Docker registry when no registry is named, the "library/" namespace for its
// one-part names, the tag "latest" when neither tag nor digest is given. It checks only the structure; case,
// characters and digest format are left to the registry. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::imageupdate {

// The API host of the public Docker registry, which a reference without a registry part refers to.
inline constexpr std::string_view kDefaultRegistryHost = "registry-1.docker.io";

struct Reference {
  std::string Registry;    // host, with port if given
  std::string Repository;  // path; "library/" prefixed for one-part names on the default registry
  std::string Tag;         // "latest" when neither tag nor digest was given
  std::string Digest;      // the text after "@", unchecked; empty if none

  friend bool operator==(const Reference&, const Reference&) = default;
};

Result<Reference> Parse(std::string_view text);

// Whether a reference can be put into a registry URL: a class "parse" error when it cannot.
std::optional<Error> validForHTTP(const Reference& ref);

}  // namespace brasklet::imageupdate
