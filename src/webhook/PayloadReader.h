// The member rules that every forge's payload decoder shares, over simdjson's DOM: a member of the wrong JSON
// type is a decoding error that names the key (never the value), a JSON null or a missing key leaves the
// member at its zero value, unknown keys are skipped, and the body must be exactly one JSON value. Also the
// form encoding that carries a JSON payload in its "payload" field. Pure functions, safe from any thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::webhook::payload {

using Element = simdjson::dom::element;

inline Error wrongType(std::string_view key, std::string_view want) {
  return Errorf("cannot decode {:?} as {}", std::string(key), want);
}

inline Status readString(Element value, std::string_view key, std::string& out) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::STRING: {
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
inline Status readInt(Element value, std::string_view key, std::int64_t& out) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64: {
      std::int64_t number = 0;
      if (value.get(number) != simdjson::SUCCESS) return Fail(wrongType(key, "an integer"));
      out = number;
      return {};
    }
    default:
      return Fail(wrongType(key, "an integer"));
  }
}

inline Status readBool(Element value, std::string_view key, bool& out) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::BOOL: {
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
Status forEachMember(Element value, std::string_view key, F&& member) {
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) return {};
  simdjson::dom::object object;
  if (value.type() != simdjson::dom::element_type::OBJECT || value.get(object) != simdjson::SUCCESS) {
    return Fail(wrongType(key, "an object"));
  }
  for (auto field : object) {
    if (auto st = member(field.key, field.value); !st) return st;
  }
  return {};
}

// Reads an optional record: absent for a missing key or null, present (possibly all zero) for an object.
template <class T, class F>
Status readOptional(Element value, std::string_view key, std::optional<T>& out, F&& member) {
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) {
    out.reset();
    return {};
  }
  T record;
  if (auto st = forEachMember(value, key, [&](std::string_view k, Element v) { return member(record, k, v); }); !st) {
    return st;
  }
  out = std::move(record);
  return {};
}

// Parses one JSON text and runs `member` for each key and value of its top-level object (null: none).
template <class F>
Status readDocument(std::string_view json, F&& member) {
  // A parser per call: deliveries are small, and a parser kept per thread would hold on to the capacity of the
  // largest body it ever saw.
  simdjson::dom::parser parser;
  Element root;
  if (auto code = parser.parse(json.data(), json.size()).get(root); code != simdjson::SUCCESS) {
    return Fail(Error(simdjson::error_message(code)));
  }
  return forEachMember(root, "payload", std::forward<F>(member));
}

// True when the Content-Type header value names the form encoding (parameters and letter case aside).
bool isFormContentType(std::string_view contentType);

// The first "payload" field of a form body, decoded; an error when there is none or an escape is malformed.
Result<std::string> formPayload(std::string_view form);

}  // namespace brasklet::webhook::payload
