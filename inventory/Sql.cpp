/*
 * Keeps prepared SQLite statements for reuse, per connection and by SQL text, in a process-wide
 * map under one mutex. A CStatement takes a kept statement of its SQL out of the map or prepares a
 * new one, binds and steps it, and on destruction hands it back reset and unbound.
 * ForgetStatements finalizes whatever a connection has kept. Every failed prepare, step or Exec is
 * reported through CInventoryStore::JobFailed, and a failed statement stays failed until Reset.
 */
#include "inventory/Sql.h"

#include <mutex>
#include <unordered_map>

#include "inventory/InventoryStore.h"

namespace velmo::inventory {

namespace {

// Once a connection keeps this many statements, a statement handed back is finalized instead of
// kept.
constexpr std::size_t kKeptPerConnection = 64;

// The statements not in use, by connection and SQL.
std::mutex g_keptLock;
std::unordered_map<sqlite3*, std::unordered_map<std::string, sqlite3_stmt*>> g_kept;  // guarded by g_keptLock

// A kept statement of `sql` for `db`, taken out of the cache; null when none.
sqlite3_stmt* Take(sqlite3* db, const std::string& sql) {
  std::lock_guard<std::mutex> lock(g_keptLock);
  const auto conn = g_kept.find(db);
  if (conn == g_kept.end()) return nullptr;
  const auto found = conn->second.find(sql);
  if (found == conn->second.end()) return nullptr;
  sqlite3_stmt* stmt = found->second;
  conn->second.erase(found);
  return stmt;
}

// Keeps `stmt` (reset, binds cleared) for the next use; finalizes it when
// one of that SQL is kept already or the connection keeps enough.
void Keep(sqlite3* db, std::string sql, sqlite3_stmt* stmt) {
  // The statement is reset and unbound before it is shared, and outside the lock, so the next
  // CStatement starts with no current row and no old values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    std::lock_guard<std::mutex> lock(g_keptLock);
    auto& kept = g_kept[db];
    // emplace fails when a statement of this SQL is kept already, for example the second of two
    // that were alive together; that statement falls through and is finalized.
    if (kept.size() < kKeptPerConnection && kept.emplace(std::move(sql), stmt).second) return;
  }
  sqlite3_finalize(stmt);
}

}  // namespace

CStatement::CStatement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  stmt_ = Take(db, sql_);
  if (stmt_) return;
  // The length is passed, so the string_view need not end in a zero byte.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    failed_ = true;
    CInventoryStore::JobFailed(db, rc);
  }
}

CStatement::~CStatement() {
  if (stmt_) Keep(db_, std::move(sql_), stmt_);
}

void ForgetStatements(sqlite3* db) {
  std::unordered_map<std::string, sqlite3_stmt*> kept;
  {
    std::lock_guard<std::mutex> lock(g_keptLock);
    const auto conn = g_kept.find(db);
    if (conn == g_kept.end()) return;
    kept.swap(conn->second);
    g_kept.erase(conn);
  }
  for (auto& [sql, stmt] : kept) sqlite3_finalize(stmt);
}

CStatement& CStatement::Int(int index, std::int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

CStatement& CStatement::Text(int index, std::string_view value) {
  if (stmt_) sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

CStatement& CStatement::Blob(int index, std::string_view value) {
  // A zero-length blob is still a blob (never NULL): bind it as such.
  if (stmt_) {
    if (value.empty()) {
      sqlite3_bind_zeroblob(stmt_, index, 0);
    } else {
      sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
    }
  }
  return *this;
}

CStatement& CStatement::Null(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool CStatement::Next() {
  // Once a step has failed, no further step is tried until Reset, so each failure is reported
  // once.
  if (!stmt_ || failed_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    CInventoryStore::JobFailed(db_, rc);
  }
  return false;
}

bool CStatement::Run() {
  while (Next()) {
  }
  return !failed_;
}

void CStatement::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  failed_ = false;
}

std::int64_t CStatement::ColInt(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }

std::string CStatement::ColText(int col) const {
  if (!stmt_) return {};
  // The column is read as a blob, so text comes back as its stored bytes with embedded zeros kept;
  // a NULL or empty column gives an empty string.
  const void* data = sqlite3_column_blob(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (!data || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool CStatement::ColNull(int col) const { return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

bool Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    CInventoryStore::JobFailed(db, rc);
    return false;
  }
  return true;
}

}  // namespace velmo::inventory
