// SettingsStore: named settings kept in the database (the webhook secret, the instance name), read and
// written by the service entry and by the store itself while it opens.
//
// SQLiteSettingsStore implements it on the database. Every operation is safe to call from many threads at
// once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace brasklet::statestore {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // A named setting; no value when there is no row.
  virtual Result<std::optional<std::string>> GetSetting(std::string_view key) = 0;
  virtual Status SetSetting(std::string_view key, std::string_view value) = 0;
  // Stores `value` under `key` unless the key has a value already, and returns the value the key now holds:
  // processes that do this at once on one database all get the same value.
  virtual Result<std::string> EnsureSetting(std::string_view key, std::string_view value) = 0;
};

}  // namespace brasklet::statestore
