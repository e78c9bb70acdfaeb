/*
 * Creates the inventory's tables and indexes under a version check, and marks devices that an
 * earlier run left online as disconnected. CreateSchema can run on every open because each
 * statement is IF NOT EXISTS and all of them, together with the version, run in one transaction.
 * MarkRestart reads and writes the devices and history tables that CreateSchema makes.
 */
#include "inventory/InventorySchema.h"

#include "inventory/Sql.h"

namespace velmo::inventory {

namespace {

// Why these columns and indexes: docs/ARCHITECTURE.md, "The inventory".
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices(
  sn BLOB PRIMARY KEY,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  last_address TEXT NOT NULL DEFAULT '',
  online INTEGER NOT NULL DEFAULT 0,
  last_reason TEXT,
  node TEXT NOT NULL DEFAULT '',
  connections INTEGER NOT NULL DEFAULT 0,
  commands INTEGER NOT NULL DEFAULT 0,
  connected_at INTEGER
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS devices_last_seen ON devices(last_seen, sn);
CREATE INDEX IF NOT EXISTS devices_first_seen ON devices(first_seen, sn);
CREATE INDEX IF NOT EXISTS devices_last_address ON devices(last_address, sn);
CREATE INDEX IF NOT EXISTS devices_online ON devices(online, sn);
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY,
  sn BLOB NOT NULL,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  node TEXT NOT NULL DEFAULT '',
  reason TEXT
);
CREATE INDEX IF NOT EXISTS history_sn_at ON history(sn, at);
CREATE INDEX IF NOT EXISTS history_at ON history(at);
CREATE TABLE IF NOT EXISTS commands(
  id TEXT PRIMARY KEY,
  sn BLOB NOT NULL,
  source TEXT NOT NULL,
  text BLOB NOT NULL,
  at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  decided_at INTEGER,
  expires_at INTEGER,
  node TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS commands_sn_at ON commands(sn, at);
CREATE INDEX IF NOT EXISTS commands_outcome_expires ON commands(outcome, expires_at);
CREATE INDEX IF NOT EXISTS commands_at ON commands(at);
)sql";

}  // namespace

bool CreateSchema(sqlite3* db, std::string* error) {
  // A file that never set a version reads 0, so a new file and an older one both get the script.
  int version = 0;
  {
    CStatement read(db, "PRAGMA user_version");
    if (read.Next()) version = static_cast<int>(read.ColInt(0));
    if (read.Failed()) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  // Only a newer version is refused; an equal or older one runs the script, which adds only what
  // is missing.
  if (version > kSchemaVersion) {
    *error = "the file's schema version " + std::to_string(version) + " is newer than this program's " +
             std::to_string(kSchemaVersion);
    return false;
  }
  std::string script = std::string("BEGIN;") + kSchema + "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                       ";COMMIT;";
  // One sqlite3_exec runs the whole script. On failure, ROLLBACK undoes whatever part of it had
  // run, the version included.
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

long long MarkRestart(sqlite3* db, const std::string& node, std::string* error) {
  // The history rows come first, while the devices still say online.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return -1;
  }
  // Both statements are prepared before either runs. The insert has to run first, since it selects
  // by online>0 and the update then clears that.
  CStatement history(db,
                     "INSERT INTO history(sn, at, kind, address, node, reason)"
                     " SELECT sn, last_seen, 'disconnected', last_address, ?1, 'restart' FROM devices WHERE online>0");
  history.Text(1, node);
  CStatement devices(db, "UPDATE devices SET online=0, last_reason='restart', connected_at=NULL WHERE online>0");
  if (!history.Run() || !devices.Run()) {
    *error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return -1;
  }
  // sqlite3_changes reports only the last statement, the UPDATE, so this is the number of devices
  // turned offline.
  long long changed = sqlite3_changes(db);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return -1;
  }
  return changed;
}

}  // namespace velmo::inventory
