/*
 * Keeps named string values in the settings table, one row per key. Reads take a pooled read
 * connection; both kinds of write go through the database's writer. SetSetting replaces a value
 * that is there, while EnsureSetting keeps it and returns whichever value holds.
 */
#include "statestore/SQLiteSettingsStore.h"

namespace brasklet::statestore {

Result<std::optional<std::string>> SQLiteSettingsStore::GetSetting(std::string_view key) {
  auto reader = db_.Readers().Acquire();
  if (!reader) return Fail(reader.error());
  auto stmt = (*reader)->Prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind({key}); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // A missing key is a success with an empty optional, so callers can tell it from a stored empty
  // string and from a failed read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

Status SQLiteSettingsStore::SetSetting(std::string_view key, std::string_view value) {
  return db_.ExecWrite(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value});
}

Result<std::string> SQLiteSettingsStore::EnsureSetting(std::string_view key, std::string_view value) {
  // The insert and the read back share the write lock and connection, so the value read is the one that won,
  // whichever process inserted it.
  return db_.WithWriter([&](SqliteConnection& conn) -> Result<std::string> {
    // With "a" stored, a call with "b" inserts nothing and returns "a".
    auto insert =
        conn.Prepare("INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))");
    if (!insert) return Fail(insert.error());
    if (auto st = insert->Bind({key, value}); !st) return Fail(st.error());
    if (auto st = insert->Run(); !st) return Fail(st.error());
    auto read = conn.Prepare("SELECT value FROM settings WHERE key = ?");
    if (!read) return Fail(read.error());
    if (auto st = read->Bind({key}); !st) return Fail(st.error());
    auto row = read->Step();
    if (!row) return Fail(row.error());
    // OR IGNORE also skips a row that breaks a NOT NULL or CHECK constraint, so Run can succeed
    // and still leave no row.
    if (!*row) return Fail(Errorf("setting {} vanished after it was stored", key));
    return read->Text(0);
  });
}

}  // namespace brasklet::statestore
