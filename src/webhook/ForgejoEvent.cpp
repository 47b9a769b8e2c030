#include "webhook/ForgejoEvent.h"

#include <simdjson.h>

#include <cctype>

#include "server/http/Http.h"

namespace brasklet::webhook {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Decoding stops at the first member of the wrong type; the message names the key, never the value.
Error wrongType(std::string_view key, std::string_view want) {
  return Errorf("cannot decode {:?} as {}", std::string(key), want);
}

Status readString(element value, std::string_view key, std::string& out) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::STRING: {
      std::string_view text;
      if (value.get(text) != simdjson::SUCCESS) return Fail(wrongType(key, "a string"));
      out = std::string(text);
      return {};
    }
    default:
      return Fail(wrongType(key, "a string"));
  }
}

// A whole number within 64 bits; a fraction or exponent form is an error even when its value is whole.
Status readInt(element value, std::string_view key, std::int64_t& out) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::INT64: {
      std::int64_t number = 0;
      if (value.get(number) != simdjson::SUCCESS) return Fail(wrongType(key, "an integer"));
      out = number;
      return {};
    }
    default:
      return Fail(wrongType(key, "an integer"));
  }
}

Status readBool(element value, std::string_view key, bool& out) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::BOOL: {
      bool flag = false;
      if (value.get(flag) != simdjson::SUCCESS) return Fail(wrongType(key, "a boolean"));
      out = flag;
      return {};
    }
    default:
      return Fail(wrongType(key, "a boolean"));
  }
}

// Runs `member` for each key and value of an object (a later duplicate key overwrites an earlier one, as it
// would when assigning in order). Null leaves the record untouched; any other non-object is an error.
template <class F>
Status forEachMember(element value, std::string_view key, F&& member) {
  if (value.type() == element_type::NULL_VALUE) return {};
  simdjson::dom::object object;
  if (value.type() != element_type::OBJECT || value.get(object) != simdjson::SUCCESS) {
    return Fail(wrongType(key, "an object"));
  }
  for (auto field : object) {
    if (auto st = member(field.key, field.value); !st) return st;
  }
  return {};
}

// Reads an optional record: absent for a missing key or null, present (possibly all zero) for an object.
template <class T, class F>
Status readOptional(element value, std::string_view key, std::optional<T>& out, F&& member) {
  if (value.type() == element_type::NULL_VALUE) {
    out.reset();
    return {};
  }
  T record;
  if (auto st = forEachMember(value, key, [&](std::string_view k, element v) { return member(record, k, v); }); !st) {
    return st;
  }
  out = std::move(record);
  return {};
}

Status readUser(ForgejoUser& user, std::string_view key, element value) {
  if (key == "login") return readString(value, key, user.Login);
  return {};
}

Status readPullRequest(ForgejoPullRequest& pr, std::string_view key, element value) {
  if (key == "id") return readInt(value, key, pr.ID);
  if (key == "merged") return readBool(value, key, pr.Merged);
  if (key == "number") return readInt(value, key, pr.Number);
  if (key == "body") return readString(value, key, pr.Body);
  if (key == "user") return readOptional(value, key, pr.User, readUser);
  return {};
}

Status readIssue(ForgejoIssue& issue, std::string_view key, element value) {
  if (key == "id") return readInt(value, key, issue.ID);
  if (key == "number") return readInt(value, key, issue.Number);
  if (key == "title") return readString(value, key, issue.Title);
  if (key == "body") return readString(value, key, issue.Body);
  return {};
}

Status readRepository(ForgejoRepository& repo, std::string_view key, element value) {
  if (key == "id") return readInt(value, key, repo.ID);
  if (key == "name") return readString(value, key, repo.Name);
  if (key == "full_name") return readString(value, key, repo.FullName);
  return {};
}

Status readEvent(ForgejoEvent& event, std::string_view key, element value) {
  if (key == "action") return readString(value, key, event.Action);
  if (key == "pull_request") return readOptional(value, key, event.PullRequest, readPullRequest);
  if (key == "issue") return readOptional(value, key, event.Issue, readIssue);
  if (key == "repository") {
    return forEachMember(value, key, [&](std::string_view k, element v) { return readRepository(event.Repository, k, v); });
  }
  if (key == "ref") return readString(value, key, event.Ref);
  if (key == "before") return readString(value, key, event.Before);
  if (key == "after") return readString(value, key, event.After);
  return {};
}

std::string_view mediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
  return type;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<ForgejoEvent> decodeForgejoEventJSON(std::string_view json) {
  // A parser per call: deliveries are small, and a parser kept per thread would hold on to the capacity of the
  // largest body it ever saw.
  simdjson::dom::parser parser;
  element root;
  if (auto code = parser.parse(json.data(), json.size()).get(root); code != simdjson::SUCCESS) {
    return Fail(Error(simdjson::error_message(code)));
  }
  ForgejoEvent event;
  if (auto st = forEachMember(root, "payload", [&](std::string_view k, element v) { return readEvent(event, k, v); });
      !st) {
    return Fail(st.error());
  }
  return event;
}

Result<ForgejoEvent> decodeForgejoEvent(std::string_view body, std::string_view contentType) {
  if (!equalsIgnoreCase(mediaType(contentType), kFormContentType)) return decodeForgejoEventJSON(body);
  auto payload = formValue(body, "payload");
  if (!payload) return Fail(payload.error());
  if (!*payload) return Fail(Error("form body has no payload field"));
  return decodeForgejoEventJSON(**payload);
}

Result<std::optional<std::string>> formValue(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    std::size_t end = form.find('&');
    std::string_view pair = form.substr(0, end);
    form = end == std::string_view::npos ? std::string_view() : form.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = http::PercentDecode(pair.substr(0, eq), true);
    if (!key) return Fail(Error("invalid URL escape in form body"));
    if (*key != name) continue;
    auto value = http::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) return Fail(Error("invalid URL escape in form body"));
    return value;
  }
  return std::optional<std::string>();
}

}  // namespace brasklet::webhook
