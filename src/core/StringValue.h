// A distinct string type for a value set ("closed"/"open", "scheduled"/"running"...). Tag keeps the sets
// apart; any text can be held, so an unknown stored value survives a round trip.
#pragma once

#include <compare>
#include <string>

namespace brasklet {

template <class Tag>
class StringValue {
 public:
  StringValue() = default;
  explicit StringValue(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const StringValue&, const StringValue&) = default;
  friend auto operator<=>(const StringValue&, const StringValue&) = default;

 private:
  std::string value_;
};

}  // namespace brasklet
