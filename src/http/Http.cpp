/*
 * Implements header lookup, query and path decoding, and the small response helpers that handlers
 * share. Headers are a plain list scanned from the front, so the first match wins and repeated
 * fields keep their order. Request::Query works on the still-encoded query and decodes each pair
 * through PercentDecode, while EscapePath goes the other way. Absent values come back as empty
 * strings rather than errors.
 */
#include "http/Http.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace brasklet::http {
namespace {

// Folds only A-Z, byte by byte, so the result does not depend on the locale and bytes above 127
// must match exactly.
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

}  // namespace

// The view points into fields_, so it must not be used after the headers change. An empty result
// can also mean a field with an empty value; Has tells the two apart.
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

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first keeps the new value from being erased too; a replaced field moves to the end of
  // the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return equalFold(field.first, name); });
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plusAsSpace;
  return encoded->decode(options);
}

std::string EscapePath(std::string_view path) {
  // Letters, digits and "-._~$&+,/:;=@" stay; every other byte is written as an escape.
  static constexpr boost::urls::grammar::lut_chars kKept = boost::urls::unreserved_chars + "$&+,/:;=@";
  // "%" is not in the kept set, so "/a%20b?" becomes "/a%2520b%3F" and decodes back to the same
  // bytes.
  return boost::urls::encode(path, kKept);
}

std::string Request::Query(std::string_view key) const {
  // Pair by pair rather than Boost.URL's query view, which refuses a whole query for one bad byte: here a
  // malformed escape spoils only its own pair (a malformed key never matches, a malformed value reads as
  // empty), as lenient query readers do.
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives "b=c" for "a".
    const std::size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    // The first matching key ends the search even without a value: "a&a=1" gives an empty string.
    if (eq == std::string_view::npos) return {};
    return PercentDecode(pair.substr(eq + 1), true).value_or(std::string());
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
  // Walks from the outermost writer inwards and stops at the first that can take the result. The
  // cast is dynamic because authResultSetter is not related to ResponseWriter by inheritance.
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    if (auto* setter = dynamic_cast<authResultSetter*>(w)) {
      setter->SetAuthResult(result);
      return;
    }
  }
}

std::string_view StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns this placeholder for codes it does not know.
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

}  // namespace brasklet::http
