#include "admin/InventoryRoutes.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "admin/AdminRoutes.h"
#include "inventory/DeviceRecords.h"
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

json Time(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(IsoTime(ms)); }

std::string Param(const AdminRequest& req, const char* name) {
  const auto it = req.query.find(name);
  return it == req.query.end() ? std::string() : it->second;
}

// limit=: 1..1000 (a larger one is cut), default 100; false when not a number.
bool ParseLimit(const AdminRequest& req, std::size_t* limit) {
  *limit = kDefaultLimit;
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
  if (!text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos) text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

bool WantsInventoryList(const AdminRequest& req) {
  for (const char* name : {"state", "q", "sort", "order", "format"}) {
    if (req.query.count(name)) return true;
  }
  return false;
}

json InventoryDeviceJson(const inventory::DeviceRow& row, const CClientRegistry* registry) {
  json d{{"sn", GbkToUtf8(row.sn)},           {"online", row.online},
         {"first_seen", Time(row.firstSeen)}, {"last_seen", Time(row.lastSeen)},
         {"last_address", row.lastAddress},   {"connections", row.connections},
         {"commands", row.commands}};
  if (!row.online) d["last_reason"] = row.lastReason ? json(*row.lastReason) : json(nullptr);
  if (!row.node.empty()) d["node"] = row.node;
  if (row.online && row.connectedAt != 0) d["connected_at"] = Time(row.connectedAt);
  if (row.online && registry) {
    if (auto c = registry->FindBySn(row.sn)) {
      CDeviceMailbox* mailbox = c->PeekMailbox();
      d["ip"] = c->AddressText();
      d["port"] = platform::NetToHost16(c->PeerAddress().portNet);
      d["socket"] = c->GetSocket();
      d["connected_at"] = Time(c->ConnectedAtMs());
      d["registered_at"] = Time(c->RegisteredAtMs());
      d["last_heartbeat_at"] = Time(c->LastHeartbeatAtMs());
      d["queued_bytes"] = mailbox ? mailbox->Request().Size() : 0;
      if (c->LastFrameAtMs() > row.lastSeen) d["last_seen"] = Time(c->LastFrameAtMs());
    }
  }
  return d;
}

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
  if (q.after.size() > kMaxCursorBytes || !inventory::CursorFits(q.after, q.sort)) {
    return reply(JsonError(400, "after must be the next cursor of a page in the same order"));
  }
  const std::string text = Param(req, "q");
  if (text.size() > 256) return reply(JsonError(400, "q must be at most 256 bytes"));
  q.q = Utf8ToGbkText(text);
  auto result = std::make_shared<inventory::ListResult>();
  auto error = std::make_shared<std::string>();
  auto ok = std::make_shared<bool>(false);
  const bool csv = format == "csv";
  Ask(
      ctx, server, [q, result, error, ok](sqlite3* db) { *ok = inventory::ListDevices(db, q, result.get(), error.get()); },
      [ctx, result, error, ok, csv, reply] {
        if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
        json devices = json::array();
        for (const auto& row : result->rows) devices.push_back(InventoryDeviceJson(row, &ctx.server->Registry()));
        if (csv) return reply(AdminResponse{200, "text/csv; charset=utf-8", DevicesCsv(devices)});
        json out{{"total", result->total},
                 {"counts", {{"online", result->online}, {"offline", result->offline}, {"all", result->all}}},
                 {"devices", std::move(devices)},
                 {"next", result->next.empty() ? json(nullptr) : json(result->next)}};
        reply(Json(200, out));
      },
      reply);
}

void InventoryDevice(const AdminContext& ctx, CAdminServer& server, const std::string& sn, AdminReply reply) {
  if (!ctx.inventory || sn.empty()) return reply(JsonError(404, "no such device"));
  auto row = std::make_shared<inventory::DeviceRow>();
  auto found = std::make_shared<bool>(false);
  auto error = std::make_shared<std::string>();
  Ask(
      ctx, server, [sn, row, found, error](sqlite3* db) { inventory::FindDevice(db, sn, row.get(), found.get(), error.get()); },
      [ctx, row, found, error, reply] {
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
      case inventory::ForgetResult::Failed: return reply(StoreBusy());
    }
  });
}

void AddInventoryRoutes(CAdminServer& server, const AdminContext& ctx) {
  CAdminServer* s = &server;
  server.AddRoute(http::get, "/v1/devices/{}/history", [ctx, s](const AdminRequest& req, AdminReply reply) {
    std::size_t limit = 0;
    if (!ParseLimit(req, &limit)) return reply(JsonError(400, "limit must be a whole number"));
    const std::string before = Param(req, "before");
    if (before.size() > kMaxCursorBytes || !inventory::TimeCursorFits(before)) {
      return reply(JsonError(400, "before must be the next cursor of a page"));
    }
    const std::string sn = SnBytes(ctx, req.params[0]);
    auto rows = std::make_shared<std::vector<inventory::HistoryRow>>();
    auto next = std::make_shared<std::string>();
    auto error = std::make_shared<std::string>();
    auto ok = std::make_shared<bool>(false);
    Ask(
        ctx, *s,
        [sn, before, limit, rows, next, error, ok](sqlite3* db) {
          *ok = inventory::DeviceHistory(db, sn, before, limit, rows.get(), next.get(), error.get());
        },
        [rows, next, error, ok, reply] {
          if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
          json list = json::array();
          for (const auto& r : *rows) {
            json h{{"at", IsoTime(r.at)}, {"event", r.kind}, {"address", r.address}, {"node", r.node}};
            if (r.reason) h["reason"] = *r.reason;
            list.push_back(std::move(h));
          }
          reply(Json(200, json{{"history", std::move(list)}, {"next", next->empty() ? json(nullptr) : json(*next)}}));
        },
        reply);
  });
  server.AddRoute(http::get, "/v1/devices/{}/commands", [ctx, s](const AdminRequest& req, AdminReply reply) {
    std::size_t limit = 0;
    if (!ParseLimit(req, &limit)) return reply(JsonError(400, "limit must be a whole number"));
    const std::string before = Param(req, "before");
    if (before.size() > kMaxCursorBytes || !inventory::TimeCursorFits(before)) {
      return reply(JsonError(400, "before must be the next cursor of a page"));
    }
    const std::string sn = SnBytes(ctx, req.params[0]);
    auto rows = std::make_shared<std::vector<inventory::CommandRow>>();
    auto next = std::make_shared<std::string>();
    auto error = std::make_shared<std::string>();
    auto ok = std::make_shared<bool>(false);
    Ask(
        ctx, *s,
        [sn, before, limit, rows, next, error, ok](sqlite3* db) {
          *ok = inventory::DeviceCommands(db, sn, before, limit, rows.get(), next.get(), error.get());
        },
        [rows, next, error, ok, reply] {
          if (!*ok) return reply(JsonError(503, "the device inventory cannot answer: " + *error));
          json list = json::array();
          for (const auto& r : *rows) {
            json c{{"id", r.id},         {"source", r.source},        {"text", GbkToUtf8(r.text)}, {"at", IsoTime(r.at)},
                   {"status", r.outcome}, {"decided_at", Time(r.decidedAt)}};
            if (r.expiresAt) c["expires_at"] = IsoTime(*r.expiresAt);
            if (!r.node.empty()) c["node"] = r.node;
            list.push_back(std::move(c));
          }
          reply(Json(200, json{{"commands", std::move(list)}, {"next", next->empty() ? json(nullptr) : json(*next)}}));
        },
        reply);
  });
}

}  // namespace velmo
