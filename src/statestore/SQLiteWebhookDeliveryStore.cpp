/*
 * Keeps webhook delivery ids, bounded by age and by count, so that a repeated delivery can be told
 * from a new one. RememberDelivery purges, inserts and trims in one write transaction, and its
 * answer is whether the insert added a row. ForgetDelivery removes an id, after which the same id
 * counts as new again.
 */
#include "statestore/SQLiteWebhookDeliveryStore.h"

#include <algorithm>
#include <chrono>

namespace brasklet::statestore {
namespace {

// The stored times and the cut-off both pass through here, so the expiry test compares like with
// like.
std::int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Status run(SqliteConnection& conn, std::string_view sql, std::initializer_list<SqlValue> values) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(values); !st) return st;
  return stmt->Run();
}

}  // namespace

Result<bool> SQLiteWebhookDeliveryStore::RememberDelivery(const Context& ctx, std::string_view id, Time at,
                                                          Time forgetBefore, std::int64_t capacity) {
  if (auto st = ContextStatus(ctx); !st) return Fail(st.error());
  return db_.WithWriter([&](SqliteConnection& conn) -> Result<bool> {
    auto tx = SqliteTransaction::Begin(conn);
    if (!tx) return Fail(Error::Wrap("remember webhook delivery", tx.error()));
    // Expired ids go first, so that an id seen again after the window counts as new.
    if (auto st = run(conn, "DELETE FROM webhook_deliveries WHERE received_at < ?", {unixMillis(forgetBefore)}); !st) {
      return Fail(Error::Wrap("remember webhook delivery", st.error()));
    }
    if (auto st = run(conn,
                      "INSERT INTO webhook_deliveries (delivery_id, received_at) VALUES (?, ?) "
                      "ON CONFLICT(delivery_id) DO NOTHING",
                      {id, unixMillis(at)});
        !st) {
      return Fail(Error::Wrap("remember webhook delivery", st.error()));
    }
    // A known id makes the insert change no row and keeps its first received_at, so repeats do not
    // extend the window. The count must be read before another DELETE replaces it.
    const bool fresh = conn.Changes() == 1;
    // Trimming needs the rowid of an insert that took place. With capacity 3 and a new seq of 10,
    // rows up to 7 go and 8, 9 and 10 stay; a capacity below 1 counts as 1, which spares the new
    // row.
    if (fresh) {
      // seq grows with every insert, so the newest `capacity` rows are those within `capacity` of this one.
      if (auto st = run(conn, "DELETE FROM webhook_deliveries WHERE seq <= last_insert_rowid() - ?",
                        {std::max<std::int64_t>(capacity, 1)});
          !st) {
        return Fail(Error::Wrap("remember webhook delivery", st.error()));
      }
    }
    // Committed for a duplicate too, so that the purge of expired ids is kept.
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("remember webhook delivery", st.error()));
    return fresh;
  });
}

Status SQLiteWebhookDeliveryStore::ForgetDelivery(const Context& ctx, std::string_view id) {
  if (auto st = ContextStatus(ctx); !st) return st;
  if (auto st = db_.ExecWrite("DELETE FROM webhook_deliveries WHERE delivery_id = ?", {id}); !st) {
    return Fail(Error::Wrap("forget webhook delivery", st.error()));
  }
  return {};
}

}  // namespace brasklet::statestore
