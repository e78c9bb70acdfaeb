// The inventory's questions, run on the store's reader (CInventoryStore::Read):
// the device list with its filters, order and cursor, one device, a
// device's history and commands, newest first with a cursor.
//
// Cursors are opaque texts made here and parsed here: a page's `next` is
// the key of its last row; a cursor that does not parse, or was made for
// another order, is refused (the caller answers 400).
//
// Thread safety: the functions use only the connection they are given (the
// reader's); the structs are plain values.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo::inventory {

struct DeviceRow {
  std::string sn;  // GBK bytes
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
  std::string lastAddress;
  bool online = false;
  std::optional<std::string> lastReason;  // absent while online
  std::string node;
  std::int64_t connections = 0;
  std::int64_t commands = 0;
  std::int64_t connectedAt = 0;  // 0 when offline
};

enum class StateFilter { Online, Offline, All };
enum class SortKey { Sn, LastSeen, FirstSeen, Address };

struct ListQuery {
  StateFilter state = StateFilter::Online;
  std::string q;  // a substring of the SN (GBK) or the address, ASCII case-insensitive; "" = every device
  SortKey sort = SortKey::Sn;
  bool descending = false;
  std::string after;  // a cursor from a page's `next`; "" = the first page
  std::size_t limit = 100;
};

struct ListResult {
  std::vector<DeviceRow> rows;
  std::string next;  // "" when no row follows
  std::int64_t total = 0;  // rows of the state asked for (with q)
  std::int64_t online = 0, offline = 0, all = 0;  // with q
};

// Parses "state", "sort" and "order" values; false for a value not allowed.
bool ParseState(const std::string& text, StateFilter* out);
bool ParseSort(const std::string& text, SortKey* out);
// Whether `cursor` is one this order could have made (checked before the
// query is queued, so a bad one is a 400 at once).
bool CursorFits(const std::string& cursor, SortKey sort);

// The cursor a page ending with `row` hands out, in `sort`'s order.
std::string ListCursorOf(const DeviceRow& row, SortKey sort);
// Whether `row` comes after the row the cursor `cursor` was made of
// (false for a cursor of another order).
bool RowAfterCursor(const DeviceRow& row, const std::string& cursor, SortKey sort, bool descending);
// Whether `a` comes before `b` in `sort`'s order (by the key, then the SN).
bool RowBefore(const DeviceRow& a, const DeviceRow& b, SortKey sort, bool descending);

// Runs the list. Returns false on an SQL failure (`*error` set).
bool ListDevices(sqlite3* db, const ListQuery& query, ListResult* out, std::string* error);

// One device by its SN (GBK); false with `*found` false when never seen,
// false with `*error` set on failure.
bool FindDevice(sqlite3* db, const std::string& sn, DeviceRow* out, bool* found, std::string* error);

struct HistoryRow {
  std::int64_t at = 0;
  std::string kind;  // connected | registered | disconnected
  std::string address;
  std::string node;
  std::optional<std::string> reason;
};
struct CommandRow {
  std::string id;
  std::string sn;
  std::string source;
  std::string text;  // GBK bytes as received
  std::int64_t at = 0;
  std::string outcome;
  std::int64_t decidedAt = 0;  // 0: not decided
  std::optional<std::int64_t> expiresAt;
  std::string node;
};

// A device's rows newest first, at most `limit`, before `before` (a cursor
// from `next`; "" = the newest). `*next` is "" when no older row follows.
// False on failure or a cursor that does not parse (`*error` set).
bool DeviceHistory(sqlite3* db, const std::string& sn, const std::string& before, std::size_t limit,
                   std::vector<HistoryRow>* out, std::string* next, std::string* error);
bool DeviceCommands(sqlite3* db, const std::string& sn, const std::string& before, std::size_t limit,
                    std::vector<CommandRow>* out, std::string* next, std::string* error);
// Whether `before` is a history or commands cursor (or "").
bool TimeCursorFits(const std::string& before);

// ASCII lower case of GBK bytes: a GBK pair (lead byte 0x81..0xFE) is kept
// as it is, so its second byte is never folded.
std::string FoldGbk(const std::string& gbk);

}  // namespace velmo::inventory
