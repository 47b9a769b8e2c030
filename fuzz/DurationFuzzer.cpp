// Duration text as read from configuration values and written into messages and stored project durations.
// Whatever ParseDuration accepts must survive the trip through FormatDuration exactly, and every duration's
// canonical text must read back as that duration and be written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/Duration.h"

namespace {

using brasklet::Duration;
using brasklet::FormatDuration;
using brasklet::ParseDuration;
using brasklet::fuzz::Require;

void checkCanonical(Duration d) {
  const std::string text = FormatDuration(d);
  const auto back = ParseDuration(text);
  Require(back.has_value(), "canonical text parses", text);
  Require(*back == d, "canonical text reads back as the same duration", text);
  Require(FormatDuration(*back) == text, "canonical text is stable", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = ParseDuration(text)) checkCanonical(*parsed);

  // The same bytes as a raw nanosecond count reach the corners (the most negative count, huge hour counts).
  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    checkCanonical(Duration(count));
  }
  return 0;
}
