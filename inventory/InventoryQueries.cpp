/*
 * Answers the inventory's read questions over one SQLite connection: a filtered, ordered device
 * list paged by keyset cursors, one device by SN, and a device's history and commands paged newest
 * first. ListDevices folds the search, registers velmo_match, then counts and reads the page
 * inside one transaction and builds the next cursor from the last row kept. MakeListCursor and
 * ParseListCursor define the cursor text, which RowBefore and RowAfterCursor reuse to order and
 * place rows read elsewhere. Time cursors are "<at>.<id>" pairs made by EndNewestFirstPage and
 * parsed by ParseTimeCursor.
 */
#include "inventory/InventoryQueries.h"

#include <charconv>
#include <string_view>
#include <tuple>

#include "inventory/Sql.h"

namespace velmo::inventory {

namespace {

// ListDevices and FindDevice share this column list, and ReadDevice reads it by position, so the
// two orders must agree.
constexpr const char* kColumns =
    "sn, first_seen, last_seen, last_address, online, last_reason, node, connections, commands,"
    " coalesce(connected_at, 0)";

// lastReason is set only for an offline device, and a NULL reason then becomes an empty string, so
// an online device never carries one.
DeviceRow ReadDevice(const CStatement& s) {
  DeviceRow r;
  r.sn = s.ColText(0);
  r.firstSeen = s.ColInt(1);
  r.lastSeen = s.ColInt(2);
  r.lastAddress = s.ColText(3);
  r.online = s.ColInt(4) > 0;
  if (!r.online) r.lastReason = s.ColNull(5) ? std::string() : s.ColText(5);
  r.node = s.ColText(6);
  r.connections = s.ColInt(7);
  r.commands = s.ColInt(8);
  r.connectedAt = s.ColInt(9);
  return r;
}

// Lower-case hex, two digits a byte, which cursors use for SNs and addresses so that no byte of
// them can be taken for a '.' separator; e.g. "ab" gives "6162".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The inverse of Hex. It refuses an odd length and any digit outside 0-9 and a-f, so upper-case
// hex is refused as well.
bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Accepts only a whole decimal number. Empty text, trailing bytes, a leading '+' or space, and
// values outside int64 all fail; a leading '-' is accepted.
bool ParseInt(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The letter that opens a list cursor, so a cursor made for one order is refused by another; the
// trailing return only covers values outside the enum.
char SortChar(SortKey sort) {
  switch (sort) {
    case SortKey::Sn: return 's';
    case SortKey::LastSeen: return 'l';
    case SortKey::FirstSeen: return 'f';
    case SortKey::Address: return 'a';
  }
  return 's';
}

// The column each order sorts by first; ListDevices adds sn after it, except in the SN order
// itself, so rows with equal keys still keep one fixed order.
const char* SortColumn(SortKey sort) {
  switch (sort) {
    case SortKey::Sn: return "sn";
    case SortKey::LastSeen: return "last_seen";
    case SortKey::FirstSeen: return "first_seen";
    case SortKey::Address: return "last_address";
  }
  return "sn";
}

// A list cursor: "<sort>.<key>.<hex sn>"; the key is decimal for times,
// hex for the address, empty for the SN order.
struct ListCursor {
  std::int64_t time = 0;
  std::string text;  // the address
  std::string sn;
};

// The first dot must sit at index 1 and the second is searched from index 2; since neither a
// decimal nor a hex key holds a dot, the split is unambiguous. E.g. "l.5000.6162" in the last-seen
// order gives time 5000 and sn "ab"; the SN order's form is "s..6162", whose key must be empty.
bool ParseListCursor(const std::string& cursor, SortKey sort, ListCursor* out) {
  if (cursor.size() < 3 || cursor[0] != SortChar(sort) || cursor[1] != '.') return false;
  const std::size_t dot = cursor.find('.', 2);
  if (dot == std::string::npos) return false;
  const std::string key = cursor.substr(2, dot - 2);
  if (!Unhex(cursor.substr(dot + 1), &out->sn)) return false;
  switch (sort) {
    case SortKey::Sn: return key.empty();
    case SortKey::Address: return Unhex(key, &out->text);
    default: return ParseInt(key, &out->time);
  }
}

// The cursor of the row a page ends with: lastSeen 5000 and sn "ab" in the last-seen order give
// "l.5000.6162".
std::string MakeListCursor(const DeviceRow& r, SortKey sort) {
  std::string key;
  switch (sort) {
    case SortKey::Sn: break;
    case SortKey::LastSeen: key = std::to_string(r.lastSeen); break;
    case SortKey::FirstSeen: key = std::to_string(r.firstSeen); break;
    case SortKey::Address: key = Hex(r.lastAddress); break;
  }
  return std::string(1, SortChar(sort)) + "." + key + "." + Hex(r.sn);
}

// velmo_match(sn, address, folded q): whether q is in either, ASCII case-insensitively.
void MatchFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // All three arguments are read as blobs so the GBK bytes reach FoldGbk unchanged, and a NULL or
  // empty value becomes "". Only sn and address are folded here, because ListDevices binds q
  // already folded.
  auto text = [](sqlite3_value* v) {
    const void* p = sqlite3_value_blob(v);
    int n = sqlite3_value_bytes(v);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  };
  const std::string q = text(argv[2]);
  const bool found = FoldGbk(text(argv[0])).find(q) != std::string::npos ||
                     FoldGbk(text(argv[1])).find(q) != std::string::npos;
  sqlite3_result_int(ctx, found ? 1 : 0);
}

// Parses "<at>.<id>", e.g. "5000.42"; both halves must be whole numbers.
bool ParseTimeCursor(const std::string& cursor, std::int64_t* at, std::int64_t* id) {
  const std::size_t dot = cursor.find('.');
  return dot != std::string::npos && ParseInt(cursor.substr(0, dot), at) && ParseInt(cursor.substr(dot + 1), id);
}

// The end of a newest-first page read by `s` into `out` (one row more than
// `limit` asked, `ids` their rowids): false with `error` when the statement
// failed; else the rows cut to `limit`, and `next` the cursor after the last
// one shown when more follow ("" when none do).
template <typename Row>
bool EndNewestFirstPage(sqlite3* db, const CStatement& s, const std::vector<std::int64_t>& ids, std::size_t limit,
                        std::vector<Row>* out, std::string* next, std::string* error) {
  if (s.Failed()) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  next->clear();
  // The statement asked for limit + 1 rows, so an extra row means another page exists. E.g. limit
  // 2 with 3 rows read keeps 2, and next becomes the second row's at and rowid; the next call
  // resumes strictly before that pair through (at, id) < (?2, ?3).
  if (out->size() > limit) {
    out->resize(limit);
    *next = std::to_string(out->back().at) + "." + std::to_string(ids[limit - 1]);
  }
  return true;
}

}  // namespace

std::string FoldGbk(const std::string& gbk) {
  std::string out = gbk;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // A lead byte with a byte after it skips both, and a lead byte in the last position stays as
    // it is. E.g. "AB" followed by the pair 0xB0 0x41 becomes "ab" followed by 0xB0 0x41, with the
    // pair's 0x41 untouched.
    if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
      ++i;  // a pair: its second byte may look like ASCII
    } else if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ListCursorOf(const DeviceRow& row, SortKey sort) { return MakeListCursor(row, sort); }

// Each order maps a row to a (time, address, sn) tuple whose unused parts are constant, so rows
// with equal keys compare by SN, byte by byte as unsigned values.
bool RowBefore(const DeviceRow& a, const DeviceRow& b, SortKey sort, bool descending) {
  auto key = [sort](const DeviceRow& r) {
    switch (sort) {
      case SortKey::LastSeen: return std::make_tuple(r.lastSeen, std::string_view(), std::string_view(r.sn));
      case SortKey::FirstSeen: return std::make_tuple(r.firstSeen, std::string_view(), std::string_view(r.sn));
      case SortKey::Address:
        return std::make_tuple(std::int64_t{0}, std::string_view(r.lastAddress), std::string_view(r.sn));
      case SortKey::Sn: break;
    }
    return std::make_tuple(std::int64_t{0}, std::string_view(), std::string_view(r.sn));
  };
  // Descending swaps the arguments, so two rows with equal key and SN are never before each other,
  // in either direction.
  return descending ? key(b) < key(a) : key(a) < key(b);
}

bool RowAfterCursor(const DeviceRow& row, const std::string& cursor, SortKey sort, bool descending) {
  ListCursor c;
  // A cursor that does not parse for this order gives false. The row built next holds only the
  // cursor's key and SN, the only fields RowBefore reads for any order, so the answer is whether
  // row sorts strictly after the cursor's row.
  if (!ParseListCursor(cursor, sort, &c)) return false;
  DeviceRow at;
  at.sn = c.sn;
  at.lastSeen = at.firstSeen = c.time;
  at.lastAddress = c.text;
  return RowBefore(at, row, sort, descending);
}

bool ParseState(const std::string& text, StateFilter* out) {
  if (text == "online") *out = StateFilter::Online;
  else if (text == "offline") *out = StateFilter::Offline;
  else if (text == "all") *out = StateFilter::All;
  else return false;
  return true;
}

bool ParseSort(const std::string& text, SortKey* out) {
  if (text == "sn") *out = SortKey::Sn;
  else if (text == "last_seen") *out = SortKey::LastSeen;
  else if (text == "first_seen") *out = SortKey::FirstSeen;
  else if (text == "address") *out = SortKey::Address;
  else return false;
  return true;
}

bool CursorFits(const std::string& cursor, SortKey sort) {
  ListCursor c;
  // An empty cursor stands for the first page and always fits; TimeCursorFits below treats "" the
  // same way.
  return cursor.empty() || ParseListCursor(cursor, sort, &c);
}

bool TimeCursorFits(const std::string& before) {
  std::int64_t at = 0, id = 0;
  return before.empty() || ParseTimeCursor(before, &at, &id);
}

bool ListDevices(sqlite3* db, const ListQuery& query, ListResult* out, std::string* error) {
  ListCursor cursor;
  // The cursor is checked before anything runs, so a bad one leaves out untouched.
  if (!query.after.empty() && !ParseListCursor(query.after, query.sort, &cursor)) {
    *error = "the cursor does not fit this order";
    return false;
  }
  // velmo_match is registered on this connection on each call, and registering the same name again
  // replaces the earlier registration.
  if (sqlite3_create_function(db, "velmo_match", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &MatchFunction,
                              nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const std::string q = FoldGbk(query.q);
  // An empty search matches every row; ?1 is bound to the same folded q in both statements.
  const std::string match = "(?1 = '' OR velmo_match(sn, last_address, ?1))";
  // One transaction: the counts and the page see the same rows.
  Exec(db, "BEGIN");
  // Its destructor commits on every return below, error returns included, so the transaction begun
  // above never stays open.
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db};
  {
    CStatement counts(db, "SELECT count(*), coalesce(sum(online > 0), 0) FROM devices WHERE " + match);
    counts.Blob(1, q);
    if (!counts.Next()) {
      *error = sqlite3_errmsg(db);
      return false;
    }
    out->all = counts.ColInt(0);
    out->online = counts.ColInt(1);
    out->offline = out->all - out->online;
  }
  // total follows the state filter: the online, offline or full count, each taken under the
  // search.
  out->total = query.state == StateFilter::Online ? out->online
               : query.state == StateFilter::Offline ? out->offline
                                                     : out->all;
  const char* state = query.state == StateFilter::Online    ? "online > 0"
                      : query.state == StateFilter::Offline ? "online = 0"
                                                            : "1";
  const std::string column = SortColumn(query.sort);
  const char* dir = query.descending ? "DESC" : "ASC";
  // Keyset paging on the same pair the ORDER BY uses. E.g. after "l.5000.6162" in ascending order,
  // the page continues with (last_seen, sn) > (5000, "ab"); in descending order, with <.
  const char* cmp = query.descending ? "<" : ">";
  std::string sql = std::string("SELECT ") + kColumns + " FROM devices WHERE " + state + " AND " + match;
  if (!query.after.empty()) {
    sql += query.sort == SortKey::Sn ? std::string(" AND sn ") + cmp + " ?2"
                                     : " AND (" + column + ", sn) " + cmp + " (?3, ?2)";
  }
  sql += " ORDER BY " + column + " " + dir;
  if (query.sort != SortKey::Sn) sql += std::string(", sn ") + dir;
  sql += " LIMIT ?4";
  CStatement page(db, sql);
  page.Blob(1, q);
  if (!query.after.empty()) {
    page.Blob(2, cursor.sn);
    // last_address is TEXT, so the address key is bound as text, and times are bound as integers;
    // the SN order has no ?3.
    if (query.sort == SortKey::Address) page.Text(3, cursor.text);
    else if (query.sort != SortKey::Sn) page.Int(3, cursor.time);
  }
  page.Int(4, static_cast<std::int64_t>(query.limit) + 1);
  while (page.Next()) out->rows.push_back(ReadDevice(page));
  if (page.Failed()) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  // The page is cut to the limit and next is made from the last row kept, so the next page starts
  // right after it.
  if (out->rows.size() > query.limit) {
    out->rows.resize(query.limit);
    out->next = MakeListCursor(out->rows.back(), query.sort);
  }
  return true;
}

bool FindDevice(sqlite3* db, const std::string& sn, DeviceRow* out, bool* found, std::string* error) {
  // The SN is bound as a blob to match the BLOB key. When no row is found and the statement did
  // not fail, false comes back with error untouched.
  CStatement s(db, std::string("SELECT ") + kColumns + " FROM devices WHERE sn=?1");
  s.Blob(1, sn);
  *found = s.Next();
  if (*found) {
    *out = ReadDevice(s);
    return true;
  }
  if (s.Failed()) *error = sqlite3_errmsg(db);
  return false;
}

bool DeviceHistory(sqlite3* db, const std::string& sn, const std::string& before, std::size_t limit,
                   std::vector<HistoryRow>* out, std::string* next, std::string* error) {
  std::int64_t at = 0, id = 0;
  if (!before.empty() && !ParseTimeCursor(before, &at, &id)) {
    *error = "the cursor does not parse";
    return false;
  }
  std::string sql = "SELECT at, kind, address, node, reason, id FROM history WHERE sn=?1";
  if (!before.empty()) sql += " AND (at, id) < (?2, ?3)";
  // Ties on at are broken by id in the same descending order, so rows sharing a time are neither
  // repeated nor skipped across pages.
  sql += " ORDER BY at DESC, id DESC LIMIT ?4";
  CStatement s(db, sql);
  s.Blob(1, sn).Int(2, at).Int(3, id).Int(4, static_cast<std::int64_t>(limit) + 1);
  std::vector<std::int64_t> ids;
  while (s.Next()) {
    HistoryRow r;
    r.at = s.ColInt(0);
    r.kind = s.ColText(1);
    r.address = s.ColText(2);
    r.node = s.ColText(3);
    if (!s.ColNull(4)) r.reason = s.ColText(4);
    out->push_back(std::move(r));
    ids.push_back(s.ColInt(5));
  }
  return EndNewestFirstPage(db, s, ids, limit, out, next, error);
}

bool DeviceCommands(sqlite3* db, const std::string& sn, const std::string& before, std::size_t limit,
                    std::vector<CommandRow>* out, std::string* next, std::string* error) {
  std::int64_t at = 0, id = 0;
  if (!before.empty() && !ParseTimeCursor(before, &at, &id)) {
    *error = "the cursor does not parse";
    return false;
  }
  // The commands table is keyed by a text id, so rowid serves as the tie-break and as the cursor's
  // second half. A NULL decided_at reads as 0, and a NULL expires_at stays absent.
  std::string sql =
      "SELECT id, sn, source, text, at, outcome, coalesce(decided_at, 0), expires_at, node, rowid FROM commands"
      " WHERE sn=?1";
  if (!before.empty()) sql += " AND (at, rowid) < (?2, ?3)";
  sql += " ORDER BY at DESC, rowid DESC LIMIT ?4";
  CStatement s(db, sql);
  s.Blob(1, sn).Int(2, at).Int(3, id).Int(4, static_cast<std::int64_t>(limit) + 1);
  std::vector<std::int64_t> ids;
  while (s.Next()) {
    CommandRow r;
    r.id = s.ColText(0);
    r.sn = s.ColText(1);
    r.source = s.ColText(2);
    r.text = s.ColText(3);
    r.at = s.ColInt(4);
    r.outcome = s.ColText(5);
    r.decidedAt = s.ColInt(6);
    if (!s.ColNull(7)) r.expiresAt = s.ColInt(7);
    r.node = s.ColText(8);
    out->push_back(std::move(r));
    ids.push_back(s.ColInt(9));
  }
  return EndNewestFirstPage(db, s, ids, limit, out, next, error);
}

}  // namespace velmo::inventory
