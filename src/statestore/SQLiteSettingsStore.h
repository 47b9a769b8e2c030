// SQLiteSettingsStore: named settings (table settings) on the state database.
//
// SQLiteStore owns it; the webhook secret and the service entry's instance name use it. All members are safe
// from any thread. The database must outlive it.
#pragma once

#include "statestore/Database.h"
#include "statestore/SettingsStore.h"

namespace brasklet::statestore {

class SQLiteSettingsStore final : public SettingsStore {
 public:
  explicit SQLiteSettingsStore(Database& db) : db_(db) {}

  Result<std::optional<std::string>> GetSetting(std::string_view key) override;
  Status SetSetting(std::string_view key, std::string_view value) override;
  Result<std::string> EnsureSetting(std::string_view key, std::string_view value) override;

 private:
  Database& db_;
};

}  // namespace brasklet::statestore
