/*
 * Holds the plain HTTP helpers the server and its handlers share: a header list looked up without
 * regard to letter case, percent coding, access to query parameters and route variables, and
 * status texts. Request::Query decodes the raw query piece by piece on demand through
 * PercentDecode, which refuses a text with a malformed escape as a whole. The sentinel error and
 * the search for the auth recorder let separate layers recognise each other without sharing state.
 */
#include "server/http/Http.h"

#include <boost/beast/http/status.hpp>

namespace brasklet::http {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalFold(field.first, name)) return true;
  }
  return false;
}

// Removes every field of that name first, so exactly one remains, at the end of the list; Add
// keeps duplicates, of which Get returns the first.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return equalFold(field.first, name); });
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i + 2 is 2 and the size is 2, so the text is refused;
      // "%41" has size 3 and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Unsigned, because a negative char would index kHex out of range; "?" is 0x3F and becomes
    // "%3F".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    // A name that does not decode is skipped, not treated as an error.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return {};
    auto value = PercentDecode(pair.substr(eq + 1), true);
    // A malformed value still counts as the key's first value: it reads as empty.
    return value ? *value : std::string();
  }
  return {};
}

std::string Request::Var(std::string_view name) const {
  auto it = Vars.find(name);
  return it == Vars.end() ? std::string() : it->second;
}

const Error& ErrBodyTooLarge() {
  static const Error err = Error::Sentinel("http: request body too large");
  return err;
}

bool isMaxBytesError(const Error& err) { return err.Is(ErrBodyTooLarge()); }

void SetAuthOnResponse(ResponseWriter& writer, const AuthResult& result) {
  // Middlewares may wrap the writer, so the search goes inward until one layer can record the
  // result; with none, the result is dropped.
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    if (auto* setter = dynamic_cast<authResultSetter*>(w)) {
      setter->SetAuthResult(result);
      return;
    }
  }
}

std::string_view StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

}  // namespace brasklet::http
