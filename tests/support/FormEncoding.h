#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace brasklet::testing {

// Encodes text as one value of an application/x-www-form-urlencoded body, as a forge's delivery code writes
// it: unreserved characters as they are, a space as '+', every other byte as %XX.
inline std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace brasklet::testing
