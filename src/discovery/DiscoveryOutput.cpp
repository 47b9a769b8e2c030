#include "discovery/DiscoveryOutput.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brasklet::discovery {

Result<std::vector<std::string>> DecodeDiscoveryOutput(std::string_view output) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(output);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's text ends with the token it last read, which can be most of the output; the output is
    // shown (cut) beside the error anyway.
    std::string_view text = e.what();
    if (auto lastRead = text.find("; last read:"); lastRead != std::string_view::npos) text = text.substr(0, lastRead);
    return Fail(Error(std::string(text)));
  }
  if (!value.is_array()) return Fail(Errorf("expected a JSON array of repository names, found {}", value.type_name()));
  std::vector<std::string> names;
  names.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return Fail(Errorf("element {} of the repository list is {}, not a string", i, value[i].type_name()));
    }
    names.push_back(value[i].get<std::string>());
  }
  return names;
}

std::string LastOfDiscoveryOutput(std::string_view output) {
  if (output.size() <= kDiscoveryOutputKept) return std::string(output);
  std::size_t start = output.size() - kDiscoveryOutputKept;
  // Continuation bytes (10xxxxxx) belong to a character that began before the cut.
  while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
  return fmt::format("[cut: first {} bytes left out] {}", start, output.substr(start));
}

}  // namespace brasklet::discovery
