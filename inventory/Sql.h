// Thin helpers over the SQLite C API for the store's jobs and queries: a
// prepared statement that finalizes itself, typed binds and columns.
//
// A statement that fails (any result but SQLITE_ROW or SQLITE_DONE) reports
// it with CInventoryStore::JobFailed, so a job running in the writer's batch
// has that batch rolled back and the reason logged; on the reader the report
// is ignored and the query sees the failure in Step's result.
//
// Statements are kept per connection once prepared (at most 64 of them, by
// their SQL) and taken again by the next CStatement of the same SQL: a
// store writing thousands of rows a second prepares each statement once.
// ForgetStatements(db) must run before the connection is closed.
//
// Thread safety: a CStatement belongs to the thread of its connection; the
// kept statements are guarded by a lock of their own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::inventory {

class CStatement {
 public:
  // Prepares `sql`; Ok() says whether it did (a failure is reported).
  CStatement(sqlite3* db, std::string_view sql);
  ~CStatement();
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  // Binds by 1-based index; ignored when the statement did not prepare.
  CStatement& Int(int index, std::int64_t value);
  CStatement& Text(int index, std::string_view value);
  CStatement& Blob(int index, std::string_view value);
  CStatement& Null(int index);

  // One step: true while a row is there; false when done or failed (Failed()).
  bool Next();
  // Steps to the end; returns whether it ended without failing.
  bool Run();
  bool Failed() const { return failed_; }
  // Ready to bind and run again (binds cleared).
  void Reset();

  // Columns of the current row (0-based).
  std::int64_t ColInt(int col) const;
  std::string ColText(int col) const;  // TEXT or BLOB bytes as they are
  bool ColNull(int col) const;

 private:
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// Finalizes the statements kept for `db` (call it before closing `db`).
void ForgetStatements(sqlite3* db);

// Runs statements without results; false (reported) on failure.
bool Exec(sqlite3* db, const char* sql);

}  // namespace velmo::inventory
