#include "http/RequestBody.h"

#include <array>
#include <cstring>

namespace brasklet::http {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document as the library's own builder does, but stops at kMaxBodyDepth and keeps the reader's
// complaint instead of throwing it.
class boundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit boundedBuilder(Json& out) : dom_(out, false) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool value) override { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) override { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override { return dom_.number_float(value, text); }
  bool string(string_t& value) override { return dom_.string(value); }
  bool binary(binary_t& value) override { return dom_.binary(value); }
  bool key(string_t& value) override { return dom_.key(value); }
  bool start_object(std::size_t elements) override { return enter() && dom_.start_object(elements); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) override { return enter() && dom_.start_array(elements); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    position_ = position;
    complaint_ = ex.what();
    return false;
  }

  // Where the reader gave up (bytes read), and why; empty when it did not complain.
  std::size_t position() const { return position_; }
  const std::string& complaint() const { return complaint_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxBodyDepth) return true;
    complaint_ = "nesting deeper than " + std::to_string(kMaxBodyDepth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::size_t position_ = 0;
  std::string complaint_;
};

}  // namespace

std::int64_t EffectiveBodyLimit(std::int64_t configured) {
  return configured > 0 ? configured : kDefaultMaxRequestBody;
}

const Error& ErrInvalidBody() {
  static const Error err = Error::Sentinel("invalid request body");
  return err;
}

Result<std::string_view> LimitedBody(const Request& request, std::int64_t limit) {
  if (request.BodyTooLarge || static_cast<std::int64_t>(request.Body.size()) > EffectiveBodyLimit(limit)) {
    return Fail(ErrBodyTooLarge());
  }
  return std::string_view(request.Body);
}

Result<Json> DecodeJSONBody(const Request& request, std::int64_t limit) {
  const auto max = static_cast<std::size_t>(EffectiveBodyLimit(limit));
  std::string_view body = request.Body;
  bool tooLarge = request.BodyTooLarge;
  if (body.size() > max) {
    body = body.substr(0, max);
    tooLarge = true;
  }
  Json value;
  boundedBuilder builder(value);
  bool complete = false;
  try {
    complete = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                               /*strict=*/false);
  } catch (const std::exception& e) {
    // The builder reports the reader's errors instead of throwing them; whatever else the library throws is
    // still a body it cannot read.
    return Fail(Error::WrapText(std::string("invalid request body: ") + e.what(), ErrInvalidBody()));
  }
  if (complete) return value;
  // The reader stopped at the end of what was read: the value was cut there by the limit.
  if (tooLarge && builder.position() >= body.size()) return Fail(ErrBodyTooLarge());
  return Fail(Error::WrapText("invalid request body: " + builder.complaint(), ErrInvalidBody()));
}

void AppendHTMLSafe(std::string& out, std::string_view json) {
  // The bytes that may start an escape: "<", ">", "&" and the lead byte of U+2028 and U+2029. A table lookup
  // per byte; the runs between them are appended whole.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> table{};
    table['<'] = table['>'] = table['&'] = table[0xE2] = true;
    return table;
  }();
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t size = json.size();
  std::size_t done = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!kSpecial[bytes[i]]) continue;
    const char c = json[i];
    std::string_view escape;
    std::size_t width = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      escape = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      continue;
    }
    out.append(json.data() + done, i - done);
    out.append(escape);
    done = i + width;
    i += width - 1;
  }
  out.append(json.data() + done, size - done);
}

void WriteJSON(ResponseWriter& writer, int status, const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string body;
  body.reserve(text.size() + 1);
  AppendHTMLSafe(body, text);
  body.push_back('\n');
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(status);
  // A failed write means the client is gone; there is nobody left to tell.
  (void)writer.WriteOwned(std::move(body));
}

}  // namespace brasklet::http
