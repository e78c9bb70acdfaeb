/*
 * Answers the management port's inventory questions: the paged device list (as JSON or CSV), one
 * device's record, forgetting a device, and a device's history or commands. Every query runs on
 * the inventory store's reader through Ask, and its answer is built back on the admin thread
 * through the server's gate. With scope=cluster on a node of a fleet, the local answer is joined
 * with the same request gathered from every other live node. MergeList combines device pages using
 * each node's device keys, and MergeTimeline combines history or command pages by time. A node
 * whose answer is missing or malformed is listed under unreachable_nodes, and the request still
 * succeeds.
 */
#include "admin/InventoryRoutes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "admin/AdminRoutes.h"
#include "admin/FleetView.h"
#include "inventory/DeviceRecords.h"
#include "inventory/FleetKeys.h"
#include "inventory/InventoryQueries.h"
#include "inventory/InventoryStore.h"
#include "platform/Socket.h"
#include "platform/TextCodec.h"
#include "socketserver/ClientRegistry.h"
#include "socketserver/DeviceExchange.h"
#include "socketserver/ServerClientSocket.h"
#include "socketserver/SocketServer.h"

namespace velmo {

namespace {

using json = nlohmann::json;
using http = boost::beast::http::verb;

constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMostLimit = 1000;

AdminResponse StoreOff() { return JsonError(503, "the device inventory is off"); }
AdminResponse StoreBusy() { return JsonError(503, "the device inventory cannot answer now; try again"); }

// A zero millisecond time means no time and shows as null; any other value becomes ISO text.
json Time(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(IsoTime(ms)); }

// A missing parameter and an empty one both read as empty text, and callers treat them alike.
std::string Param(const AdminRequest& req, const char* name) {
  const auto it = req.query.find(name);
  return it == req.query.end() ? std::string() : it->second;
}

// limit=: 1..1000 (a larger one is cut), default 100; false when not a number.
bool ParseLimit(const AdminRequest& req, std::size_t* limit) {
  *limit = kDefaultLimit;
  // ParseCount decides what is a number. The clamp then bounds it: a parsed 0 becomes 1, and 5000
  // becomes 1000.
  const auto it = req.query.find("limit");
  if (it != req.query.end() && !ParseCount(it->second, limit)) return false;
  *limit = std::clamp<std::size_t>(*limit, 1, kMostLimit);
  return true;
}

// Runs `query` on the reader, then `answer` on the admin thread (503 when
// the question could not be asked).
void Ask(const AdminContext& ctx, CAdminServer& server, std::function<void(sqlite3*)> query,
         std::function<void()> answer, AdminReply reply) {
  if (!ctx.inventory) return reply(StoreOff());
  // `ran` is handed to the store's Read as its last argument. The completion runs on the admin
  // thread and treats a still-false `ran` as a query that never ran: it answers 503 busy without
  // calling `answer`.
  auto ran = std::make_shared<bool>(false);
  ctx.inventory->Read(
      std::move(query), server.Home().gate,
      [ran, answer = std::move(answer), reply] {
        if (!*ran) return reply(StoreBusy());
        answer();
      },
      ran);
}

// The GBK SN that shows as `sn` in the JSON ("" when none can).
std::string SnBytes(const AdminContext& ctx, const std::string& sn) {
  return DeviceSnOf(ctx.server->Registry(), sn);
}

// Null becomes an empty cell, a string is used as is, a boolean becomes true or false, and any
// other value becomes its JSON text.
std::string CsvCell(const json& v) {
  std::string text;
  if (v.is_null()) return "";
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_boolean()) {
    text = v.get<bool>() ? "true" : "false";
  } else {
    text = v.dump();
  }
  // A cell that starts with =, +, - or @ gets a leading apostrophe so spreadsheet programs read it
  // as text and not as a formula. For example, -5 becomes '-5.
  if (!text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos) text = "'" + text;
  // A cell with a comma, a quote or a line break is quoted, and inner quotes are doubled: a"b
  // becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The fleet is asked only when scope=cluster, this node has a fleet, and the request did not come
// from another node, so a gathered request never fans out again.
bool FleetScope(const AdminContext& ctx, const AdminRequest& req) {
  const auto scope = req.query.find("scope");
  return scope != req.query.end() && scope->second == "cluster" && ctx.fleet && !req.fromCluster;
}

// A device row of another node's answer (InventoryDeviceJson with forNodes);
// false when it is not one.
bool RowOfJson(const json& d, inventory::DeviceRow* row) {
  // sn, online, last_seen_ms and first_seen_ms must be present with the right types; every other
  // field falls back to empty or zero.
  if (!d.is_object() || !d.contains("sn") || !d["sn"].is_string() || !d.contains("online") ||
      !d["online"].is_boolean() || !d.contains("last_seen_ms") || !d["last_seen_ms"].is_number_integer() ||
      !d.contains("first_seen_ms") || !d["first_seen_ms"].is_number_integer()) {
    return false;
  }
  // The SN is turned back into GBK bytes so it compares equal to this node's own rows and keys.
  row->sn = Utf8ToGbkText(d["sn"].get<std::string>());
  row->online = d["online"].get<bool>();
  row->firstSeen = d["first_seen_ms"].get<std::int64_t>();
  row->lastSeen = d["last_seen_ms"].get<std::int64_t>();
  row->connectedAt = d.value("connected_at_ms", std::int64_t{0});
  row->lastAddress = d.contains("last_address") && d["last_address"].is_string() ? d["last_address"].get<std::string>() : "";
  // last_reason is read only for an offline row, matching InventoryDeviceJson, which writes it
  // only then.
  if (!row->online) {
    row->lastReason = d.contains("last_reason") && d["last_reason"].is_string() ? d["last_reason"].get<std::string>() : "";
  }
  row->node = d.contains("node") && d["node"].is_string() ? d["node"].get<std::string>() : "";
  row->connections = d.contains("connections") && d["connections"].is_number_integer() ? d["connections"].get<std::int64_t>() : 0;
  row->commands = d.contains("commands") && d["commands"].is_number_integer() ? d["commands"].get<std::int64_t>() : 0;
  return true;
}

// The most device keys one node may hand over (its answer's size bounds
// them first).
constexpr std::size_t kMostNodeKeys = 2'000'000;

// One node's page of the list, and its device keys.
struct ListPart {
  std::string node;
  std::vector<inventory::DeviceRow> rows;
  // Empty when the node sent its last row; otherwise the node may hold rows beyond its page.
  std::string next;
  std::vector<inventory::FleetKey> keys;
};

// The fleet's page from the nodes' pages (see the header). Each device is
// counted once and shown once: by the row of the node whose key is its
// merged key (FleetMerge), which is also where the page order and the
// cursor place it.
void MergeList(const AdminContext& ctx, const inventory::ListQuery& q, bool csv, std::vector<ListPart> parts,
               json unreachable, const AdminReply& reply) {
  // Every node's keys go into one FleetMerge, whose Find gives a device's merged state across all
  // the nodes that reported it.
  inventory::FleetMerge fleet;
  for (const ListPart& p : parts) fleet.Add(p.node, p.keys);
  // A node that has more rows than it sent: rows beyond its last one may
  // still come from it, so the page ends there.
  std::optional<inventory::DeviceRow> cut;
  // cut is the earliest, in page order, of the last rows of the nodes that have more. With sort=sn
  // and two such nodes ending at B and D, rows after B are held back, because the first node may
  // still have rows between B and D.
  for (const ListPart& p : parts) {
    if (p.next.empty() || p.rows.empty()) continue;
    if (!cut || inventory::RowBefore(p.rows.back(), *cut, q.sort, q.descending)) cut = p.rows.back();
  }
  // The rows that place a device (as their node sent them: their keys
  // order the page), and each device's rows from every node (the winner's
  // gives the address and the reason).
  std::map<std::string, inventory::DeviceRow> placing;
  std::map<std::string, std::map<std::string, const inventory::DeviceRow*>> byNode;
  for (const ListPart& p : parts) {
    for (const inventory::DeviceRow& row : p.rows) {
      byNode[row.sn][p.node] = &row;
      // A row past the cut is still recorded in byNode, where it can supply the winner's address
      // and reason, but it places nothing.
      if (cut && inventory::RowBefore(*cut, row, q.sort, q.descending)) continue;
      const inventory::FleetMerge::Device* d = fleet.Find(row.sn);
      if (!d) {
        // Known to its node since its keys were read: this row alone.
        placing.emplace(row.sn, row);
        continue;
      }
      // The node that places a device depends on the sort: the latest node for last_seen, the
      // earliest for first_seen, and otherwise the winner. Only that node's row is placed, and
      // only when d->match is set.
      const std::string& placer = q.sort == inventory::SortKey::LastSeen    ? d->latest
                                  : q.sort == inventory::SortKey::FirstSeen ? d->earliest
                                                                            : d->winner;
      if (placer != p.node || !d->match) continue;
      const bool online = d->online;
      // The state filter is applied to the merged online flag, because every node was asked with
      // state=all.
      if (q.state != inventory::StateFilter::All && online != (q.state == inventory::StateFilter::Online)) continue;
      placing.emplace(row.sn, row);
    }
  }
  std::vector<inventory::DeviceRow> rows;
  // placing is keyed by SN, so each device appears at most once, and emplace keeps the first row
  // placed for it.
  for (auto& [sn, row] : placing) rows.push_back(row);
  // The map iterates in SN order; stable_sort with RowBefore puts the rows in the requested sort
  // and direction.
  std::stable_sort(rows.begin(), rows.end(), [&q](const inventory::DeviceRow& a, const inventory::DeviceRow& b) {
    return inventory::RowBefore(a, b, q.sort, q.descending);
  });
  std::string next;
  // With more placed rows than the limit, the page is cut to the limit and the cursor follows its
  // last row. For example, limit 100 with 250 placed rows shows 100. Otherwise, a node with more
  // rows gives the cursor at the cut.
  if (rows.size() > q.limit) {
    rows.resize(q.limit);
    next = inventory::ListCursorOf(rows.back(), q.sort);
  } else if (cut) {
    next = inventory::ListCursorOf(*cut, q.sort);
  }
  json devices = json::array();
  for (inventory::DeviceRow& row : rows) {
    // Counts, times and the online flag shown come from the merged device. Address, reason, node
    // and connection time come from the winner's row, when the winner sent one.
    if (const inventory::FleetMerge::Device* d = fleet.Find(row.sn)) {
      const auto& mine = byNode[row.sn];
      const auto winner = mine.find(d->winner);
      if (winner != mine.end()) {
        row.lastAddress = winner->second->lastAddress;
        row.lastReason = winner->second->lastReason;
        row.node = winner->second->node;
        row.connectedAt = winner->second->connectedAt;
      }
      row.online = d->online;
      row.lastSeen = d->lastSeen;
      row.firstSeen = d->firstSeen;
      row.connections = d->connections;
      row.commands = d->commands;
      // An online device shows no last reason, even if the winner's row carried one.
      if (row.online) row.lastReason.reset();
    }
    devices.push_back(InventoryDeviceJson(row, &ctx.server->Registry()));
  }
  // The CSV form carries only the rows, without totals, counts or cursor.
  if (csv) return reply(AdminResponse{200, "text/csv; charset=utf-8", DevicesCsv(devices)});
  std::int64_t all = 0, online = 0;
  // The totals are counted over the merged keys of the whole fleet, not over the rows on this
  // page.
  fleet.Count(&all, &online);
  const std::int64_t offline = all - online;
  const std::int64_t total = q.state == inventory::StateFilter::Online    ? online
                             : q.state == inventory::StateFilter::Offline ? offline
                                                                          : all;
  json out{{"total", total},
           {"counts", {{"online", online}, {"offline", offline}, {"all", all}}},
           {"devices", std::move(devices)},
           {"next", next.empty() ? json(nullptr) : json(next)}};
  if (!unreachable.empty()) out["unreachable_nodes"] = std::move(unreachable);
  reply(Json(200, out));
}

// The fleet's history or commands of one device, newest first: every node's
// rows (each with "at_ms") merged by time. A node that has more rows than it
// sent may hold more of the millisecond its page ended in: the page shows
// only what is newer than the latest such millisecond, and its cursor asks
// again from there. A page that ends among rows of one millisecond takes all
// of them.
void MergeTimeline(const char* field, std::vector<json> parts, std::size_t limit, json unreachable,
                   const AdminReply& reply) {
  // at reads at_ms without checking it; WellFormedTimeline has already required it as an integer
  // on every row.
  auto at = [](const json& r) { return r["at_ms"].get<std::int64_t>(); };
  std::optional<std::int64_t> cut;
  std::vector<json> all;
  for (json& p : parts) {
    // cut is the latest last-row time among the nodes that have more. Nodes ending at 900 and 950
    // give a cut of 950, since the second may still hold further rows of 950.
    if (!p["next"].is_null() && !p[field].empty()) cut = std::max(cut.value_or(at(p[field].back())), at(p[field].back()));
    for (json& r : p[field]) all.push_back(std::move(r));
  }
  std::vector<json> rows;
  for (json& r : all) {
    // Rows at or before the cut are held back and come on the next page.
    if (!cut || at(r) > *cut) rows.push_back(std::move(r));
  }
  bool lossy = false;
  if (rows.empty() && cut) {  // every row sent is of that millisecond: shown, and the page goes on below it
    rows = std::move(all);
    lossy = true;
  }
  std::stable_sort(rows.begin(), rows.end(), [&at](const json& a, const json& b) { return at(a) > at(b); });
  std::size_t n = std::min(limit, rows.size());
  while (n > 0 && n < rows.size() && at(rows[n]) == at(rows[n - 1])) ++n;
  std::string next;
  // n is at least 1 here: rows is non-empty whenever n < rows.size(), and in the lossy case rows
  // holds every row sent, including the cut's own.
  if (n < rows.size() || lossy) {
    next = std::to_string(at(rows[n - 1])) + ".0";  // older than the page's last millisecond
  } else if (cut) {
    next = std::to_string(*cut + 1) + ".0";  // the cut millisecond and older
  }
  json page = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // at_ms is used only for merging and is dropped from what is shown.
    rows[i].erase("at_ms");
    page.push_back(std::move(rows[i]));
  }
  json out{{field, std::move(page)}, {"next", next.empty() ? json(nullptr) : json(next)}};
  if (!unreachable.empty()) out["unreachable_nodes"] = std::move(unreachable);
  reply(Json(200, out));
}

// Whether `part` is a node's history or commands answer with "at_ms" rows.
bool WellFormedTimeline(const json& part, const char* field) {
  // next must be present, and every row needs an integer at_ms, because MergeTimeline reads both
  // without further checks.
  if (!part.is_object() || !part.contains(field) || !part[field].is_array() || !part.contains("next")) return false;
  for (const json& r : part[field]) {
    if (!r.is_object() || !r.contains("at_ms") || !r["at_ms"].is_number_integer()) return false;
  }
  return true;
}

}  // namespace

// Any one of these parameters marks a request for the inventory's list; limit, after or scope
// alone do not.
bool WantsInventoryList(const AdminRequest& req) {
  for (const char* name : {"state", "q", "sort", "order", "format"}) {
    if (req.query.count(name)) return true;
  }
  return false;
}

// forNodes adds the raw millisecond fields that RowOfJson requires on the merging node.
json InventoryDeviceJson(const inventory::DeviceRow& row, const CClientRegistry* registry, bool forNodes) {
  json d{{"sn", GbkToUtf8(row.sn)},           {"online", row.online},
         {"first_seen", Time(row.firstSeen)}, {"last_seen", Time(row.lastSeen)},
         {"last_address", row.lastAddress},   {"connections", row.connections},
         {"commands", row.commands}};
  // last_reason appears only for an offline device, and is null when none is recorded.
  if (!row.online) d["last_reason"] = row.lastReason ? json(*row.lastReason) : json(nullptr);
  if (!row.node.empty()) d["node"] = row.node;
  if (row.online && row.connectedAt != 0) d["connected_at"] = Time(row.connectedAt);
  if (forNodes) {
    d["first_seen_ms"] = row.firstSeen;
    d["last_seen_ms"] = row.lastSeen;
    d["connected_at_ms"] = row.online ? row.connectedAt : 0;
  }
  // A device connected to this node adds its live connection details, and its last frame time
  // replaces last_seen when it is newer.
  if (row.online && registry) {
    if (auto c = registry->FindBySn(row.sn)) {
      CDeviceMailbox* mailbox = c->PeekMailbox();
      d["ip"] = c->AddressText();
      d["port"] = platform::NetToHost16(c->PeerAddress().portNet);
      d["socket"] = c->GetSocket();
      d["connected_at"] = Time(c->ConnectedAtMs());
      d["registered_at"] = Time(c->RegisteredAtMs());
      d["last_heartbeat_at"] = Time(c->LastHeartbeatAtMs());
      // queued_bytes is 0 when the connection has no mailbox.
      d["queued_bytes"] = mailbox ? mailbox->Request().Size() : 0;
      if (c->LastFrameAtMs() > row.lastSeen) d["last_seen"] = Time(c->LastFrameAtMs());
    }
  }
  return d;
}

// Writes a header row, then one row per device, with CRLF line ends and the columns fixed by
// kColumns. A column missing from a device leaves an empty cell, and keys outside kColumns, such
// as ip and port, are never written.
std::string DevicesCsv(const json& devices) {
  static const char* const kColumns[] = {"sn",          "online",       "last_address", "last_seen",
                                         "first_seen",  "connected_at", "last_reason",  "connections",
                                         "commands",    "queued_bytes", "node"};
  std::string out;
  for (const char* c : kColumns) {
    if (!out.empty()) out += ',';
    out += c;
  }
  out += "\r\n";
  for (const json& d : devices) {
    bool first = true;
    for (const char* c : kColumns) {
      if (!first) out += ',';
      first = false;
      const auto it = d.find(c);
      if (it != d.end()) out += CsvCell(*it);
    }
    out += "\r\n";
  }
  return out;
}

// Every parameter is checked before the store is asked, and each bad one gets a 400 that names
// what is allowed.
void ListInventoryDevices(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, AdminReply reply) {
  inventory::ListQuery q;
  const std::string state = Param(req, "state"), sort = Param(req, "sort"), order = Param(req, "order"),
                    format = Param(req, "format");
  if (!state.empty() && !inventory::ParseState(state, &q.state)) {
    return reply(JsonError(400, "state must be online, offline or all"));
  }
  if (!sort.empty() && !inventory::ParseSort(sort, &q.sort)) {
    return reply(JsonError(400, "sort must be sn, last_seen, first_seen or address"));
  }
  if (!order.empty() && order != "asc" && order != "desc") return reply(JsonError(400, "order must be asc or desc"));
  q.descending = order == "desc";
  if (!format.empty() && format != "json" && format != "csv") return reply(JsonError(400, "format must be json or csv"));
  if (!ParseLimit(req, &q.limit)) return reply(JsonError(400, "limit must be a whole number"));
  q.after = Param(req, "after");
  // The cursor must be one the same sort produced, and no longer than kMaxCursorBytes.
  if (q.after.size() > kMaxCursorBytes || !inventory::CursorFits(q.after, q.sort)) {
    return reply(JsonError(400, "after must be the next cursor of a page in the same order"));
  }
  const std::string text = Param(req, "q");
  if (text.size() > 256) return reply(JsonError(400, "q must be at most 256 bytes"));
  // The search text is turned into GBK to match the stored SNs.
  q.q = Utf8ToGbkText(text);
  auto result = std::make_shared<inventory::ListResult>();
  auto error = std::make_shared<std::string>();
  auto ok = std::make_shared<bool>(false);
  const bool csv = format == "csv";
  const bool forNodes = req.fromCluster;
  if (FleetScope(ctx, req)) {
    // This node's rows of every state, and the same page of every other node.
    inventory::ListQuery mine = q;
    mine.state = inventory::StateFilter::All;
    // The other nodes get the same sort, order, limit, text and cursor, but with state=all and
    // keys=1, so each sends its page and its device keys; the state filter is applied after
    // merging.
    std::string target = "/v1/devices?state=all&sort=" + (sort.empty() ? std::string("sn") : sort) +
                         "&order=" + (q.descending ? "desc" : "asc") + "&limit=" + std::to_string(q.limit) +
                         "&q=" + PercentEncode(text) + "&keys=1";
    if (!q.after.empty()) target += "&after=" + PercentEncode(q.after);
    auto keys = std::make_shared<std::vector<inventory::FleetKey>>();
    return Ask(
        ctx, server,
        [mine, result, keys, error, ok](sqlite3* db) {
          *ok = inventory::ListDevices(db, mine, result.get(), error.get()) &&
                inventory::ReadFleetKeys(db, mine.q, keys.get(), error.get());
        },
        [ctx, q, csv, target, result, keys, error, ok, reply] {
          if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
          // This node's own page takes part under its fleet id like any other node's.
          ListPart local{ctx.fleet->NodeId(), std::move(result->rows), result->next, std::move(*keys)};
          ctx.fleet->Gather(target, [ctx, q, csv, local = std::move(local), reply](IFleetView::NodeBodies bodies) {
            std::vector<ListPart> parts{local};
            json unreachable = json::array();
            for (const auto& [node, body] : bodies) {
              json theirs = body ? json::parse(*body, nullptr, false) : json();
              ListPart p;
              p.node = node;
              // A node's answer is used only if it is an object with at most `limit` devices and
              // parseable keys, and every row parses. Otherwise the node is named unreachable and
              // none of its rows are used.
              bool good = theirs.is_object() && theirs.contains("devices") && theirs["devices"].is_array() &&
                          theirs["devices"].size() <= q.limit && theirs.contains("keys") &&
                          theirs["keys"].is_string() &&
                          inventory::ParseFleetKeys(theirs["keys"].get_ref<const std::string&>(), kMostNodeKeys,
                                                    &p.keys);
              for (const json& d : good ? theirs["devices"] : json::array()) {
                inventory::DeviceRow row;
                if (!RowOfJson(d, &row)) {
                  good = false;
                  break;
                }
                // A row that names no node is credited to the node that sent it.
                if (row.node.empty()) row.node = node;
                p.rows.push_back(std::move(row));
              }
              if (!good) {
                unreachable.push_back(node);
                continue;
              }
              p.next = theirs["next"].is_string() ? theirs["next"].get<std::string>() : "";
              parts.push_back(std::move(p));
            }
            MergeList(ctx, q, csv, std::move(parts), std::move(unreachable), reply);
          });
        },
        reply);
  }
  // Another node merging the fleet's list asks for this node's device keys too.
  const bool withKeys = forNodes && Param(req, "keys") == "1";
  auto keys = std::make_shared<std::string>();
  Ask(
      ctx, server,
      [q, result, keys, withKeys, error, ok](sqlite3* db) {
        *ok = inventory::ListDevices(db, q, result.get(), error.get()) &&
              (!withKeys || inventory::ReadFleetKeys(db, q.q, keys.get(), error.get()));
      },
      [ctx, result, keys, withKeys, error, ok, csv, forNodes, reply] {
        if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
        json devices = json::array();
        for (const auto& row : result->rows) {
          devices.push_back(InventoryDeviceJson(row, &ctx.server->Registry(), forNodes));
        }
        if (csv) return reply(AdminResponse{200, "text/csv; charset=utf-8", DevicesCsv(devices)});
        json out{{"total", result->total},
                 {"counts", {{"online", result->online}, {"offline", result->offline}, {"all", result->all}}},
                 {"devices", std::move(devices)},
                 {"next", result->next.empty() ? json(nullptr) : json(result->next)}};
        if (withKeys) out["keys"] = std::move(*keys);
        reply(Json(200, out));
      },
      reply);
}

void InventoryDevice(const AdminContext& ctx, CAdminServer& server, const std::string& sn, AdminReply reply) {
  // With the store off or an empty SN the answer is 404, not 503.
  if (!ctx.inventory || sn.empty()) return reply(JsonError(404, "no such device"));
  auto row = std::make_shared<inventory::DeviceRow>();
  auto found = std::make_shared<bool>(false);
  auto error = std::make_shared<std::string>();
  Ask(
      ctx, server, [sn, row, found, error](sqlite3* db) { inventory::FindDevice(db, sn, row.get(), found.get(), error.get()); },
      [ctx, row, found, error, reply] {
        // FindDevice's failure is told by non-empty error text, not by a return value.
        if (!error->empty()) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
        if (!*found) return reply(JsonError(404, "no such device"));
        reply(Json(200, InventoryDeviceJson(*row, &ctx.server->Registry())));
      },
      reply);
}

void ForgetDevice(const AdminContext& ctx, CAdminServer& server, const std::string& sn, AdminReply reply) {
  if (!ctx.inventory) return reply(StoreOff());
  if (sn.empty()) return reply(JsonError(404, "no such device"));
  // Connected here: online, whatever the file says yet.
  if (ctx.server->Registry().FindBySn(sn)) return reply(JsonError(409, "the device is online"));
  inventory::Forget(*ctx.inventory, sn, server.Home().gate, [reply](inventory::ForgetResult r) {
    switch (r) {
      case inventory::ForgetResult::Forgotten: return reply(AdminResponse{204, "", ""});
      case inventory::ForgetResult::Online: return reply(JsonError(409, "the device is online"));
      case inventory::ForgetResult::Unknown: return reply(JsonError(404, "no such device"));
      // A failed forget answers 503 busy.
      case inventory::ForgetResult::Failed: return reply(StoreBusy());
    }
  });
}

namespace {

// GET /v1/devices/{sn}/history or /commands (`field`): this node's rows, or
// with scope=cluster the fleet's.
void Timeline(const AdminContext& ctx, CAdminServer& server, const AdminRequest& req, const char* field,
              AdminReply reply) {
  std::size_t limit = 0;
  if (!ParseLimit(req, &limit)) return reply(JsonError(400, "limit must be a whole number"));
  const std::string before = Param(req, "before");
  if (before.size() > kMaxCursorBytes || !inventory::TimeCursorFits(before)) {
    return reply(JsonError(400, "before must be the next cursor of a page"));
  }
  const bool history = std::string(field) == "history";
  const bool fleet = FleetScope(ctx, req);
  // Rows carry at_ms when this node merges a fleet page itself, or when it answers a node that
  // merges one.
  const bool withMs = fleet || req.fromCluster;
  // The SN in the path is UTF-8; SnBytes gives this node's GBK bytes for it, or empty text when
  // there are none.
  const std::string sn = SnBytes(ctx, req.params[0]);
  auto historyRows = std::make_shared<std::vector<inventory::HistoryRow>>();
  auto commandRows = std::make_shared<std::vector<inventory::CommandRow>>();
  auto next = std::make_shared<std::string>();
  auto error = std::make_shared<std::string>();
  auto ok = std::make_shared<bool>(false);
  std::string target;
  if (fleet) {
    // The other nodes get the same limit and cursor without scope, so each answers with its own
    // rows only.
    target = "/v1/devices/" + PercentEncode(req.params[0]) + "/" + field + "?limit=" + std::to_string(limit) +
             (before.empty() ? "" : "&before=" + PercentEncode(before));
  }
  Ask(
      ctx, server,
      [history, sn, before, limit, historyRows, commandRows, next, error, ok](sqlite3* db) {
        *ok = history ? inventory::DeviceHistory(db, sn, before, limit, historyRows.get(), next.get(), error.get())
                      : inventory::DeviceCommands(db, sn, before, limit, commandRows.get(), next.get(), error.get());
      },
      [ctx, field, history, withMs, fleet, target, limit, historyRows, commandRows, next, error, ok, reply] {
        if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
        json list = json::array();
        if (history) {
          for (const auto& r : *historyRows) {
            json h{{"at", IsoTime(r.at)}, {"event", r.kind}, {"address", r.address}, {"node", r.node}};
            if (r.reason) h["reason"] = *r.reason;
            if (withMs) h["at_ms"] = r.at;
            list.push_back(std::move(h));
          }
        } else {
          for (const auto& r : *commandRows) {
            json c{{"id", r.id},           {"source", r.source},          {"text", GbkToUtf8(r.text)},
                   {"at", IsoTime(r.at)},  {"status", r.outcome},         {"decided_at", Time(r.decidedAt)}};
            if (r.expiresAt) c["expires_at"] = IsoTime(*r.expiresAt);
            if (!r.node.empty()) c["node"] = r.node;
            if (withMs) c["at_ms"] = r.at;
            list.push_back(std::move(c));
          }
        }
        json mine{{field, std::move(list)}, {"next", next->empty() ? json(nullptr) : json(*next)}};
        if (!fleet) return reply(Json(200, mine));
        ctx.fleet->Gather(target, [field, limit, mine = std::move(mine), reply](IFleetView::NodeBodies bodies) {
          std::vector<json> parts{mine};
          json unreachable = json::array();
          for (const auto& [node, body] : bodies) {
            json theirs = body ? json::parse(*body, nullptr, false) : json();
            // A node that sends more rows than the limit is treated as unreachable, just like one
            // with a malformed answer.
            if (!WellFormedTimeline(theirs, field) || theirs[field].size() > limit) {
              unreachable.push_back(node);
              continue;
            }
            parts.push_back(std::move(theirs));
          }
          MergeTimeline(field, std::move(parts), limit, std::move(unreachable), reply);
        });
      },
      reply);
}

}  // namespace

void AddInventoryRoutes(CAdminServer& server, const AdminContext& ctx) {
  CAdminServer* s = &server;
  // Each field is a string literal, so the pointer captured by the route stays valid for the
  // program's life.
  for (const char* field : {"history", "commands"}) {
    server.AddRoute(http::get, std::string("/v1/devices/{}/") + field,
                    [ctx, s, field](const AdminRequest& req, AdminReply reply) {
                      Timeline(ctx, *s, req, field, std::move(reply));
                    });
  }
}

void AddInventoryNodeRoutes(CAdminServer& server, const AdminContext& ctx) {
  CAdminServer* s = &server;
  server.AddRoute(http::get, "/v1/devices", [ctx, s](const AdminRequest& req, AdminReply reply) {
    // The node port serves only the list form of /v1/devices; a request without any list parameter
    // gets a 400.
    if (!WantsInventoryList(req)) return reply(JsonError(400, "this port answers the inventory's list only"));
    ListInventoryDevices(ctx, *s, req, std::move(reply));
  });
  AddInventoryRoutes(server, ctx);
}

}  // namespace velmo
