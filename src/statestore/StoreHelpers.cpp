/*
 * Converts between the text held in settings and columns and the values used in memory, and masks
 * secrets for the log. The JSON parsers and the encoder behind nullableJSON turn exceptions into
 * failed Results. Masking and token building share splitWebhookTokens, so the log shows the same
 * tokens the store hands out.
 */
#include "statestore/StoreHelpers.h"

#include <fmt/format.h>

#include "core/Encoding.h"
#include "core/Text.h"

namespace brasklet::statestore {
namespace {

// An absent value is a success holding nullopt, while an encoding error is a failed Result, so
// callers must check the Result before the optional.
template <class T>
Result<std::optional<std::string>> encode(const std::optional<T>& value) {
  if (!value) return std::optional<std::string>();
  try {
    // Invalid UTF-8 in a PR title or log message is replaced rather than failing the whole update.
    return std::optional<std::string>(records::ToJSON(*value).dump(-1, ' ', false, records::Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Fail(Errorf("encode json: {}", e.what()));
  }
}

}  // namespace

// Unrecognized text is 0 rather than an error: " Yes " gives 1, "on" gives 0.
int boolToInt(std::string_view text) {
  const std::string lowered = ToLowerASCII(TrimSpace(text));
  return (lowered == "true" || lowered == "1" || lowered == "yes") ? 1 : 0;
}

// The fallback covers blank text only; an unrecognized word still gives 0, even with a fallback of
// 1.
int boolToIntDefault(std::string_view text, int fallback) {
  if (TrimSpace(text).empty()) return fallback;
  return boolToInt(text);
}

// Order and duplicates are kept and blank pieces dropped: "a, ,b" becomes ["a","b"].
std::string commaSepToJSON(std::string_view text) {
  records::Json list = records::Json::array();
  while (!text.empty()) {
    auto comma = text.find(',');
    // Without a further comma, find returns npos and substr takes the whole rest, so the last
    // piece needs no separate case.
    std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) list.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (list.empty()) return "[]";
  return list.dump(-1, ' ', false, records::Json::error_handler_t::replace);
}

Result<std::optional<std::string>> nullableJSON(const std::optional<records::PRActivity>& value) { return encode(value); }
Result<std::optional<std::string>> nullableJSON(const std::optional<records::LogIssues>& value) { return encode(value); }

// JSON null reads as an empty list. A single element that is not a string fails the whole call, so
// no partial list gets out.
Result<std::vector<std::string>> parseStringList(std::string_view text) {
  try {
    auto json = records::Json::parse(text);
    std::vector<std::string> out;
    if (json.is_null()) return out;
    if (!json.is_array()) return Fail(Errorf("cannot unmarshal {} into a list of strings", json.type_name()));
    out.reserve(json.size());
    for (const auto& item : json) {
      if (!item.is_string()) return Fail(Errorf("cannot unmarshal {} into a string", item.type_name()));
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<std::vector<records::EnvVar>> parseEnvList(std::string_view text) {
  // records::ParseEnvVars reads a non-object element as an empty variable; the column demands objects.
  try {
    auto json = records::Json::parse(text);
    if (!json.is_null() && !json.is_array()) {
      return Fail(Errorf("cannot unmarshal {} into a list of env vars", json.type_name()));
    }
    // A JSON null has nothing to iterate, so it passes this check, as null elements do. This pass
    // only checks shapes; ParseEnvVars then parses the text again for the values.
    for (const auto& item : json) {
      if (!item.is_object() && !item.is_null()) {
        return Fail(Errorf("cannot unmarshal {} into an env var", item.type_name()));
      }
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return records::ParseEnvVars(text);
}

std::string maskSecret(std::string_view secret) {
  if (secret.size() < kMaskShowsEndsFrom) {
    return fmt::format("****({} chars sha256:{})", secret.size(), Sha256Hex(secret).substr(0, 8));
  }
  // Shows the first and last four bytes. The threshold above must stay at 4 or more, or size() - 4
  // would wrap around.
  return std::string(secret.substr(0, 4)) + "..." + std::string(secret.substr(secret.size() - 4));
}

std::string maskSecretList(std::string_view secret) {
  std::string masked;
  for (const auto& token : splitWebhookTokens(secret)) {
    if (!masked.empty()) masked += ",";
    masked += maskSecret(token);
  }
  // A secret without any token, such as a lone comma, is masked whole, so the result is not blank.
  return masked.empty() ? maskSecret(secret) : masked;
}

// A comma always separates, so it cannot be part of a token: "a, b,,c" gives a, b and c.
std::vector<std::string> splitWebhookTokens(std::string_view secret) {
  std::vector<std::string> tokens;
  for (;;) {
    auto comma = secret.find(',');
    std::string_view piece = TrimSpace(secret.substr(0, comma));
    if (!piece.empty()) tokens.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    secret.remove_prefix(comma + 1);
  }
  return tokens;
}

}  // namespace brasklet::statestore
