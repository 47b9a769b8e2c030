/*
 * Trims and compares text byte by byte with fixed ASCII ranges, so no locale is consulted; both
 * comparisons fold through one shared helper.
 */
#include "core/Text.h"

namespace brasklet {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the view shrinks, so the caller's characters must outlive the result; all-blank text gives
// an empty view.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpaceASCII(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceASCII(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding keeps lengths, so unequal sizes cannot match, and b[i] stays in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace brasklet
