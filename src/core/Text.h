// The small text helpers that parsers all over the service share: trimming blanks and ASCII-only case
// folding. Header values, environment variables, cron fields, JSON keys and file suffixes are all compared
// this way, so they live here once and every caller blanks and folds exactly the same characters whatever the
// process locale is. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brasklet {

// The ASCII blanks: space, tab, line feed, carriage return, vertical tab and form feed (what isspace answers
// in the C locale). Bytes above 0x7f are never blanks.
bool IsSpaceASCII(char c);

// The text without leading and trailing ASCII blanks; a view into the same characters.
std::string_view TrimSpace(std::string_view text);

// A copy with "A"-"Z" turned into "a"-"z"; every other byte, UTF-8 included, is kept.
std::string ToLowerASCII(std::string_view text);

// Equal once both sides are lower-cased as ToLowerASCII does.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when text begins with prefix, ignoring ASCII case.
bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix);

}  // namespace brasklet
