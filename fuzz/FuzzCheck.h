// Property checks for the fuzz targets: a broken property prints what broke and aborts, which libFuzzer
// records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brasklet::fuzz {

[[noreturn]] inline void Broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s %.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) Broken(property, detail);
}

}  // namespace brasklet::fuzz
