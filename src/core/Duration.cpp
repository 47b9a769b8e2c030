/*
 * Converts between nanosecond counts and text. Formatting fills a small buffer from its end
 * towards its front, smallest unit first, so no length has to be known beforehand. Parsing adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign last, since the magnitude of
 * the lowest count does not fit a signed 64-bit integer.
 */
#include "core/Duration.h"

#include <cstdint>
#include <limits>

namespace brasklet {
namespace {

// Writes the fraction of v / 10^prec (without trailing zeros, without the dot when it is zero) in front of
// buf[w] and returns the new start and the integer part.
std::pair<int, std::uint64_t> formatFraction(char* buf, int w, std::uint64_t v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first nonzero one. With v
  // 1500000000 and prec 9, eight zeros vanish, 5 and the dot are written, and 1 is returned as the
  // whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int formatInteger(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, for the lowest count, is -2562047h47m16.854775808s: 25 characters.
  char buf[32];
  int w = sizeof buf;
  std::int64_t count = d.count();
  bool negative = count < 0;
  // Negating as unsigned also works for the lowest count, whose magnitude is 2^63.
  std::uint64_t u = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    }
    std::string_view unitText(unit);
    w -= static_cast<int>(unitText.size());
    unitText.copy(buf + w, unitText.size());
    auto [start, whole] = formatFraction(buf, w, u, prec);
    w = formatInteger(buf, start, whole);
  } else {
    buf[--w] = 's';
    // 125 s leaves 125 % 60 = 5 seconds and 2 minutes, hence 2m5s.
    auto [start, seconds] = formatFraction(buf, w, u, 9);
    w = formatInteger(buf, start, seconds % 60);
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      buf[--w] = 'm';
      w = formatInteger(buf, w, minutes % 60);
      std::uint64_t hours = minutes / 60;
      if (hours > 0) {
        buf[--w] = 'h';
        w = formatInteger(buf, w, hours);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::optional<Duration> ParseDuration(std::string_view s) {
  constexpr std::uint64_t kMax = std::uint64_t(1) << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Keeps the multiplication from wrapping; the new digit can still lift the result just past
      // kMax, hence the second test.
      if (whole > (kMax - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax) return std::nullopt;
    }
    bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what 64 bits hold are consumed but dropped; scale stops growing with them,
        // so only precision is lost.
        if (overflow) continue;
        if (fraction > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      hadFraction = j > 0;
      s.remove_prefix(j);
    }
    // A lone dot is refused, while 1.s and .5s both pass.
    if (!hadWhole && !hadFraction) return std::nullopt;
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::nullopt;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1'000;
    else if (unitText == "ms") unit = 1'000'000;
    else if (unitText == "s") unit = 1'000'000'000ULL;
    else if (unitText == "m") unit = 60'000'000'000ULL;
    else if (unitText == "h") unit = 3'600'000'000'000ULL;
    else return std::nullopt;
    if (whole > kMax / unit) return std::nullopt;
    std::uint64_t value = whole * unit;
    if (fraction > 0) {
      // For 1.5h, fraction is 5 and scale 10, so 5 * 360000000000 = 1800000000000 ns is added;
      // anything below a nanosecond is cut off.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kMax) return std::nullopt;
    }
    total += value;
    if (total > kMax) return std::nullopt;
  }
  // Going through total - 1 avoids converting 2^63, which does not fit: it becomes -(2^63 - 1) -
  // 1. A total of 0 wraps and comes back to 0.
  if (negative) return Duration(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > kMax - 1) return std::nullopt;
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace brasklet
